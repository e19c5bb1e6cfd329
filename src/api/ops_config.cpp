/*
 * Keeps an operation's configuration within what a tunnel role may set. One list of refused flags
 * serves two steps: OperationTemplate puts their keys back to the defaults before a configuration
 * is loaded over the template, and CheckOperationConfig then compares the loaded result with the
 * same defaults. A refused key that differs after loading was therefore changed by the
 * configuration itself.
 */
#include "api/ops_config.hpp"

#include <algorithm>
#include <array>

namespace bn::api {
namespace {

// Flag names, not the keys of a ConfMap. Change the size with the list: a size left too large adds
// empty names.
constexpr std::array<std::string_view, 21> kRefused = {
    "ver", "inf", "gen", "sgn", "rnw", "vfy", "pvd", "gsg", "vsg", "enc", "dec",  // one-shot commands
    "vld", "fup", "fdw",                                                           // and file transfers
    "plg", "wtr", "dae", "pxy",                                                    // plugins, the watcher
    "cfg", "out", "env",                                                           // other sources and outputs
};

constexpr std::array<std::string_view, 2> kRefusedModes = {"api", "oauth2"};

}  // namespace

bool RefusedFlag(std::string_view name) {
  return std::find(kRefused.begin(), kRefused.end(), name) != kRefused.end();
}

settings::ConfMap OperationTemplate(const settings::FlagTable& flags, const settings::ConfMap& own) {
  settings::ConfMap t = own;
  for (const auto& [name, row] : flags) {
    // "mod" is not a refused flag, since an operation may choose its mode, but it must not inherit
    // the process's own.
    if (RefusedFlag(name) || name == "mod") {
      t[row.key] = row.def;
    }
  }
  return t;
}

Result<> CheckOperationConfig(const settings::FlagTable& flags, const settings::ConfMap& conf) {
  for (const auto& [name, row] : flags) {
    auto it = conf.find(row.key);
    if (it == conf.end()) {
      continue;
    }
    // Values are compared, not presence, so a refused key written out with its default passes.
    if (RefusedFlag(name) && it->second != row.def) {
      return err("configuration key not allowed in an operation: " + name);
    }
    if (name == "mod") {
      const auto* mode = std::get_if<std::string>(&it->second);
      if (mode && std::find(kRefusedModes.begin(), kRefusedModes.end(), *mode) != kRefusedModes.end()) {
        return err("agent mode not allowed in an operation: " + *mode);
      }
    }
  }
  return ok();
}

}  // namespace bn::api
