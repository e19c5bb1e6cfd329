#pragma once
// The configuration set: command-line values, an optional YAML file with extra sections, the
// environment, or a JSON document, merged into the agent configuration (key -> typed value).
#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "settings/flags.hpp"

namespace bn::settings {

// Kinds a YAML 1.1 value resolves to.
enum class YamlKind { Null, Bool, Int, Float, Text, List, Mapping };
YamlKind yamlKind(const YAML::Node& n);
std::string yamlKindName(YamlKind k);
// Typed reads of a scalar (YAML 1.1 rules); throw Failure on another kind.
bool yamlBool(const YAML::Node& n);
std::int64_t yamlInt(const YAML::Node& n);
double yamlFloat(const YAML::Node& n);
std::string yamlText(const YAML::Node& n);

// A YAML file below the working directory (or, for the operator's own file, at an absolute path),
// parsed; a parse failure reads "yaml: line N: reason".
Result<YAML::Node> ReadYamlFile(std::string_view path, bool operatorFile = false);

// Shell-style $NAME and ${NAME} expansion from the environment.
std::string ExpandEnv(std::string_view s);

// Reading a key in a kind other than its value's is a failure that reaches the top-level handler.
bool confBool(const ConfMap& m, const std::string& key);
const std::string& confText(const ConfMap& m, const std::string& key);
std::int64_t confInt(const ConfMap& m, const std::string& key);

class ConfigSet {
 public:
  FlagTable OriginConf;
  ConfMap Template;
  std::optional<YAML::Node> WatcherConf;  // text-keyed mapping
  std::optional<YAML::Node> CredConf;     // text-keyed mapping
  std::optional<ConfMap> AgtConf;
  std::vector<YAML::Node> AuthGrpConf;
  std::vector<YAML::Node> SubGrpConf;
  bool hasAuthGrp = false;
  bool hasSubGrp = false;

  ConfigSet(FlagTable origin, ConfMap tmpl) : OriginConf(std::move(origin)), Template(std::move(tmpl)) {}

  Result<> LoadFromYAML();
  Result<> LoadFromEnv();
  Result<ConfMap> LoadFromJSON(std::string_view bytes);
  Result<ConfMap> LoadConfigMap(const YAML::Node& mapping);
  Result<> OutputPropertyFile(const std::string& name);
  std::string GetPropertyName(const std::string& key) const;
  static YAML::Node InterfaceConversion(const YAML::Node& mapping);

  // The agent configuration (throws when it was never loaded).
  const ConfMap& agent() const;
};

}  // namespace bn::settings
