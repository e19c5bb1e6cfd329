// Deployments against the real container engine (started for these tests by a CTest fixture). Each
// test skips, saying why, when no engine answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "watcher/engine/engine_fixture.hpp"
#include "support/process.hpp"
#include "util/branding.hpp"
#include "watcher/deploy.hpp"
#include "watcher/engine.hpp"
#include "watcher/env.hpp"

namespace {

using bn::watcher::CmdInfo;
using bn::watcher::Deployer;
using bn::watcher::Engine;
using bn::watcher::WatcherConfig;
using nlohmann::json;

class EngineDeploy : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = bn::test::EngineOrSkip();
    // Skipping returns from SetUp with engine_ still empty, which is why TearDown has to test it
    // before cleaning up.
    if (!engine_) {
      GTEST_SKIP() << bn::test::EngineSkipReason();
    }
    bn::util::Branding().USER_MAIN = home_.path();
    std::filesystem::create_directories(bn::util::UserDir());
    // A stand-in for the agent that runs in busybox: the deployment is what is under test here.
    exe_ = home_.file("agent");
    // With exec, sleep takes the shell's place as the container's main process and keeps the
    // container running for the length of a test.
    home_.write("agent", "#!/bin/sh\nexec sleep 100000\n");
    ::chmod(exe_.c_str(), 0755);
    home_.write(".bn/agent", "#!/bin/sh\nexec sleep 100000\n");
    ::chmod((bn::util::UserDir() + "/agent").c_str(), 0755);
    home_.write("conf.yml", "bn-config:\n  conf:\n    mod: server\n");
  }
  void TearDown() override {
    if (engine_) {
      bn::test::RemoveTestContainers(*engine_);
    }
  }

  // The process id in devId gives names such as BN_t1234_x0, so two configurations made in one
  // test process share their container names. The replacement test depends on that.
  void configure(WatcherConfig& c, int instances) {
    bn::watcher::SetNetworkPlan(c);
    c.devId = "t" + std::to_string(::getpid());
    c.exeContDir = exe_;
    c.exeWatrDir = exe_;
    c.logDir = bn::util::UserDir();
    c.ExternalCfgFile = home_.file("conf.yml");
    c.NumInst = instances;
    c.inMemory = 48000000;
    c.swapMemory = 64000000;
    c.cpuQuota = 40000;
  }

  bn::test::TempDir home_;
  std::string exe_;
  std::optional<Engine> engine_;
};

// Returns the engine's full answer, since the tests look at fields such as mounts and limits. A
// failed call is recorded and gives null, so the caller has no error value to unwrap.
json inspect(Engine& e, const std::string& id) {
  auto s = e.InspectContainer(id);
  EXPECT_TRUE(s) << (s ? "" : s.error().msg);
  return s ? s->raw : json();
}

// Maps names, leading slash included, to container ids; a container with several names is entered
// once under each.
std::map<std::string, std::string> byName(Engine& e) {
  std::map<std::string, std::string> out;
  auto list = e.Containers();
  EXPECT_TRUE(list);
  for (const auto& c : *list) {
    for (const std::string& n : c.Names) {
      out[n] = c.Id;
    }
  }
  return out;
}

TEST_F(EngineDeploy, InstancesAndProxyWatcherWithAddressesLimitsAndMounts) {
  WatcherConfig c;
  configure(c, 3);
  Deployer d(*engine_, c);
  // The callback is the secret refresh, whose failure would stop the deployment; here it succeeds
  // at once.
  ASSERT_TRUE(d.DeployWatcher([] { return bn::ok(); }));

  // The deployer works on c itself and records what it started there, so c has to outlive it.
  auto procs = c.procList.Snapshot();
  ASSERT_EQ(procs.size(), 4u);
  json lbip;
  std::set<std::string> addresses;
  for (const char* ref : {"x0", "x1", "x2", "w0"}) {
    SCOPED_TRACE(ref);
    ASSERT_TRUE(procs.count(ref));
    const CmdInfo& info = procs[ref];
    json s = inspect(*engine_, info.ContainerID);
    EXPECT_EQ(s["Name"], "/" + bn::watcher::ContainerName(c.devId, ref));
    EXPECT_TRUE(s["State"]["Running"].get<bool>());
    EXPECT_EQ(s["NetworkSettings"]["Networks"]["BN_Network"]["IPAddress"], info.ContainerIP);
    // Inside the fixed range 101.101.16.0/25.
    EXPECT_EQ(info.ContainerIP.rfind("101.101.16.", 0), 0u) << info.ContainerIP;
    EXPECT_LT(std::stoi(info.ContainerIP.substr(11)), 128);
    addresses.insert(info.ContainerIP);
    const json& h = s["HostConfig"];
    EXPECT_EQ(h["Memory"], 48000000);
    EXPECT_EQ(h["MemorySwap"], 64000000);
    EXPECT_EQ(h["CpuQuota"], 40000);
    // configure() assigns no cpuPeriod, so this is the value that applies when a test asks for
    // none.
    EXPECT_EQ(h["CpuPeriod"], 100000);
    EXPECT_EQ(h["RestartPolicy"]["Name"], "always");
    EXPECT_EQ(s["Config"]["WorkingDir"], "/root");
    std::set<std::string> mounts;
    for (const json& m : s["Mounts"]) {
      mounts.insert(m["Source"].get<std::string>() + ":" + m["Destination"].get<std::string>());
    }
    EXPECT_TRUE(mounts.count(exe_ + ":/root/agent"));
    EXPECT_TRUE(mounts.count(bn::util::UserDir() + ":/root/.bn"));
    EXPECT_TRUE(mounts.count(home_.file("conf.yml") + ":/root/conf.yml"));
    EXPECT_TRUE(mounts.count(engine_->SocketPath() + ":/var/run/docker.sock"));
    for (const json& e : s["Config"]["Env"]) {
      const std::string v = e.get<std::string>();
      // The spelling is that of the variable the deployment writes and has to match it. The name
      // with its equals sign is 17 characters, and what follows is the JSON map.
      if (v.rfind("WATHCER_ENV_LBIP=", 0) == 0) {
        lbip = json::parse(v.substr(17));
      }
    }
    if (std::string(ref) == "w0") {
      EXPECT_EQ(s["Config"]["Cmd"], json({"./agent", "-cfg", "./conf.yml", "-pxy", "-wtr"}));
      EXPECT_EQ(h["PortBindings"]["57991/tcp"][0]["HostPort"], "57991");
    } else {
      EXPECT_EQ(s["Config"]["Cmd"], json({"./agent", "-cfg", "./conf.yml"}));
      // Both forms mean that nothing is published, whichever of them the engine answers with.
      EXPECT_TRUE(h["PortBindings"].is_null() || h["PortBindings"].empty());
    }
  }
  // A set drops duplicates, so four entries prove that no two containers share an address.
  EXPECT_EQ(addresses.size(), 4u);
  // The map is checked after the loop, when it has been picked up from a container's environment.
  // Had none carried the variable, lbip would still be null and differ.
  EXPECT_EQ(lbip, json({{"x0", procs["x0"].ContainerIP},
                        {"x1", procs["x1"].ContainerIP},
                        {"x2", procs["x2"].ContainerIP}}));
  EXPECT_EQ(bn::watcher::GetEnv().WatcherId, procs["w0"].ContainerID);
}

TEST_F(EngineDeploy, SecondDeploymentReplacesTheFirstAndSparesDaemonAndStrangers) {
  WatcherConfig c;
  configure(c, 2);
  Deployer d(*engine_, c);
  // The daemon runs the executable of the per-user folder.
  auto w9 = d.InitDaemonContainer();
  ASSERT_TRUE(w9) << w9.error().msg;
  EXPECT_EQ(bn::watcher::GetEnv().DaemonId, w9->ContainerID);
  // Someone else's container whose name merely contains the brand.
  const std::string stranger = "myBNapp" + std::to_string(::getpid());
  auto foreign = engine_->CreateContainer(stranger, json{{"Image", "busybox"}, {"Cmd", {"sleep", "100000"}}});
  ASSERT_TRUE(foreign) << foreign.error().msg;

  ASSERT_TRUE(d.DeployWatcher([] { return bn::ok(); }));
  // The ids are saved now because the second deployment reuses the names; the ids alone tell the
  // two generations apart.
  auto first = c.procList.Snapshot();
  WatcherConfig c2;
  configure(c2, 2);
  Deployer d2(*engine_, c2);
  ASSERT_TRUE(d2.DeployWatcher([] { return bn::ok(); }));
  auto second = c2.procList.Snapshot();

  const auto now = byName(*engine_);
  // A missing name yields "(none)", so the comparison fails with a readable text where at() would
  // throw.
  auto idOf = [&now](const std::string& name) { return now.count(name) ? now.at(name) : "(none)"; };
  EXPECT_EQ(idOf("/" + stranger), *foreign);
  EXPECT_EQ(idOf("/" + bn::watcher::ContainerName(c.devId, "w9")), w9->ContainerID);
  for (const char* ref : {"x0", "x1", "w0"}) {
    SCOPED_TRACE(ref);
    const std::string name = "/" + bn::watcher::ContainerName(c.devId, ref);
    EXPECT_EQ(idOf(name), second[ref].ContainerID);
    EXPECT_NE(first[ref].ContainerID, second[ref].ContainerID);
  }
  // Own containers: the second deployment and the daemon, nothing of the first.
  int own = 0;
  for (const auto& [name, id] : now) {
    // The comparison adds 1 for a name at whose very start the prefix stands, and 0 otherwise.
    own += name.rfind("/BN_", 0) == 0;
  }
  // Two instances, the proxy watcher and the daemon: x0, x1, w0 and w9.
  EXPECT_EQ(own, 4);

  // A refused secret refresh touches nothing.
  WatcherConfig c3;
  configure(c3, 1);
  Deployer d3(*engine_, c3);
  auto refused = d3.DeployWatcher([] { return bn::Result<>(bn::err("root secret not renewed")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().msg, "root secret not renewed");
  // Names and ids are compared together, so a container removed and created again under its old
  // name would be noticed by its new id.
  EXPECT_EQ(byName(*engine_), now);

  // TearDown goes by the "/BN_" prefix and would leave this container behind, so the test removes
  // it itself.
  ASSERT_TRUE(engine_->RemoveContainer(*foreign));
}

TEST_F(EngineDeploy, CleanUpLeavesNoContainerOrNetworkOfTheWatcher) {
  WatcherConfig c;
  configure(c, 1);
  Deployer d(*engine_, c);
  ASSERT_TRUE(d.DeployWatcher([] { return bn::ok(); }));
  ASSERT_TRUE(d.KillProc());
  for (const auto& [name, id] : byName(*engine_)) {
    // Only names with this process's devId are looked at; the network has no such part in its name
    // and is checked by its full name.
    EXPECT_NE(name.rfind("/BN_" + c.devId, 0), 0u) << name;
  }
  auto nets = engine_->Networks();
  ASSERT_TRUE(nets);
  for (const auto& n : *nets) {
    EXPECT_NE(n.Name, "BN_Network");
  }
}

}  // namespace
