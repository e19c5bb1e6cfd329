/*
 * Checks the flag table and the parser that turns command line arguments into a map of typed
 * values. Each parse starts from the table's defaults and yields the values by internal key, the
 * arguments left over, and an exit code that is -1 when the program may go on. Usage and error
 * texts go to stderr, so the tests capture it around the parser.
 */
#include "settings/flags.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace bn::settings;

namespace {

// Captures stderr only to keep it out of the test output and drops the text. googletest allows one
// stderr capture at a time, so a test that needs the text calls ParseFlags itself.
ParseOutcome parse(std::vector<std::string> args) {
  testing::internal::CaptureStderr();
  ParseOutcome o = ParseFlags(CLI_FLAGS(), args, "agent");
  testing::internal::GetCapturedStderr();
  return o;
}

TEST(FlagTable, KeysAreUniqueAndDefaultsHaveTheirKind) {
  const FlagTable& t = CLI_FLAGS();
  // Adding or removing a flag means changing this count.
  EXPECT_EQ(t.size(), 56u);
  std::set<std::string> keys;
  for (const auto& [name, r] : t) {
    EXPECT_TRUE(keys.insert(r.key).second) << r.key;
    // Holds only while the kinds are numbered in the order of the alternatives in ConfValue.
    EXPECT_EQ(static_cast<size_t>(r.kind), r.def.index()) << name;
  }
  EXPECT_EQ(std::get<std::string>(t.at("lpt").def), ":7990");
  EXPECT_EQ(std::get<std::string>(t.at("wtl").def), "0.0.0.0/0,::/0");
  EXPECT_EQ(t.at("pth").key, "_ph");
}

TEST(FlagParser, Grammar) {
  struct Case {
    std::vector<std::string> args;
    std::string key;
    ConfValue want;
  };
  // A value is joined by the first "=" or taken from the next argument, so "--mod=a=b" gives "a=b"
  // and "-cps -2" reads -2 as a number, not as a flag. The row without arguments shows a default.
  const Case cases[] = {
      {{"-mod", "client"}, "_md", std::string("client")},
      {{"--mod", "client"}, "_md", std::string("client")},
      {{"-mod=server"}, "_md", std::string("server")},
      {{"--mod=a=b"}, "_md", std::string("a=b")},
      {{"-dbg"}, "_dg", true},
      {{"-dbg=true"}, "_dg", true},
      {{"-dbg=false"}, "_dg", false},
      {{"-dbg=0"}, "_dg", false},
      {{"-cps", "-2"}, "_cp", std::int64_t{-2}},
      {{"-cps=0x10"}, "_cp", std::int64_t{16}},
      {{"-dur", "3600"}, "_du", std::int64_t{3600}},
      {{"-hst", "-x"}, "_gh", std::string("-x")},  // a text flag takes the next argument whatever it is
      {{}, "_rp", std::string("0")},
  };
  for (const Case& c : cases) {
    ParseOutcome o = parse(c.args);
    EXPECT_EQ(o.exitCode, -1) << c.args[0];
    EXPECT_EQ(o.values.at(c.key), c.want) << (c.args.empty() ? "defaults" : c.args[0]);
  }
}

TEST(FlagParser, StopsAtTheFirstNonFlag) {
  ParseOutcome o = parse({"-dbg", "client", "-mod", "server"});
  EXPECT_EQ(o.exitCode, -1);
  // "client" ends the flags, so the "-mod server" behind it is left in rest and not applied.
  EXPECT_EQ(std::get<std::string>(o.values.at("_md")), "agent");
  EXPECT_EQ(o.rest, (std::vector<std::string>{"client", "-mod", "server"}));
  // A bool flag never swallows the next argument.
  ParseOutcome b = parse({"-dbg", "false"});
  // A bool takes a value only through "=". Here "false" is the first non-flag and dbg stays true.
  EXPECT_EQ(std::get<bool>(b.values.at("_dg")), true);
  // "--" ends the flags and is consumed.
  ParseOutcome d = parse({"--", "-dbg"});
  EXPECT_EQ(std::get<bool>(d.values.at("_dg")), false);
  EXPECT_EQ(d.rest, std::vector<std::string>{"-dbg"});
}

// An error comes last, after a short usage; help lists every flag, then what follows it.
TEST(FlagParser, SyntaxErrorsExitTwoWithMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // help: the start of the output
  };
  const Case cases[] = {
      {{"-nosuchflag"}, "flag provided but not defined: -nosuchflag"},
      {{"-cps", "abc"}, "invalid value \"abc\" for flag -cps: parse error"},
      {{"-cps=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -cps: value out of range"},
      {{"-dbg=maybe"}, "invalid boolean value \"maybe\" for -dbg: parse error"},
      {{"-mod"}, "flag needs an argument: -mod"},
      {{"---mod", "x"}, "bad flag syntax: ---mod"},
      {{"-h"}, "Usage of agent:"},
      {{"-help"}, "Usage of agent:"},
  };
  for (const Case& c : cases) {
    // Captured here rather than through parse(), because the text itself is checked.
    testing::internal::CaptureStderr();
    ParseOutcome o = ParseFlags(CLI_FLAGS(), c.args, "agent", "after the flags\n");
    std::string err = testing::internal::GetCapturedStderr();
    // Asking for help ends with 2 as well, not with 0.
    EXPECT_EQ(o.exitCode, 2) << c.args[0];
    const bool help = c.args[0] == "-h" || c.args[0] == "-help";
    EXPECT_EQ(err.rfind("Usage of agent:", 0), 0u) << err;
    EXPECT_TRUE(err.ends_with(help ? "after the flags\n" : c.message + "\n")) << err;
    // The -zon line serves as the sign of the full flag list: present for help, absent from the
    // short usage before an error.
    EXPECT_EQ(err.find("  -zon string\n") != std::string::npos, help) << c.args[0];
  }
}

TEST(FlagParser, UsageShowsKindHelpAndDefault) {
  std::string u = Usage(CLI_FLAGS(), "agent");
  // A text default is shown in quotes. A bool flag is listed without a kind word, as the dbg line
  // below shows.
  EXPECT_NE(u.find("  -lpt string\n    \tSpecify the local listening address (port). (default \":7990\")\n"), std::string::npos);
  EXPECT_NE(u.find("  -cps int\n"), std::string::npos);
  EXPECT_NE(u.find("  -dbg\n"), std::string::npos);
}

}  // namespace
