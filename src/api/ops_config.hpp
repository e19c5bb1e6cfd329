#pragma once
// The configuration of an operation posted to the API mode. An operation is a tunnel role run by
// this process; keys that would make it do anything else are refused: the one-shot commands (they
// print keys, touch host files or end the process), file transfers, plugins, the watcher, other
// configuration sources, and the api and oauth2 modes themselves.
#include <string>
#include <string_view>

#include "settings/flags.hpp"
#include "util/error.hpp"

namespace bn::api {

// The template operations are loaded over: the mode's own settings with every refused key back at
// its flag default, so that nothing refused is inherited from the process's command line.
settings::ConfMap OperationTemplate(const settings::FlagTable& flags, const settings::ConfMap& own);

// Refuses a loaded configuration in which a refused key differs from its flag default, or whose
// mode is api or oauth2. The error names the flag.
Result<> CheckOperationConfig(const settings::FlagTable& flags, const settings::ConfMap& conf);

// Whether the flag is one an operation may not set (its mode aside).
bool RefusedFlag(std::string_view name);

}  // namespace bn::api
