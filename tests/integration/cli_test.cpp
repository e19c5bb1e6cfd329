// The real executable: exit statuses, configuration sources, debug files.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "support/agent.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using bn::test::ProcOptions;
using bn::test::run;
using bn::test::TempDir;

namespace {

const char* const kBanner = bn::test::kExceptionBanner;
using bn::test::Agent;

TEST(Cli, NoArgumentsEndsWithUnknownMode) {
  Agent agent;
  auto r = agent({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind(" [BN Agent] loading application parameters..\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("[Rev: v1.1beta.kestrel.2736]"), std::string::npos);
  EXPECT_NE(r.out.find("[cleaned up logging file(s). connectivity.log plugin.log]"), std::string::npos);
  EXPECT_EQ(bn::test::FailureText(r.out), "unknown agent mode") << r.out;
  // followed by the modes there are, each of which is then known
  const std::string hint = bn::test::HintText(r.out);
  ASSERT_TRUE(hint.starts_with("-mod is one of: ")) << r.out;
  std::istringstream modes(hint.substr(hint.find(':') + 1, hint.find(" (") - hint.find(':') - 1));
  for (std::string mode; modes >> mode;) {
    EXPECT_NE(bn::test::FailureText(agent({"-mod", mode}).out), "unknown agent mode") << mode;
  }
}

TEST(Cli, OneShotsAndSyntaxErrors) {
  Agent agent;
  auto v = agent({"-ver", "-smp"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "v1.1beta.kestrel.2736");
  auto vl = agent({"--ver"});
  EXPECT_EQ(vl.status, 0);
  EXPECT_NE(vl.out.find("[BN Agent] "), std::string::npos);
  EXPECT_NE(vl.out.find("[v1.1beta.kestrel.2736]"), std::string::npos);
  auto inf = agent({"-inf"});
  EXPECT_EQ(inf.status, 0);
  EXPECT_NE(inf.out.find("Bug/Issue Tracking: "), std::string::npos);
  EXPECT_EQ(inf.out.find("Rev:"), std::string::npos);
  struct Case {
    std::vector<std::string> args;
    std::string last;  // the last line on standard error: the error, or the last mode of the help
  };
  const Case cases[] = {
      {{"-nosuchflag"}, "flag provided but not defined: -nosuchflag"},
      {{"-cps", "abc"}, "invalid value \"abc\" for flag -cps: parse error"},
      {{"-h"}, "  oauth2"},
      {{"--help"}, "  oauth2"},
  };
  for (const Case& c : cases) {
    auto r = agent(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_NE(r.err.find("Usage of "), std::string::npos) << c.args[0];
    EXPECT_EQ(r.out.find("main pacakge exception"), std::string::npos);
    ASSERT_TRUE(r.err.ends_with("\n")) << r.err;
    const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    EXPECT_TRUE(last.starts_with(c.last)) << c.args[0] << "\n" << r.err;
    // An error comes after a short usage, not the list of every flag; help lists them all.
    const bool help = c.last == "  oauth2";
    EXPECT_EQ(r.err.find("-wtl string") != std::string::npos, help) << r.err;
  }
  // Help ends with one line per mode naming the flags its validation requires.
  const std::string help = agent({"-h"}).err;
  for (const char* line : {"\n  client     -grp -hst -aid -lpt -tid, with -vln: -rpt;",
                           "\n  server     -hst -grp -aid -zon, -rht -rpt (not with -vln);",
                           "\n  gateway    -zon -sst -lpt -hst;"}) {
    EXPECT_NE(help.find(line), std::string::npos) << line << "\n" << help.substr(help.find("Modes"));
  }
  // -exp and -pth are accepted and change nothing.
  EXPECT_EQ(agent({"-exp", "5", "-pth", "/x", "-ver", "-smp"}).out, "v1.1beta.kestrel.2736");
}

TEST(Cli, YamlConfiguration) {
  Agent agent;
  struct Case {
    std::string yaml;
    std::map<std::string, std::string> env;
    std::string tail;  // expected end of standard output
  };
  const Case cases[] = {
      {"bn-config:\n  conf:\n    foo: 1\n", {}, std::string(kBanner) + "unsupported flag:foo\n"},
      {"bn-config:\n  cred: {}\n", {}, std::string(kBanner) + "invalid config header.bn-config\n"},
      {"bn-config:\n  conf:\n    cps: 10\n", {},
       std::string(kBanner) + "compression ration is out-of-range.\n [BN Agent] -cps takes -2 to 9, not 10\n"},
      {"bn-config:\n  conf:\n    cps: -2\n    mod: server\n", {}, std::string(kBanner) + "Gateway info is required.\n"
       " [BN Agent] missing for -mod server: -hst -grp -aid -zon -rht -rpt\n"},
      {"bn-config:\n  conf:\n    dbg: 'yes'\n", {}, ""},  // a text where a boolean is read: a type failure
      {"bn-config:\n  conf:\n    ver: yes\n    smp: true\n", {}, "v1.1beta.kestrel.2736"},
  };
  for (const Case& c : cases) {
    agent.work.write("a.yml", c.yaml);
    auto r = agent({"-cfg", "a.yml"}, c.env);
    if (c.tail == "v1.1beta.kestrel.2736") {
      EXPECT_EQ(r.status, 0);
    } else {
      EXPECT_EQ(r.status, 1) << c.yaml << r.out;
    }
    EXPECT_TRUE(r.out.ends_with(c.tail)) << c.yaml << "\n" << r.out;
    if (c.tail.empty()) {
      EXPECT_NE(r.out.find(kBanner), std::string::npos) << r.out;
    }
  }
  // -cfg wins over -env.
  agent.work.write("a.yml", "bn-config:\n  conf:\n    cps: 10\n");
  auto both = agent({"-cfg", "a.yml", "-env"}, {{"conf.cps", "3"}});
  EXPECT_EQ(bn::test::FailureText(both.out), "compression ration is out-of-range.") << both.out;
  // The operator's own file may be named by an absolute path, outside the working directory too.
  TempDir elsewhere;
  elsewhere.write("b.yml", "bn-config:\n  conf:\n    cps: 10\n");
  auto absolute = agent({"-cfg", elsewhere.file("b.yml")});
  EXPECT_EQ(bn::test::FailureText(absolute.out), "compression ration is out-of-range.") << absolute.out;
}

TEST(Cli, DebugFromYamlWritesTheLogFile) {
  Agent agent;
  agent.work.write("a.yml", "bn-config:\n  conf:\n    dbg: yes\n    mod: client\n    hst: ${GW_URL}\n");
  auto r = agent({"-cfg", "a.yml"}, {{"GW_URL", "ws://127.0.0.1:1"}});
  EXPECT_EQ(r.status, 1);
  auto files = agent.logFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(client\.\d+\.connectivity\.log)")));
  std::string text = bn::test::readFile(files[0]);
  EXPECT_NE(text.find("Dbg] "), std::string::npos);
  EXPECT_NE(text.find("logging level is set to debug mode"), std::string::npos);
  EXPECT_EQ(r.out.find("logging level is set to debug mode"), std::string::npos);

  Agent quiet;
  auto q = quiet({"-mod", "client"});
  EXPECT_TRUE(quiet.logFiles().empty());
}

TEST(Cli, PropertiesFileRoundTrip) {
  Agent agent;
  agent.work.write("a.yml",
                   "bn-config:\n  conf:\n    mod: server\n    cps: 3\n    hst: ws://gw:1\n    out: p.properties\n");
  auto r = agent({"-cfg", "a.yml"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[property file p.properties generated.]"), std::string::npos);
  std::string props = agent.work.read("p.properties");
  std::map<std::string, std::string> env;
  size_t pos = 0;
  while (pos < props.size()) {
    size_t nl = props.find('\n', pos);
    std::string line = props.substr(pos, nl - pos);
    env[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    pos = nl + 1;
  }
  EXPECT_EQ(env.at("conf.mod"), "server");
  EXPECT_EQ(env.at("conf.cps"), "3");
  // Loaded back from the environment: the same settings (here: the compression line shows level 3).
  env.erase("conf.out");
  auto back = agent({"-env"}, env);
  EXPECT_NE(back.out.find("negotiated at level 3]"), std::string::npos) << back.out;
  EXPECT_NE(back.out.find("[BN Server x0]"), std::string::npos) << back.out;
}

}  // namespace
