#pragma once
// Companion programs listed in plugins.yml, started a few seconds after the settings step.
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace bn::util {
class Runtime;
}

namespace bn::plugin {

inline constexpr int PLG_LOAD_DELAY_SEC = 7;

class Plugin {
 public:
  // The mapping under the header: plugin name -> its entry (status, command, anything else).
  YAML::Node Content;

  // Starts every active plugin and a waiter for each. A malformed entry or a program that cannot
  // be started raises a Failure; plugins after it are not started.
  void Load() const;
};

// Reads plugins.yml of the working directory and checks its header.
Result<Plugin> NewPlugin(const std::string& header);

// The program and arguments of one entry: its command split at every blank, then "-plg" and the
// entry itself as base64 of a YAML document.
std::vector<std::string> PluginArgs(const YAML::Node& entry);

// Reads the plugins now and loads them after the delay on the blocking pool; failures of the
// loading are logged, never raised.
Result<> StartPlugins(util::Runtime& rt, std::chrono::milliseconds delay = std::chrono::seconds(PLG_LOAD_DELAY_SEC));

}  // namespace bn::plugin
