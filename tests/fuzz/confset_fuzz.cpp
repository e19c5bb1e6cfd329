// The configuration set's readers and YAML 1.1 typing. The first byte picks the reader:
//   0  a YAML document: every scalar is typed, the typed read of its kind must succeed (and an
//      integer or boolean written back must type the same), mappings go through the key conversion,
//      and the document is read as the agent's "conf" section
//   1  a JSON configuration document
//   2  "name=value" lines set as conf.<name> environment variables: a text flag must hold the
//      expanded text, an integer flag the number, a boolean flag the boolean
// Whatever loads may only hold the agent's own keys.
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <map>
#include <string>

#include "settings/confset.hpp"
#include "fuzz/check.hpp"
#include "util/error.hpp"

namespace {
using namespace bn::settings;

ConfigSet makeSet() {
  static const ConfMap tmpl = ParseFlags(CLI_FLAGS(), {}, "agent").values;
  return ConfigSet(CLI_FLAGS(), tmpl);
}

void checkKeys(const ConfigSet& cs, const ConfMap& m) {
  for (const auto& [k, v] : m) {
    FUZZ_CHECK(cs.Template.count(k) == 1, "foreign key %s", k.c_str());
  }
}

template <class F>
bool throwsFailure(F f) {
  try {
    f();
  } catch (const bn::Failure&) {
    return true;
  }
  return false;
}

void checkScalar(const YAML::Node& n) {
  YamlKind k = yamlKind(n);
  FUZZ_CHECK(throwsFailure([&] { yamlBool(n); }) == (k != YamlKind::Bool), "bool read of %s", n.Scalar().c_str());
  FUZZ_CHECK(throwsFailure([&] { yamlInt(n); }) == (k != YamlKind::Int), "int read of %s", n.Scalar().c_str());
  FUZZ_CHECK(throwsFailure([&] { yamlFloat(n); }) == (k != YamlKind::Float), "float read of %s", n.Scalar().c_str());
  FUZZ_CHECK(throwsFailure([&] { yamlText(n); }) == (k != YamlKind::Text), "text read of %s", n.Scalar().c_str());
  if (k == YamlKind::Int) {
    YAML::Node back(std::to_string(yamlInt(n)));
    back.SetTag("?");
    FUZZ_CHECK(yamlKind(back) == YamlKind::Int && yamlInt(back) == yamlInt(n), "integer %s", n.Scalar().c_str());
  } else if (k == YamlKind::Bool) {
    YAML::Node back(yamlBool(n) ? "true" : "false");
    back.SetTag("?");
    FUZZ_CHECK(yamlKind(back) == YamlKind::Bool && yamlBool(back) == yamlBool(n), "boolean %s", n.Scalar().c_str());
  }
}

// Visits at most `budget` nodes: aliases can make a small document a huge tree.
void walk(const YAML::Node& n, int depth, int& budget) {
  if (--budget < 0 || depth > 64) {
    return;
  }
  if (n.IsScalar()) {
    checkScalar(n);
  } else if (n.IsSequence()) {
    for (const auto& e : n) {
      walk(e, depth + 1, budget);
    }
  } else if (n.IsMap()) {
    (void)throwsFailure([&] { ConfigSet::InterfaceConversion(n); });
    for (const auto& kv : n) {
      walk(kv.first, depth + 1, budget);
      walk(kv.second, depth + 1, budget);
    }
  }
}

void yaml(std::string_view in) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(in));
  } catch (const YAML::Exception&) {
    return;
  }
  int budget = 10000;
  walk(doc, 0, budget);
  ConfigSet cs = makeSet();
  try {
    if (auto m = cs.LoadConfigMap(doc)) {
      checkKeys(cs, *m);
    }
  } catch (const bn::Failure&) {
    // a key that is not text: the top-level handler's case
  }
}

void env(std::string_view in) {
  std::map<std::string, std::string> vars;
  while (!in.empty() && vars.size() < 8) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    size_t eq = line.find('=');
    if (eq == 0 || eq == std::string_view::npos || line.find('\0') != std::string_view::npos ||
        line.substr(0, eq).find('.') != std::string_view::npos) {
      continue;
    }
    vars[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  for (const auto& [name, value] : vars) {
    setenv(("conf." + name).c_str(), value.c_str(), 1);
  }
  ConfigSet cs = makeSet();
  auto r = cs.LoadFromEnv();
  if (r) {
    const ConfMap& m = cs.agent();
    checkKeys(cs, m);
    for (const auto& [name, value] : vars) {
      auto row = cs.OriginConf.find(name);
      if (row == cs.OriginConf.end()) {
        continue;
      }
      const ConfValue& got = m.at(row->second.key);
      if (row->second.kind == FlagKind::Text) {
        FUZZ_CHECK(got == ConfValue(ExpandEnv(value)), "text flag %s", name.c_str());
      } else if (row->second.kind == FlagKind::Int && !value.empty() &&
                 value.find_first_not_of("0123456789") == std::string::npos && value.size() < 18) {
        FUZZ_CHECK(got == ConfValue(std::int64_t{std::strtoll(value.c_str(), nullptr, 10)}), "int flag %s",
                   name.c_str());
      } else if (row->second.kind == FlagKind::Bool && (value == "true" || value == "1")) {
        FUZZ_CHECK(got == ConfValue(true), "bool flag %s", name.c_str());
      }
    }
  }
  for (const auto& [name, value] : vars) {
    unsetenv(("conf." + name).c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = bn::fuzz::text(data, size);
  switch (bn::fuzz::takeByte(in) % 3) {
    case 0:
      yaml(in);
      break;
    case 1: {
      ConfigSet cs = makeSet();
      if (auto m = cs.LoadFromJSON(in)) {
        checkKeys(cs, *m);
      }
      break;
    }
    default:
      env(in);
  }
  return 0;
}
