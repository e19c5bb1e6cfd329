// Settings validation through the real executable: which failure ends start-up, per role.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/agent.hpp"
#include "support/standin.hpp"

namespace {

using bn::test::Agent;
using bn::test::kExceptionBanner;

TEST(Settings, StartUpEndsWithTheFirstFailingCheck) {
  struct Case {
    std::vector<std::string> args;
    std::string failure;
  };
  const std::vector<std::string> client = {"-mod",      "client", "-grp", "g",    "-hst",
                                           "ws://gw:1", "-aid",   "a",    "-tid", "t"};
  auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  const std::vector<Case> cases = {
      {{"-mod", "client", "-grp", "g"}, "gateway info is required."},
      {{"-mod", "client", "-grp", "g", "-hst", "ws://gw:1"}, "agent id is required."},
      {{"-mod", "client", "-vln"}, "VLAN Resource Port list is required."},
      {{"-mod", "client", "-vln", "-rpt", "22", "-grp", "g"}, "gateway info is required."},
      {{"-mod", "client", "-grp", "g", "-hst", "ws://gw:port"},
       R"(parse "ws://gw:port": invalid port ":port" after host)"},
      {with(client, {"-cid", "c", "-dur", "3600"}), "no client secret is set"},
      {with(client, {"-cid", "c", "-csc", "s", "-dur", "3600"}), "no oauth provisioner is specified."},
      // The refresh timer holds at most the default period.
      {with(client, {"-cid", "c", "-csc", "s", "-dur", "3075840000"}), "no oauth provisioner is specified."},
      {with(client, {"-cid", "c", "-csc", "s", "-dur", "3075840001"}),
       "incompatible flag (duration) value. want at most 3075840000 seconds."},
      {{"-mod", "server", "-hst", "ws://gw:1", "-grp", "g", "-aid", "a", "-zon", "z", "-vln", "-dur",
        "9223372036854775807"},
       "incompatible flag (duration) value. want at most 3075840000 seconds."},
      {with(client, {"-shc", "-csc", "s"}), "no client id is set."},
      {{"-mod", "server", "-hst", "ws://gw:1", "-grp", "g", "-aid", "a", "-zon", "z"}, "Resource Host is required."},
      {{"-mod", "server", "-hst", "ws://gw:1", "-grp", "g", "-aid", "a", "-zon", "z", "-rht", "db"},
       "Resource Port is required."},
      // With -vln the server needs no resource: it gets past that check to the service URL.
      {{"-mod", "server", "-hst", "ws://gw:1", "-grp", "g", "-aid", "a", "-zon", "z", "-vln", "-sst", "http://[bad"},
       "parse \"http://[bad\": missing ']' in host"},
      {{"-mod", "gateway", "-zon", "z", "-sst", "https://svc"},
       "gateway host (-hst) is required for non-Cloud Foundry deployments."},
      {{"-mod", "gateway", "-zon", "z", "-sst", "https://svc", "-lpt", ""}, "Local port is not present."},
      {{"-mod", "gw:client", "-zon", "z", "-grp", "g", "-aid", "a", "-tid", "t", "-sst", "https://svc"},
       "gateway host (-hst) is required for none-Cloud Foundry deployments."},
      {{"-mod", "gw:server", "-aid", "a", "-zon", "z", "-grp", "g", "-sst", "https://svc", "-vln"},
       "gateway host (-hst) is required for none-Cloud Foundry deployments."},
      {{"-mod", "gw:server", "-aid", "a", "-zon", "z", "-grp", "g", "-sst", "https://svc", "-gpt", "0"},
       "Gateway Port(s) is required in gw:client fuse-mode."},
      {{"-cps", "10"}, "compression ration is out-of-range."},
      {{"-mod", "client", "-cps", "-3"}, "compression ration is out-of-range."},
      {{"-cps", "-2"}, "unknown agent mode"},
      {{"-mod", "watcher"}, "unknown agent mode"},
  };
  for (const Case& c : cases) {
    Agent agent;
    auto r = agent(c.args);
    std::string line = std::string(kExceptionBanner) + c.failure + "\n";
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_TRUE(r.out.ends_with(line)) << testing::PrintToString(c.args) << "\n" << r.out;
  }
}

TEST(Settings, CompressionAndDurationMustBeIntegersInTheFile) {
  Agent agent;
  agent.work.write("a.yml", "bn-config:\n  conf:\n    mod: client\n    cps: \"5\"\n");
  auto r = agent({"-cfg", "a.yml"});
  EXPECT_TRUE(r.out.ends_with(std::string(kExceptionBanner) + "incompatible flag (compression) type. want integer.\n"))
      << r.out;
  agent.work.write("b.yml",
                   "bn-config:\n  conf:\n    mod: client\n    grp: g\n    hst: ws://gw:1\n    aid: a\n    tid: t\n"
                   "    dur: \"60\"\n");
  auto d = agent({"-cfg", "b.yml"});
  EXPECT_TRUE(d.out.ends_with(std::string(kExceptionBanner) + "incompatible flag (duration) type. want integer.\n"))
      << d.out;
  // The level is logged once it is accepted.
  auto ok = agent({"-cps", "9"});
  EXPECT_NE(ok.out.find("[Agent websocket compression is being negotiated at level 9]"), std::string::npos) << ok.out;
}

TEST(Settings, PluginFileIsCheckedBeforeStartUpGoesOn) {
  Agent agent;
  auto none = agent({"-plg"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(none.out.ends_with(std::string(kExceptionBanner) + "open plugins.yml: No such file or directory\n"))
      << none.out;
  agent.work.write("plugins.yml", "bn-plugins:\n  x:\n    status: active\n    command: true\n");
  auto header = agent({"-plg"});
  EXPECT_TRUE(header.out.ends_with(std::string(kExceptionBanner) + "invalid plugin header.bn-plugin\n")) << header.out;
}

// The settings of a mode are parsed before anything of its start: a mode whose role this build
// lacks never reaches the service.
TEST(Settings, AModeWithoutItsRoleIsRefusedBeforeAnyServiceCall) {
  bn::test::StandIn svc("serviceCert: c.pem\nrecord: true\n", false, {{"c.pem", "PEM"}});
  struct Case {
    std::vector<std::string> args;
    std::string parsed;  // the line the parse ends with
  };
  const std::vector<Case> cases = {
      {{"-mod", "gw:client", "-zon", "z", "-grp", "g", "-aid", "a", "-tid", "t", "-sst", svc.url(), "-hst", "wss://me:1"},
       "[c.GatewayID: "},
      {{"-mod", "gw:server", "-zon", "z", "-grp", "g", "-aid", "a", "-vln", "-sst", svc.url(), "-hst", "wss://me:1"},
       "[Id:"},
  };
  for (const Case& c : cases) {
    Agent agent;
    auto r = agent(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_TRUE(r.out.ends_with(std::string(kExceptionBanner) + "unknown agent mode\n")) << r.out;
    EXPECT_NE(r.out.find(c.parsed), std::string::npos) << "the parse did not run\n" << r.out;
    EXPECT_EQ(r.out.find("instantiate usage.."), std::string::npos) << r.out;
  }
  EXPECT_EQ(nlohmann::json::parse(svc.get("/standin/requests")).size(), 0u) << svc.get("/standin/requests");
}

}  // namespace
