#pragma once
// The table of the modes that run long: the tunnel roles, oauth2 (and api, not in this build).
// Each is built from the configuration set without a service call, then started, stopped and
// drained through util::Mode.
#include <memory>
#include <string_view>

#include "settings/confset.hpp"
#include "util/mode.hpp"
#include "util/error.hpp"

namespace bn::util {
class Runtime;
}

namespace bn::agent {

struct ModeRow {
  std::string_view mode;  // empty: the row of every other mode, the tunnel roles
  const char* logMode;    // the mode logging is initialised with, nullptr: as configured
  Result<std::shared_ptr<util::Mode>> (*build)(settings::ConfigSet& cs, util::Runtime& rt);
  // Ends the process on a failure of the build or the start, the way the mode tells it.
  void (*fail)(const Error& e);  // never returns
  bool available = true;          // false: the build lacks it, its build says so
};

const ModeRow& FindMode(std::string_view mode);
// Whether this build runs mode (a tunnel role with a builder, or a mode of its own row that is
// available).
bool Runs(std::string_view mode);

}  // namespace bn::agent
