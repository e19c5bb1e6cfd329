/*
 * Pins down how settings text becomes typed values: the kinds of YAML scalars, shell-like variable
 * expansion, and a ConfigSet loaded from a YAML file, the environment or JSON, then written out as
 * properties. The fixture moves each of its tests into a temporary directory, since config files
 * are named relative to the working directory. makeSet supplies the flag defaults as a template, a
 * loader lays its values over them, and the conf accessors read the result back by internal key
 * such as "_md". The process environment is shared by the tests, so variables that would affect a
 * later load are unset again.
 */
#include "settings/confset.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdlib.h>
#include <unistd.h>

#include "support/process.hpp"
#include "util/branding.hpp"

using namespace bn::settings;
using namespace bn::util;

namespace {

// Runs the test body inside a temporary working directory.
class ConfigSetTest : public testing::Test {
 protected:
  // The old directory has to be recorded before chdir, since TearDown returns to it.
  void SetUp() override {
    old_ = CURRENT();
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  }
  // Runs before dir_ is destroyed, so the process has left the temporary directory by then.
  void TearDown() override { (void)::chdir(old_.c_str()); }
  // getcwd returns null when it fails, for instance when the path does not fit in the buffer; the
  // result is then an empty string.
  static std::string CURRENT() {
    char b[4096];
    return ::getcwd(b, sizeof b) ? b : "";
  }
  // The template is indexed by each flag's internal key, not by its command line name. An empty
  // cfg stands for no config file, which LoadFromYAML reports as an error.
  ConfigSet makeSet(const std::string& cfg = "") {
    ConfMap t;
    for (const auto& [n, r] : CLI_FLAGS()) {
      t[r.key] = r.def;
    }
    // Set after the loop so that the default of a flag with this key cannot overwrite it.
    t["_cf"] = cfg;
    return ConfigSet(CLI_FLAGS(), t);
  }
  bn::test::TempDir dir_;
  std::string old_;
};

TEST(YamlTyping, Yaml11Scalars) {
  struct Case {
    const char* text;
    YamlKind kind;
  };
  // The boolean words count in lower case, capitalised or upper case only, so "Yes" and "YES" are
  // Bool but "yEs" is Text. Quotes or a !!str tag force Text whatever the content looks like, and
  // a key without a value is Null just like "~".
  const Case cases[] = {
      {"v: yes", YamlKind::Bool},   {"v: Yes", YamlKind::Bool},    {"v: YES", YamlKind::Bool},
      {"v: y", YamlKind::Bool},     {"v: N", YamlKind::Bool},      {"v: off", YamlKind::Bool},
      {"v: On", YamlKind::Bool},    {"v: FALSE", YamlKind::Bool},  {"v: yEs", YamlKind::Text},
      {"v: 8989", YamlKind::Int},   {"v: -12", YamlKind::Int},     {"v: 0x1F", YamlKind::Int},
      {"v: 1_000", YamlKind::Int},  {"v: 1.5", YamlKind::Float},   {"v: -.5", YamlKind::Float},
      {"v: 1e3", YamlKind::Float},  {"v: \"8989\"", YamlKind::Text}, {"v: 'yes'", YamlKind::Text},
      {"v: :7990", YamlKind::Text}, {"v: ~", YamlKind::Null},      {"v:", YamlKind::Null},
      {"v: [1]", YamlKind::List},   {"v: {a: 1}", YamlKind::Mapping}, {"v: !!str 12", YamlKind::Text},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(yamlKind(YAML::Load(c.text)["v"]), c.kind) << c.text;
  }
  EXPECT_TRUE(yamlBool(YAML::Load("v: on")["v"]));
  EXPECT_FALSE(yamlBool(YAML::Load("v: n")["v"]));
  // A leading zero means octal: 010 is 1 * 8 + 0 = 8.
  EXPECT_EQ(yamlInt(YAML::Load("v: 010")["v"]), 8);
  // The quoted 8 is a text, and yamlInt raises a failure instead of converting it.
  EXPECT_THROW(yamlInt(YAML::Load("v: '8'")["v"]), bn::Failure);
}

TEST(ExpandEnvTest, ShellRules) {
  ::setenv("BN_T_A", "alpha", 1);
  ::unsetenv("BN_T_UNSET");
  EXPECT_EQ(ExpandEnv("$BN_T_A"), "alpha");
  EXPECT_EQ(ExpandEnv("${BN_T_A}/x"), "alpha/x");
  // An unbraced name ends at the first character that cannot belong to one, here the colon, so
  // ":80" is kept.
  EXPECT_EQ(ExpandEnv("ws://$BN_T_A:80"), "ws://alpha:80");
  // An unset variable expands to nothing and is no error.
  EXPECT_EQ(ExpandEnv("a${BN_T_UNSET}b"), "ab");
  // A "$" that no name follows stays as it is, at the end of the text or before "%". Empty braces,
  // in contrast, vanish together with their "$".
  EXPECT_EQ(ExpandEnv("cost $"), "cost $");
  EXPECT_EQ(ExpandEnv("a$%b"), "a$%b");
  EXPECT_EQ(ExpandEnv("a${}b"), "ab");
}

TEST_F(ConfigSetTest, YamlFileFillsAgentConfigurationAndSections) {
  ::setenv("GW_URL", "ws://gw.example:7990", 1);
  // The raw string holds ${GW_URL} literally. It is expanded by the load, so the variable must be
  // set before LoadFromYAML runs.
  dir_.write("sub/a.yml", R"(bn-config:
  conf:
    mod: client
    dbg: yes
    hst: ${GW_URL}
    rpt: "8989"
    cps: 2.9
  cred:
    publicCrt: abc
  subGroup:
    - name: g1
      ids: "a,b"
  watcher:
    every: 5
)");
  ConfigSet cs = makeSet(dir_.file("sub/a.yml"));  // the operator's own file: an absolute path is taken as it is
  // The second load in the message is evaluated only when the assertion fails.
  ASSERT_TRUE(cs.LoadFromYAML()) << cs.LoadFromYAML().error().msg;
  const ConfMap& m = cs.agent();
  EXPECT_TRUE(confBool(m, "_dg"));
  EXPECT_EQ(confText(m, "_md"), "client");
  EXPECT_EQ(confText(m, "_gh"), "ws://gw.example:7990");
  EXPECT_EQ(confText(m, "_rp"), "8989");
  // cps is an integer flag, so 2.9 is cut to 2, not rounded to 3.
  EXPECT_EQ(confInt(m, "_cp"), 2);
  EXPECT_EQ(confText(m, "_lp"), ":7990");  // keys the file does not name keep the template's value
  // An ASSERT, because the next line dereferences CredConf.
  ASSERT_TRUE(cs.CredConf);
  EXPECT_EQ((*cs.CredConf)["publicCrt"].as<std::string>(), "abc");
  ASSERT_EQ(cs.SubGrpConf.size(), 1u);
  EXPECT_EQ(yamlInt((*cs.WatcherConf)["every"]), 5);
}

TEST_F(ConfigSetTest, YamlFailures) {
  struct Case {
    const char* yaml;
    const char* message;  // "" = a raised failure
  };
  // Errors in the content come back as a result with a message, while a file without the bn-config
  // header raises a failure. A header that has a watcher but no conf section is refused too. Of
  // the floats, 1e400 overflows a double, and -9.3e18 lies below the smallest 64-bit integer,
  // about -9.22e18.
  const Case cases[] = {
      {"bn-config:\n  conf:\n    foo: 1\n", "unsupported flag:foo"},
      {"bn-config:\n  watcher: {}\n", "invalid config header.bn-config"},
      {"bn-config:\n  conf: 5\n", "mistyped configuration set"},
      {"bn-config:\n  conf:\n    hst: [a]\n", "flag:hst has unexpected value:v:type: list"},
      {"bn-config:\n  conf:\n    hst: ~\n", "flag:hst has unexpected value:v:type: nil"},
      // floats stand for the integer they truncate to; these have none
      {"bn-config:\n  conf:\n    dur: .inf\n", "flag:dur has unexpected value:v:type: float64"},
      {"bn-config:\n  conf:\n    dur: 1e400\n", "flag:dur has unexpected value:v:type: float64"},
      {"bn-config:\n  conf:\n    cps: -9.3e18\n", "flag:cps has unexpected value:v:type: float64"},
      {"other: 1\n", ""},
  };
  for (const Case& c : cases) {
    // The same file is rewritten for each case, and a new ConfigSet keeps one case from seeing
    // values of the one before.
    dir_.write("c.yml", c.yaml);
    ConfigSet cs = makeSet("c.yml");
    if (*c.message) {
      auto r = cs.LoadFromYAML();
      ASSERT_FALSE(r) << c.yaml;
      EXPECT_EQ(r.error().msg, c.message);
    } else {
      EXPECT_THROW((void)cs.LoadFromYAML(), bn::Failure) << c.yaml;
    }
  }
  EXPECT_EQ(makeSet("").LoadFromYAML().error().msg, "missing config file (-cfg)");
  EXPECT_FALSE(makeSet("missing.yml").LoadFromYAML());
  // The loop has left a c.yml in the working directory, so this and the next check fail because of
  // the path given, not because there is no such file to find.
  EXPECT_FALSE(makeSet("../c.yml").LoadFromYAML());
  EXPECT_FALSE(makeSet("/c.yml").LoadFromYAML());  // an absolute path is not looked for below the working directory
  dir_.write("c.yml", "bn-config:\n  conf: {hst: [\n");
  auto broken = makeSet("c.yml").LoadFromYAML();
  ASSERT_FALSE(broken);
  // rfind with position 0 is a "starts with" test. Only the prefix is compared; the position and
  // the parser's own wording follow it.
  EXPECT_EQ(broken.error().msg.rfind("yaml: line ", 0), 0u) << broken.error().msg;
}

TEST_F(ConfigSetTest, UnquotedPortFailsWhenReadAsText) {
  // Without quotes YAML types 8989 as an integer, although rpt is a text flag. The load accepts
  // and stores it as an integer; the mismatch only shows when the value is read as text.
  dir_.write("c.yml", "bn-config:\n  conf:\n    rpt: 8989\n");
  ConfigSet cs = makeSet("c.yml");
  ASSERT_TRUE(cs.LoadFromYAML());
  EXPECT_EQ(confInt(cs.agent(), "_rp"), 8989);
  // The kinds are named as everywhere else in the messages: an integer is "int".
  const struct {
    // The reads are wrapped in functions so that each one throws inside the try block below, where
    // its message can be compared.
    std::function<void()> read;
    const char* message;
  } reads[] = {
      {[&] { (void)confText(cs.agent(), "_rp"); }, "interface conversion: interface {} is int, not string (key _rp)"},
      {[&] { (void)confInt(cs.agent(), "_md"); }, "interface conversion: interface {} is string, not int (key _md)"},
      {[&] { (void)confBool(cs.agent(), "_rp"); }, "interface conversion: interface {} is int, not bool (key _rp)"},
  };
  for (const auto& r : reads) {
    try {
      r.read();
      // Reached only when the read did not throw.
      ADD_FAILURE() << "no failure: " << r.message;
    } catch (const bn::Failure& f) {
      EXPECT_STREQ(f.what(), r.message);
    }
  }
}

TEST_F(ConfigSetTest, EnvironmentTypingAndCredFailure) {
  ::setenv("conf.mod", "server", 1);
  ::setenv("conf.dbg", "T", 1);
  ::setenv("conf.cps", "-1", 1);
  ::setenv("conf.rpt", "8080", 1);
  ::setenv("conf.dur", "0", 1);
  ::setenv("conf.vln", "maybe", 1);
  ::setenv("conf.hst", "${GW_URL}", 1);
  ::setenv("GW_URL", "ws://x:1", 1);
  ::setenv("subGroup.x", "ignored", 1);
  ConfigSet cs = makeSet();
  // The part after "conf." is looked up as a flag name, and that flag's kind decides how the value
  // is read: "T" becomes true for dbg, "-1" an integer for cps, and "8080" stays text for rpt. The
  // subGroup variable does not make the load fail.
  auto r = cs.LoadFromEnv();
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(confText(cs.agent(), "_md"), "server");
  EXPECT_TRUE(confBool(cs.agent(), "_dg"));
  EXPECT_EQ(confInt(cs.agent(), "_cp"), -1);
  EXPECT_EQ(confText(cs.agent(), "_rp"), "8080");  // typed by its flag: a text
  EXPECT_EQ(confText(cs.agent(), "_gh"), "ws://x:1");
  EXPECT_EQ(confInt(cs.agent(), "_du"), 0);
  // "maybe" is no boolean, yet the load succeeded; the failure is raised only when the value is
  // read as one.
  EXPECT_THROW(confBool(cs.agent(), "_vn"), bn::Failure);
  ::setenv("cred.publicCrt", "x", 1);
  ConfigSet bad = makeSet();
  // What follows "cred." is also checked against the flag names, and publicCrt is not one. The
  // variable is unset right after, so that the next load can fail for its own reason.
  EXPECT_EQ(bad.LoadFromEnv().error().msg, "unsupported flag:publicCrt");
  ::unsetenv("cred.publicCrt");
  ::setenv("conf.NULL", "x", 1);  // a variable name is text, whatever it looks like
  EXPECT_EQ(makeSet().LoadFromEnv().error().msg, "unsupported flag:NULL");
  ::unsetenv("conf.NULL");
  // Left in place, the conf variables would be picked up by later LoadFromEnv calls in this
  // process, such as the one in the round trip test.
  for (const char* n : {"conf.mod", "conf.dbg", "conf.cps", "conf.rpt", "conf.dur", "conf.vln", "conf.hst", "subGroup.x", "cred.publicCrt"}) {
    ::unsetenv(n);
  }
}

TEST_F(ConfigSetTest, JsonNumbersTruncateAndOtherKindsFail) {
  ConfigSet cs = makeSet();
  // The values are checked in the map this call returns, not through cs.agent().
  auto m = cs.LoadFromJSON(R"({"mod":"gateway","cps":3.9,"dbg":true})");
  ASSERT_TRUE(m);
  EXPECT_EQ(confText(*m, "_md"), "gateway");
  EXPECT_EQ(confInt(*m, "_cp"), 3);
  EXPECT_TRUE(confBool(*m, "_dg"));
  EXPECT_EQ(cs.LoadFromJSON(R"({"zzz":1})").error().msg, "unsupported flag:zzz");
  EXPECT_EQ(cs.LoadFromJSON(R"({"hst":null})").error().msg, "flag:hst has unexpected value:v:type: nil");
  EXPECT_FALSE(cs.LoadFromJSON(R"({"dur":1e400})"));  // beyond a double: the JSON reader refuses it
  // member names are text, whatever they look like
  EXPECT_EQ(cs.LoadFromJSON(R"({"null":1})").error().msg, "unsupported flag:null");
  EXPECT_EQ(cs.LoadFromJSON(R"({"yes":1})").error().msg, "unsupported flag:yes");
  // The number is 2^64 - 1, above the largest signed 64-bit integer, 9223372036854775807. It is
  // reported as a float that has no integer to stand for.
  EXPECT_EQ(cs.LoadFromJSON(R"({"dur":18446744073709551615})").error().msg,
            "flag:dur has unexpected value:v:type: float64");
  EXPECT_FALSE(cs.LoadFromJSON("{"));
}

TEST_F(ConfigSetTest, PropertiesFileRoundTripsThroughTheEnvironment) {
  // Covers what the writer has to flatten or drop: "on" comes out as "true", list entries get an
  // index in brackets, and the empty tkn and cred.empty must give no line.
  dir_.write("c.yml", R"(bn-config:
  conf:
    mod: server
    cps: 4
    vln: on
    tkn: ""
  cred:
    user: bob
    count: 3
    flag: true
    empty: ""
  subGroup:
    - name: g1
      ids: "a,b"
      nested:
        - k: v
)");
  ConfigSet cs = makeSet("c.yml");
  ASSERT_TRUE(cs.LoadFromYAML());
  auto r = cs.OutputPropertyFile("p.properties");
  ASSERT_TRUE(r) << r.error().msg;
  std::string text = dir_.read("p.properties");
  // The newline belongs to the searched text, so "conf.cps=4" cannot match a longer value such as
  // 40. conf.lpt is not in the YAML file: defaults are written as well.
  for (const char* line : {"conf.mod=server\n", "conf.cps=4\n", "conf.vln=true\n", "conf.lpt=:7990\n", "cred.user=bob\n",
                           "cred.count=3\n", "cred.flag=true\n", "subGroup[0].name=g1\n", "subGroup[0].ids=a,b\n",
                           "subGroup[0].nested[0].k=v\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("conf.tkn"), std::string::npos);
  EXPECT_EQ(text.find("cred.empty"), std::string::npos);

  // Each conf line back as an environment variable reproduces the conf part.
  std::vector<std::string> names;
  size_t pos = 0;
  // Every line, the last one included, has to end in a newline for pos to arrive at text.size().
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.rfind("conf.", 0) != 0) {
      continue;
    }
    // Splits at the first "=", so a value may contain more of them.
    size_t eq = line.find('=');
    names.push_back(line.substr(0, eq));
    ::setenv(names.back().c_str(), line.substr(eq + 1).c_str(), 1);
  }
  ConfigSet back = makeSet();
  ASSERT_TRUE(back.LoadFromEnv());
  // Empty values were not written, so for tkn the equality rests on the flag default that makeSet
  // puts in.
  EXPECT_EQ(back.agent(), cs.agent());
  for (const auto& n : names) {
    ::unsetenv(n.c_str());
  }
}

TEST_F(ConfigSetTest, PropertiesFileRefusesFloatsInSections) {
  // The empty conf mapping is there because a header without conf is refused. A float in conf
  // would be cut to an integer for an integer flag, but in cred it loads as it is and is refused
  // when written.
  dir_.write("c.yml", "bn-config:\n  conf: {}\n  cred:\n    ratio: 1.5\n");
  ConfigSet cs = makeSet("c.yml");
  ASSERT_TRUE(cs.LoadFromYAML());
  EXPECT_EQ(cs.OutputPropertyFile("p.properties").error().msg, "flag:cred.ratio has unexpected value:v:type: float64");
  // Nothing has been loaded here, and the template's defaults alone do not count as an agent
  // configuration.
  ConfigSet none = makeSet();
  EXPECT_EQ(none.OutputPropertyFile("q.properties").error().msg, "agent configuration is empty.");
}

}  // namespace
