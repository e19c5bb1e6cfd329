// Settings validation through the real executable: which failure ends start-up, per role.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/agent.hpp"
#include "support/standin.hpp"

namespace {

using bn::test::Agent;
using bn::test::kExceptionBanner;

// The order of the checks is pinned by cases that break several at once. "-mod client -grp g"
// lacks -hst, -aid and -tid, yet must fail on the gateway alone. With -hst added, the next row
// must fail on the agent id. The hint line, by contrast, lists everything still missing, so both
// have to be updated when a check moves.
TEST(Settings, StartUpEndsWithTheFirstFailingCheck) {
  struct Case {
    std::vector<std::string> args;
    std::string failure;
    std::string hint;  // the start of the line after it: every required flag missing, a range, the modes
  };
  const std::string modes = "-mod is one of: client server gateway";
  // Holds each flag the client mode requires, so a case built on it gets past those checks and
  // fails on the one its extra flags aim at.
  const std::vector<std::string> client = {"-mod",      "client", "-grp", "g",    "-hst",
                                           "ws://gw:1", "-aid",   "a",    "-tid", "t"};
  // Takes base by value, so appending the extra flags leaves the shared client list unchanged for
  // the next case.
  auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  // Limits are tested from both sides. A -dur of 3075840000 passes and the run fails later, on the
  // missing provisioner, while 3075840001 fails on the range itself. Likewise -cps 10 and -3 are
  // refused, whereas -2 is accepted and the run goes on to the unknown mode. The -cps 10 row has
  // no -mod at all, which shows that the level is checked before the mode.
  const std::vector<Case> cases = {
      {{"-mod", "client", "-grp", "g"}, "gateway info is required.", "missing for -mod client: -hst -aid -tid"},
      {{"-mod", "client", "-grp", "g", "-hst", "ws://gw:1"}, "agent id is required.", "missing for -mod client: -aid -tid"},
      {{"-mod", "client", "-vln"}, "VLAN Resource Port list is required.",
       "missing for -mod client: -rpt -grp -hst -aid -tid"},
      {{"-mod", "client", "-vln", "-rpt", "22", "-grp", "g"}, "gateway info is required.",
       "missing for -mod client: -hst -aid -tid"},
      {{"-mod", "client", "-grp", "g", "-hst", "ws://gw:port"},
       R"(parse "ws://gw:port": invalid port ":port" after host)", ""},
      {with(client, {"-cid", "c", "-dur", "3600"}), "no client secret is set", ""},
      {with(client, {"-cid", "c", "-csc", "s", "-dur", "3600"}), "no oauth provisioner is specified.", ""},
      // The refresh timer holds at most the default period.
      {with(client, {"-cid", "c", "-csc", "s", "-dur", "3075840000"}), "no oauth provisioner is specified.", ""},
      {with(client, {"-cid", "c", "-csc", "s", "-dur", "3075840001"}),
       "incompatible flag (duration) value. want at most 3075840000 seconds.", ""},
      {{"-mod", "server", "-hst", "ws://gw:1", "-grp", "g", "-aid", "a", "-zon", "z", "-vln", "-dur",
        "9223372036854775807"},
       "incompatible flag (duration) value. want at most 3075840000 seconds.", ""},
      {with(client, {"-shc", "-csc", "s"}), "no client id is set.", ""},
      {{"-mod", "server", "-hst", "ws://gw:1", "-grp", "g", "-aid", "a", "-zon", "z"}, "Resource Host is required.",
       "missing for -mod server: -rht -rpt"},
      {{"-mod", "server", "-hst", "ws://gw:1", "-grp", "g", "-aid", "a", "-zon", "z", "-rht", "db"},
       "Resource Port is required.", "missing for -mod server: -rpt"},
      {{"-mod", "server", "-zon", "z"}, "Gateway info is required.", "missing for -mod server: -hst -grp -aid -rht -rpt"},
      // With -vln the server needs no resource: it gets past that check to the service URL.
      {{"-mod", "server", "-hst", "ws://gw:1", "-grp", "g", "-aid", "a", "-zon", "z", "-vln", "-sst", "http://[bad"},
       "parse \"http://[bad\": missing ']' in host", ""},
      {{"-mod", "gateway", "-zon", "z", "-sst", "https://svc"},
       "gateway host (-hst) is required for non-Cloud Foundry deployments.", "missing for -mod gateway: -hst"},
      {{"-mod", "gateway", "-zon", "z", "-sst", "https://svc", "-lpt", ""}, "Local port is not present.",
       "missing for -mod gateway: -lpt -hst"},
      {{"-mod", "gateway"}, "Zone Id's required in the gateway mode.", "missing for -mod gateway: -zon -sst -hst"},
      {{"-mod", "gw:client", "-zon", "z", "-grp", "g", "-aid", "a", "-tid", "t", "-sst", "https://svc"},
       "gateway host (-hst) is required for none-Cloud Foundry deployments.", "missing for -mod gw:client: -hst"},
      {{"-mod", "gw:server", "-aid", "a", "-zon", "z", "-grp", "g", "-sst", "https://svc", "-vln"},
       "gateway host (-hst) is required for none-Cloud Foundry deployments.", "missing for -mod gw:server: -hst"},
      {{"-mod", "gw:server", "-aid", "a", "-zon", "z", "-grp", "g", "-sst", "https://svc", "-gpt", "0"},
       "Gateway Port(s) is required in gw:client fuse-mode.", "missing for -mod gw:server: -gpt -rht -rpt -hst"},
      {{"-cps", "10"}, "compression ration is out-of-range.", "-cps takes -2 to 9, not 10"},
      {{"-mod", "client", "-cps", "-3"}, "compression ration is out-of-range.", "-cps takes -2 to 9, not -3"},
      {{"-cps", "-2"}, "unknown agent mode", modes},
      {{"-mod", "watcher"}, "unknown agent mode", modes},
  };
  for (const Case& c : cases) {
    Agent agent;
    auto r = agent(c.args);
    // The second argument labels the case, so each row needs at least two. EXPECT rather than
    // ASSERT lets the remaining rows run after a mismatch.
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(bn::test::FailureText(r.out), c.failure) << testing::PrintToString(c.args) << "\n" << r.out;
    const std::string hint = bn::test::HintText(r.out);
    // An empty hint means that none may be printed. Otherwise only the start of the line is
    // compared, and the text after it is free.
    EXPECT_TRUE(c.hint.empty() ? hint.empty() : hint.starts_with(c.hint))
        << testing::PrintToString(c.args) << "\n" << r.out;
  }
}

// The quotes make "5" and "60" YAML strings, which are refused although they read as numbers. On
// the command line the same kind of value is accepted, as the last run shows.
TEST(Settings, CompressionAndDurationMustBeIntegersInTheFile) {
  Agent agent;
  // No other client flag is given, so the type of cps must be checked before the required flags
  // are.
  agent.work.write("a.yml", "bn-config:\n  conf:\n    mod: client\n    cps: \"5\"\n");
  auto r = agent({"-cfg", "a.yml"});
  EXPECT_TRUE(r.out.ends_with(std::string(kExceptionBanner) + "incompatible flag (compression) type. want integer.\n"))
      << r.out;
  // All the required client flags are present here, so that a missing one cannot end start-up
  // before dur is looked at.
  agent.work.write("b.yml",
                   "bn-config:\n  conf:\n    mod: client\n    grp: g\n    hst: ws://gw:1\n    aid: a\n    tid: t\n"
                   "    dur: \"60\"\n");
  auto d = agent({"-cfg", "b.yml"});
  EXPECT_TRUE(d.out.ends_with(std::string(kExceptionBanner) + "incompatible flag (duration) type. want integer.\n"))
      << d.out;
  // The level is logged once it is accepted.
  auto ok = agent({"-cps", "9"});
  // Only the log line is checked, not the status: without a -mod this run still ends in a failure.
  EXPECT_NE(ok.out.find("[Agent websocket compression is being negotiated at level 9]"), std::string::npos) << ok.out;
}

TEST(Settings, PluginFileIsCheckedBeforeStartUpGoesOn) {
  Agent agent;
  // Must run before plugins.yml is written below, since it expects the open to fail. The same
  // agent then finds the file in its work folder.
  auto none = agent({"-plg"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(none.out.ends_with(std::string(kExceptionBanner) + "open plugins.yml: No such file or directory\n"))
      << none.out;
  // The file can now be opened, so the run gets as far as its top key: bn-plugins, where the
  // failure names bn-plugin.
  agent.work.write("plugins.yml", "bn-plugins:\n  x:\n    status: active\n    command: true\n");
  auto header = agent({"-plg"});
  EXPECT_TRUE(header.out.ends_with(std::string(kExceptionBanner) + "invalid plugin header.bn-plugin\n")) << header.out;
}

// The settings of a mode are parsed, and its listeners opened, before anything of its start: a
// fuse role that cannot serve its -gpt never reaches the service.
TEST(Settings, AFuseRoleThatCannotServeIsRefusedBeforeAnyServiceCall) {
  bn::test::StandIn svc("serviceCert: c.pem\nrecord: true\n", false, {{"c.pem", "PEM"}});
  bn::test::TakenPort taken;
  const std::string busy = "127.0.0.1:" + std::to_string(taken.port());
  struct Case {
    std::vector<std::string> args;
    std::string parsed;   // the line the parse ends with
    std::string failure;  // a part of the failure
  };
  // The first address has a form that gw:client takes, but its port is in use, so opening it
  // fails. The second is refused for its form, whether or not the port is free.
  const std::vector<Case> cases = {
      {{"-mod", "gw:client", "-zon", "z", "-grp", "g", "-aid", "a", "-tid", "t", "-sst", svc.url(), "-hst", "wss://me:1",
        "-gpt", busy},
       "[c.GatewayID: ", "-gpt"},
      // gw:server serves a port on every interface: a host in -gpt is refused, naming the form taken
      {{"-mod", "gw:server", "-zon", "z", "-grp", "g", "-aid", "a", "-vln", "-sst", svc.url(), "-hst", "wss://me:1",
        "-gpt", "127.0.0.1:7990"},
       "[Id:", "\":7990\" or \"7990\""},
  };
  for (const Case& c : cases) {
    Agent agent;
    auto r = agent(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_NE(bn::test::FailureText(r.out).find(c.failure), std::string::npos) << r.out;
    // Shows that the refusal came after the settings were parsed. An earlier check would also end
    // with status 1.
    EXPECT_NE(r.out.find(c.parsed), std::string::npos) << "the parse did not run\n" << r.out;
    EXPECT_EQ(r.out.find("instantiate usage.."), std::string::npos) << r.out;
  }
  EXPECT_EQ(nlohmann::json::parse(svc.get("/standin/requests")).size(), 0u) << svc.get("/standin/requests");
}

}  // namespace
