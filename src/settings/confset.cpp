/*
 * Builds the agent configuration from YAML, the environment or JSON, and writes it out as a
 * properties file. Each source is brought into a YAML mapping whose tags tell fixed text from
 * plain scalars; LoadConfigMap then checks names and kinds and lays the values over Template.
 * LoadFromYAML and LoadFromEnv store the outcome in AgtConf, whereas LoadFromJSON returns it. An
 * unknown flag or unusable value comes back as an error result, while a wrong document shape or a
 * read in the wrong kind throws Failure. One of the storing loads, or a direct assignment, has to
 * set AgtConf before agent() or OutputPropertyFile can succeed.
 */
#include "settings/confset.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "util/branding.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

extern char** environ;

namespace bn::settings {
namespace {

// yaml-cpp marks an untagged plain scalar with "?" and a quoted one with "!". Only plain scalars
// may be resolved to null, bool or a number; a node without a tag counts as plain too.
bool isPlain(const YAML::Node& n) { return n.Tag() == "?" || n.Tag().empty(); }

const char* const kTagPrefix = "tag:yaml.org,2002:";

bool matchAny(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (s == w) {
      return true;
    }
  }
  return false;
}

std::optional<bool> resolveBool(const std::string& s) {
  if (matchAny(s, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
    return true;
  }
  if (matchAny(s, {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
    return false;
  }
  return std::nullopt;
}

// Follows the YAML 1.1 spellings: 0b101 is 5, 0x1F is 31, 017 is 15 and 1_000 is 1000. 08 fits no
// branch of the pattern and is left to resolveFloat, which reads it as 8.
std::optional<std::int64_t> resolveInt(const std::string& s) {
  static const std::regex kInt(R"(^[-+]?(0b[01_]+|0x[0-9a-fA-F_]+|0[0-7_]+|0|[1-9][0-9_]*)$)");
  if (!std::regex_match(s, kInt)) {
    return std::nullopt;
  }
  std::string t;
  for (char c : s) {
    if (c != '_') {
      t += c;
    }
  }
  bool neg = !t.empty() && t[0] == '-';
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    t.erase(0, 1);
  }
  int base = 10;
  if (t.size() > 1 && t[0] == '0') {
    if (t[1] == 'b') {
      base = 2, t.erase(0, 2);
    } else if (t[1] == 'x') {
      base = 16, t.erase(0, 2);
    } else {
      base = 8;
    }
  }
  // errno is cleared because strtoull sets it on overflow but does not reset it on success. The
  // magnitude is parsed unsigned since the negative side reaches one further: -9223372036854775808
  // is accepted, the same number without the sign is not.
  errno = 0;
  unsigned long long u = std::strtoull(t.c_str(), nullptr, base);
  if (errno == ERANGE || u > (neg ? 9223372036854775808ULL : 9223372036854775807ULL)) {
    return std::nullopt;
  }
  return neg ? static_cast<std::int64_t>(0ULL - u) : static_cast<std::int64_t>(u);
}

// The pattern matches plain integers such as 12 as well, so resolveInt has to be tried first where
// the difference matters, as yamlKind does. 1e999 is not refused here: it becomes infinity, which
// truncToInt rejects.
std::optional<double> resolveFloat(const std::string& s) {
  static const std::regex kFloat(R"(^[-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?$)");
  if (matchAny(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    return HUGE_VAL;
  }
  if (matchAny(s, {"-.inf", "-.Inf", "-.INF"})) {
    return -HUGE_VAL;
  }
  if (matchAny(s, {".nan", ".NaN", ".NAN"})) {
    return NAN;
  }
  if (!std::regex_match(s, kFloat)) {
    return std::nullopt;
  }
  std::string t;
  for (char c : s) {
    if (c != '_') {
      t += c;
    }
  }
  return std::strtod(t.c_str(), nullptr);
}

[[noreturn]] void typeFailure(const char* want, YamlKind got) {
  throw Failure(std::string("interface conversion: value is ") + yamlKindName(got) + ", not " + want);
}

bool isShellSpecial(char c) {
  return c == '*' || c == '#' || c == '$' || c == '@' || c == '!' || c == '?' || c == '-' || (c >= '0' && c <= '9');
}
bool isAlnum(char c) { return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Returns the variable name and how many bytes after '$' it spans (Go's os.Expand rules).
std::pair<std::string, size_t> shellName(std::string_view s) {
  // s must not be empty. "${}" spans 2 bytes and an unclosed "${abc" only 1, both with an empty
  // name, so the caller drops those bytes and "abc" stays as text. A digit is a name of its own:
  // "$10" reads variable 1 and leaves the 0. Width 0 means that no name follows the '$'.
  if (s[0] == '{') {
    if (s.size() > 2 && isShellSpecial(s[1]) && s[2] == '}') {
      return {std::string(s.substr(1, 1)), 3};
    }
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) {
          return {"", 2};
        }
        return {std::string(s.substr(1, i - 1)), i + 1};
      }
    }
    return {"", 1};
  }
  if (isShellSpecial(s[0])) {
    return {std::string(s.substr(0, 1)), 1};
  }
  size_t i = 0;
  while (i < s.size() && isAlnum(s[i])) {
    ++i;
  }
  return {std::string(s.substr(0, i)), i};
}

// Types an environment value by the kind of the flag it sets, so that every setting (a numeric port
// of a text flag included) can be given and a properties file reads back unchanged. A value that
// does not parse as its flag's kind stays text and fails when it is read.
ConfValue typeEnvValue(const std::string& v, const FlagRow* row) {
  static const std::regex kDec(R"(^[-+]?[0-9]+$)");
  const FlagKind kind = row ? row->kind : FlagKind::Bool;
  if (kind == FlagKind::Text) {
    return v;
  }
  if (kind == FlagKind::Bool) {
    if (matchAny(v, {"1", "t", "T", "TRUE", "true", "True"})) {
      return true;
    }
    if (matchAny(v, {"0", "f", "F", "FALSE", "false", "False"})) {
      return false;
    }
  }
  // Reached by int flags and by bool flags whose text is no bool word. "1" is true for a bool flag
  // but the integer 1 for an int flag; "2" on a bool flag becomes an integer, which confBool
  // refuses later. A number beyond 64 bits stays text.
  if (std::regex_match(v, kDec)) {
    errno = 0;
    long long n = std::strtoll(v.c_str(), nullptr, 10);
    if (errno != ERANGE) {
      return std::int64_t{n};
    }
  }
  return v;
}

// A float setting stands for the integer it truncates to; one without such an integer (infinite, not
// a number, beyond 64 bits) has no value to give.
std::optional<std::int64_t> truncToInt(double d) {
  double t = std::trunc(d);
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
  // 2^63 is excluded as it is one above the largest integer, while -2^63 fits. 7.9 has become 7 by
  // now, and -1.5 has become -1.
  if (!(t >= -0x1p63 && t < 0x1p63)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(t);
}

// A key of a mapping built from names that are always text (environment variables, JSON members):
// tagged as text, so that a name such as "null", "yes" or "1" stays an unknown flag name.
YAML::Node textKey(const std::string& k) {
  YAML::Node key(k);
  key.SetTag("!");
  return key;
}

std::string flagError(const std::string& name, const std::string& kind) {
  return "flag:" + name + " has unexpected value:" + "v:type: " + kind;
}

// Writes the lines of one section (a text-keyed mapping) under prefix.
Result<> writeSection(std::ostream& out, const std::string& prefix, const YAML::Node& section) {
  util::DbgLog("property section", prefix);
  for (const auto& kv : section) {
    const std::string key = kv.first.as<std::string>();
    const YAML::Node& v = kv.second;
    // Values are written as they resolve, not as they were spelled: a plain yes comes out as true
    // and 0x10 as 16.
    switch (YamlKind k = yamlKind(v)) {
      case YamlKind::Text: {
        std::string s = v.as<std::string>();
        if (!s.empty()) {
          out << prefix << "." << key << "=" << s << "\n";
        }
        break;
      }
      case YamlKind::Int:
        out << prefix << "." << key << "=" << yamlInt(v) << "\n";
        break;
      case YamlKind::Bool:
        out << prefix << "." << key << "=" << (yamlBool(v) ? "true" : "false") << "\n";
        break;
      // Each element is written by recursion with its index in the prefix: entry 0 of a list named
      // hosts under cred, holding ip: x, gives "cred.hosts[0].ip=x".
      case YamlKind::List: {
        for (size_t i = 0; i < v.size(); ++i) {
          if (!v[i].IsMap()) {
            throw Failure("interface conversion: list element is " + yamlKindName(yamlKind(v[i])) + ", not mapping");
          }
          auto r = writeSection(out, prefix + "." + key + "[" + std::to_string(i) + "]", v[i]);
          if (!r) {
            return r;
          }
        }
        break;
      }
      default:
        return err(flagError(prefix + "." + key, yamlKindName(k)));
    }
  }
  return ok();
}

}  // namespace

// The order of the tests matters: containers, then tags, then spelling. A tag wins over the text,
// so a quoted "5" and !!str 5 are Text and !!float 3 is Float. A tag that is neither known nor the
// plain marker gives Text.
YamlKind yamlKind(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) {
    return YamlKind::Null;
  }
  if (n.IsSequence()) {
    return YamlKind::List;
  }
  if (n.IsMap()) {
    return YamlKind::Mapping;
  }
  const std::string& tag = n.Tag();
  const std::string& s = n.Scalar();
  if (tag == "!") {
    return YamlKind::Text;
  }
  if (tag.rfind(kTagPrefix, 0) == 0 || tag.rfind("!!", 0) == 0) {
    std::string t = tag.substr(tag.rfind(kTagPrefix, 0) == 0 ? std::string(kTagPrefix).size() : 2);
    if (t == "str") {
      return YamlKind::Text;
    }
    if (t == "int") {
      return YamlKind::Int;
    }
    if (t == "float") {
      return YamlKind::Float;
    }
    if (t == "bool") {
      return YamlKind::Bool;
    }
    if (t == "null") {
      return YamlKind::Null;
    }
  }
  if (!isPlain(n)) {
    return YamlKind::Text;
  }
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    return YamlKind::Null;
  }
  if (resolveBool(s)) {
    return YamlKind::Bool;
  }
  if (resolveInt(s)) {
    return YamlKind::Int;
  }
  if (resolveFloat(s)) {
    return YamlKind::Float;
  }
  return YamlKind::Text;
}

std::string yamlKindName(YamlKind k) {
  switch (k) {
    case YamlKind::Null:
      return "nil";
    case YamlKind::Bool:
      return "bool";
    case YamlKind::Int:
      return "int";
    case YamlKind::Float:
      return "float64";
    case YamlKind::Text:
      return "string";
    case YamlKind::List:
      return "list";
    case YamlKind::Mapping:
      return "mapping";
  }
  return "unknown";
}

bool yamlBool(const YAML::Node& n) {
  if (YamlKind k = yamlKind(n); k != YamlKind::Bool) {
    typeFailure("bool", k);
  }
  return resolveBool(n.Scalar()).value_or(false);
}

std::int64_t yamlInt(const YAML::Node& n) {
  if (YamlKind k = yamlKind(n); k != YamlKind::Int) {
    typeFailure("int", k);
  }
  return resolveInt(n.Scalar()).value_or(0);
}

double yamlFloat(const YAML::Node& n) {
  if (YamlKind k = yamlKind(n); k != YamlKind::Float) {
    typeFailure("float64", k);
  }
  return resolveFloat(n.Scalar()).value_or(0);
}

std::string yamlText(const YAML::Node& n) {
  if (YamlKind k = yamlKind(n); k != YamlKind::Text) {
    typeFailure("string", k);
  }
  return n.Scalar();
}

std::string ExpandEnv(std::string_view s) {
  std::string out;
  size_t i = 0;
  // i marks the start of the text not yet copied and j the scan position; both jump past a name
  // together. With X=1, "a$X-b" copies "a", appends "1" and goes on at "-b". A substituted value
  // is not scanned again, an unset variable gives nothing, and a '$' at the very end is copied by
  // the tail below.
  for (size_t j = 0; j < s.size(); ++j) {
    if (s[j] == '$' && j + 1 < s.size()) {
      out.append(s.substr(i, j - i));
      auto [name, w] = shellName(s.substr(j + 1));
      if (name.empty() && w > 0) {
        // invalid syntax: the characters are dropped
      } else if (name.empty()) {
        out += s[j];
      } else {
        const char* v = std::getenv(name.c_str());
        out += v ? v : "";
      }
      j += w;
      i = j + 1;
    }
  }
  if (i < s.size()) {
    out.append(s.substr(i));
  }
  return out;
}

namespace {
const ConfValue& confAt(const ConfMap& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) {
    throw Failure("interface conversion: configuration key " + key + " is missing");
  }
  return it->second;
}
// T{} is built just to name the wanted kind in the message. The result refers into the map, so it
// must not outlive the entry or be held across a change to it.
template <class T>
const T& confAs(const ConfMap& m, const std::string& key) {
  const ConfValue& v = confAt(m, key);
  if (const T* p = std::get_if<T>(&v)) {
    return *p;
  }
  throw Failure("interface conversion: interface {} is " + kindName(v) + ", not " + kindName(ConfValue(T{})) + " (key " + key +
                ")");
}
}  // namespace

bool confBool(const ConfMap& m, const std::string& key) { return confAs<bool>(m, key); }
const std::string& confText(const ConfMap& m, const std::string& key) { return confAs<std::string>(m, key); }
std::int64_t confInt(const ConfMap& m, const std::string& key) { return confAs<std::int64_t>(m, key); }

const ConfMap& ConfigSet::agent() const {
  if (!AgtConf) {
    throw Failure("agent configuration is empty.");
  }
  return *AgtConf;
}

// The table is indexed by flag name and AgtConf by internal key, hence this scan for the way back:
// "_lp" gives "lpt". An unknown key gives an empty name.
std::string ConfigSet::GetPropertyName(const std::string& key) const {
  for (const auto& [name, row] : OriginConf) {
    if (row.key == key) {
      return name;
    }
  }
  return {};
}

// Rebuilds the section once each key is known to read as text, so an unquoted 1 or yes used as a
// key throws. The values are yaml-cpp handles that still share their nodes with the loaded
// document.
YAML::Node ConfigSet::InterfaceConversion(const YAML::Node& mapping) {
  if (!mapping.IsMap()) {
    throw Failure("interface conversion: value is " + yamlKindName(yamlKind(mapping)) + ", not mapping");
  }
  YAML::Node out(YAML::NodeType::Map);
  for (const auto& kv : mapping) {
    if (YamlKind k = yamlKind(kv.first); k != YamlKind::Text) {
      throw Failure("interface conversion: key is " + yamlKindName(k) + ", not string");
    }
    out[kv.first.Scalar()] = kv.second;
  }
  return out;
}

// Starts from a copy of Template, so a flag the source leaves out keeps its template value, and a
// failure leaves AgtConf as it was. The result is indexed by the row's internal key; when a flag
// occurs twice, the later entry wins.
Result<ConfMap> ConfigSet::LoadConfigMap(const YAML::Node& source) {
  ConfMap m = Template;
  if (!source.IsMap()) {
    return err("mistyped configuration set");
  }
  for (const auto& kv : source) {
    if (YamlKind k = yamlKind(kv.first); k != YamlKind::Text) {
      throw Failure("interface conversion: flag name is " + yamlKindName(k) + ", not string");
    }
    const std::string name = kv.first.Scalar();
    auto row = OriginConf.find(name);
    if (row == OriginConf.end()) {
      return err("unsupported flag:" + name);
    }
    const YAML::Node& v = kv.second;
    ConfValue stored;
    switch (YamlKind k = yamlKind(v)) {
      case YamlKind::Text:
        // The three loaders all come through here, so a '$' in text from the environment or JSON
        // is expanded as well, not just one in YAML.
        stored = ExpandEnv(v.Scalar());
        break;
      case YamlKind::Int:
        stored = yamlInt(v);
        break;
      case YamlKind::Bool:
        stored = yamlBool(v);
        break;
      case YamlKind::Float: {
        auto n = truncToInt(yamlFloat(v));
        if (!n) {
          return err(flagError(name, yamlKindName(k)));
        }
        stored = *n;
        break;
      }
      default:
        return err(flagError(name, yamlKindName(k)));
    }
    m[row->second.key] = std::move(stored);
  }
  return m;
}

Result<YAML::Node> ReadYamlFile(std::string_view path, bool operatorFile) {
  using R = Result<YAML::Node>;  // a YAML node converts from anything: name the error side
  auto bytes = operatorFile ? util::ReadOperatorFile(path) : util::ReadFile(path);
  if (!bytes) {
    return R(boost::system::in_place_error, bytes.error());
  }
  try {
    return R(boost::system::in_place_value, YAML::Load(*bytes));
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines from 0.
    return R(boost::system::in_place_error, err("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg));
  }
}

// The path is read from Template, which must therefore already carry the -cfg value. The conf
// section is required, the others are optional. The optional ones are stored before conf is
// checked, so they stay set when conf is refused.
Result<> ConfigSet::LoadFromYAML() {
  const std::string& file = confText(Template, "_cf");
  if (file.empty()) {
    return err("missing config file (-cfg)");
  }
  auto loaded = ReadYamlFile(file, true);
  if (!loaded) {
    return loaded.error();
  }
  YAML::Node doc = *loaded;  // not const: a missing entry must read as an undefined node, not throw
  const std::string& header = util::Branding().HEADER_CONFIG;
  YAML::Node top = doc.IsMap() ? doc[header] : YAML::Node();
  if (!top.IsMap()) {
    throw Failure("interface conversion: " + header + " is " + yamlKindName(yamlKind(top)) + ", not mapping");
  }
  if (!top["conf"]) {
    return err("invalid config header." + header);
  }
  if (top["watcher"]) {
    WatcherConf = InterfaceConversion(top["watcher"]);
  }
  if (top["cred"]) {
    CredConf = InterfaceConversion(top["cred"]);
  }
  // The flag records that the section was there, even if its value is no list, which tells an
  // empty section from one left out. Clearing the vector keeps a second load from appending to the
  // first.
  auto takeList = [](const YAML::Node& n, std::vector<YAML::Node>& out, bool& has) {
    if (!n) {
      return;
    }
    has = true;
    out.clear();
    if (n.IsSequence()) {
      for (const auto& e : n) {
        out.push_back(e);
      }
    }
  };
  takeList(top["authGroup"], AuthGrpConf, hasAuthGrp);
  takeList(top["subGroup"], SubGrpConf, hasSubGrp);
  auto agt = LoadConfigMap(top["conf"]);
  if (!agt) {
    return agt.error();
  }
  AgtConf = std::move(*agt);
  return ok();
}

// Puts conf.<flag> and cred.<flag> into one pool, so conf.cid and cred.cid set the same flag and
// the later one in environ wins. Parts after the second are not looked at: conf.lpt.x counts as
// lpt. Names without a dot are logged and passed over.
Result<> ConfigSet::LoadFromEnv() {
  std::map<std::string, ConfValue> collected;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : entry.substr(eq + 1);
    std::vector<std::string> parts;
    std::stringstream ss(name);
    for (std::string p; std::getline(ss, p, '.');) {
      parts.push_back(p);
    }
    if (name.find('.') == std::string::npos) {
      util::InfoLog(name);
      continue;
    }
    if (parts.size() >= 2 && (parts[0] == "conf" || parts[0] == "cred")) {
      auto row = OriginConf.find(parts[1]);
      ConfValue v = typeEnvValue(value, row == OriginConf.end() ? nullptr : &row->second);
      // Index 1 is the string alternative. Logging the name alone keeps values such as that of
      // conf.csc out of the log.
      if (v.index() == 1) {
        util::InfoLog(name);
      }
      if (!collected.count(parts[1])) {
        order.push_back(parts[1]);
      }
      collected[parts[1]] = std::move(v);
      continue;
    }
    util::DbgLog("unhandled environment variables", parts.empty() ? std::string() : parts[0]);
    util::InfoLog(name);
  }
  // The values go back into YAML form so that LoadConfigMap can check them like a file. "?" lets
  // yamlKind resolve a bool or number again, while "!" pins text, so "7990" given to a text flag
  // does not turn into an integer. force_insert does not look for an existing key; order holds
  // each name once.
  YAML::Node source(YAML::NodeType::Map);
  for (const std::string& k : order) {
    const ConfValue& v = collected[k];
    YAML::Node n;
    if (const bool* b = std::get_if<bool>(&v)) {
      n = YAML::Node(*b ? "true" : "false");
      n.SetTag("?");
    } else if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) {
      n = YAML::Node(std::to_string(*i));
      n.SetTag("?");
    } else {
      n = YAML::Node(std::get<std::string>(v));
      n.SetTag("!");
    }
    source.force_insert(textKey(k), n);
  }
  auto agt = LoadConfigMap(source);
  if (!agt) {
    return agt.error();
  }
  AgtConf = std::move(*agt);
  return ok();
}

// Leaves AgtConf alone and hands the map to the caller. Members are tagged the same way as in
// LoadFromEnv.
Result<ConfMap> ConfigSet::LoadFromJSON(std::string_view bytes) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& e) {
    return err(e.what());
  }
  if (!j.is_object()) {
    return err("mistyped configuration set");
  }
  YAML::Node source(YAML::NodeType::Map);
  for (const auto& [k, v] : j.items()) {
    YAML::Node n;
    if (v.is_boolean()) {
      n = YAML::Node(v.get<bool>() ? "true" : "false");
      n.SetTag("?");
    } else if (v.is_number()) {
      // A number without an integer value stays a float and is refused as one.
      auto i = truncToInt(v.get<double>());
      // 7.9 becomes "7". ".nan" reads back as a float that has no integer, which makes
      // LoadConfigMap refuse the member by name.
      n = YAML::Node(i ? std::to_string(*i) : std::string(".nan"));
      n.SetTag("?");
    } else if (v.is_string()) {
      n = YAML::Node(v.get<std::string>());
      n.SetTag("!");
    } else if (v.is_array()) {
      // Lists and objects shrink to empty nodes because only their kind counts: LoadConfigMap
      // refuses them, as it does null, with an error naming the flag.
      n = YAML::Node(YAML::NodeType::Sequence);
    } else if (v.is_object()) {
      n = YAML::Node(YAML::NodeType::Map);
    } else {
      n = YAML::Node(YAML::NodeType::Null);
    }
    source.force_insert(textKey(k), n);
  }
  return LoadConfigMap(source);
}

Result<> ConfigSet::OutputPropertyFile(const std::string& name) {
  std::ofstream out(name, std::ios::trunc);
  if (!out) {
    return err("open " + name + ": " + std::strerror(errno));
  }
  if (!AgtConf) {
    return err("agent configuration is empty.");
  }
  // Internal keys are turned back into flag names, so "_lp" holding ":7990" is written as
  // "conf.lpt=:7990". Bools and integers are written whatever their value, empty text is left out.
  for (const auto& [key, v] : *AgtConf) {
    std::string line = "conf." + GetPropertyName(key);
    if (const bool* b = std::get_if<bool>(&v)) {
      out << line << "=" << (*b ? "true" : "false") << "\n";
    } else if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) {
      out << line << "=" << *i << "\n";
    } else if (const std::string& s = std::get<std::string>(v); !s.empty()) {
      out << line << "=" << s << "\n";
    }
  }
  if (WatcherConf) {
    if (auto r = writeSection(out, "watcher", *WatcherConf); !r) {
      return r;
    }
  }
  if (CredConf) {
    if (auto r = writeSection(out, "cred", *CredConf); !r) {
      return r;
    }
  }
  // Entries are numbered from 0, as in "subGroup[0].", and an empty list writes nothing.
  auto writeList = [&](const std::string& prefix, const std::vector<YAML::Node>& list) -> Result<> {
    for (size_t i = 0; i < list.size(); ++i) {
      if (!list[i].IsMap()) {
        throw Failure("interface conversion: " + prefix + " element is " + yamlKindName(yamlKind(list[i])) + ", not mapping");
      }
      if (auto r = writeSection(out, prefix + "[" + std::to_string(i) + "]", list[i]); !r) {
        return r;
      }
    }
    return ok();
  };
  if (auto r = writeList("subGroup", SubGrpConf); !r) {
    return r;
  }
  if (auto r = writeList("authGroup", AuthGrpConf); !r) {
    return r;
  }
  // Pushes the buffered lines out, so that a full disk shows in the stream state tested next.
  out.flush();
  if (!out) {
    return err("write " + name + ": " + std::strerror(errno));
  }
  out.close();
  // stable storage
  if (int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    // fsync needs a descriptor, which std::ofstream does not offer, so the file is opened again.
    // This has to follow the flush and close above, since fsync covers only data that has already
    // reached the kernel.
    int rc = ::fsync(fd);
    ::close(fd);
    if (rc != 0) {
      return err("sync " + name + ": " + std::strerror(errno));
    }
  }
  return ok();
}

}  // namespace bn::settings
