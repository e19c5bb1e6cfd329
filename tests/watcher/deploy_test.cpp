// What the watcher asks the engine for, and what it makes of the engine's answers, without an engine.
#include "watcher/deploy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "support/process.hpp"

#include "util/branding.hpp"
#include "watcher/engine.hpp"

namespace {

using bn::watcher::ContainerInfo;
using nlohmann::json;

// Looks for an exact entry. A key missing from the body reads as null, which iterates like an
// empty list and gives false.
bool has(const json& list, const std::string& v) {
  for (const json& e : list) {
    if (e == v) {
      return true;
    }
  }
  return false;
}

TEST(WatcherRequests, EachKindGetsItsPortsMountsEnvironmentAndLimits) {
  bn::watcher::WatcherConfig c;
  bn::watcher::SetNetworkPlan(c);
  c.networkId = "net-1";
  c.exeContDir = "/h/agent-inst";
  c.exeWatrDir = "/h/agent-watr";
  c.logDir = "/h/.bn";
  c.ExternalCfgFile = "/h/conf.yml";
  c.cpuPeriod = 100000;
  c.cpuQuota = 25000;
  c.cpuShared = 64;
  c.inMemory = 90000000;
  c.swapMemory = 100000000;
  c.extraEnv = {"BN_DIST_URL=http://d/"};
  struct Case {
    std::string ref;
    bool watcher, daemon;
    std::vector<std::string> ports;
    std::string exe;
  };
  // An instance publishes no port, the proxy watcher three and the daemon one. The proxy watcher
  // is the one kind that runs exeWatrDir; the daemon shares exeContDir with the instances.
  const Case cases[] = {
      {"x1", false, false, {}, "/h/agent-inst"},
      {"w0", true, false, {"57991", "57990", "57992"}, "/h/agent-watr"},
      {"w9", false, true, {"57993"}, "/h/agent-inst"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.ref);
    json s = bn::watcher::ContainerBody(c, "/run/e.sock", {"./agent", "-cfg", "./conf.yml"}, k.ref, k.watcher,
                                        k.daemon, R"({"x0":"101.101.16.2"})");
    EXPECT_EQ(s["Image"], "busybox");
    EXPECT_EQ(s["WorkingDir"], "/root");
    EXPECT_EQ(s["Hostname"], "BN_INSTANCE_INDEX-" + k.ref);
    EXPECT_EQ(s["Cmd"], json({"./agent", "-cfg", "./conf.yml"}));
    EXPECT_TRUE(has(s["Env"], "BN_INSTANCE_INDEX=" + k.ref));
    EXPECT_TRUE(has(s["Env"], "BN_DIST_URL=http://d/"));
    // Checks both ways: w0 must carry the address map word for word, while x1 and w9 must not have
    // it although it is passed in for them too.
    EXPECT_EQ(has(s["Env"], R"(WATHCER_ENV_LBIP={"x0":"101.101.16.2"})"), k.watcher);
    const json& h = s["HostConfig"];
    // JSON arrays compare in order, so the sequence of the binds is part of the expectation. For
    // w0 the second one reads /h/agent-watr:/root/agent.
    EXPECT_EQ(h["Binds"], json({"/run/e.sock:/var/run/docker.sock", k.exe + ":/root/agent", "/h/.bn:/root/.bn",
                                "/h/conf.yml:/root/conf.yml"}));
    EXPECT_EQ(h["RestartPolicy"]["Name"], "always");
    EXPECT_EQ(h["CpuQuota"], 25000);
    EXPECT_EQ(h["CpuShares"], 64);
    EXPECT_EQ(h["Memory"], 90000000);
    EXPECT_EQ(h["MemorySwap"], 100000000);
    // The count is needed because the loop below looks up expected ports and would not notice an
    // extra one. For x1 the loop does not run at all, and this line alone shows that nothing is
    // published.
    EXPECT_EQ(h["PortBindings"].size(), k.ports.size());
    for (const std::string& p : k.ports) {
      EXPECT_EQ(h["PortBindings"][p + "/tcp"][0]["HostPort"], p);
      EXPECT_EQ(h["PortBindings"][p + "/tcp"][0]["HostIp"], "0.0.0.0");
      EXPECT_TRUE(s["ExposedPorts"].contains(p + "/tcp"));
    }
    EXPECT_EQ(s["NetworkingConfig"]["EndpointsConfig"]["BN_Network"]["NetworkID"], "net-1");
  }
}

TEST(WatcherRequests, NetworkPlanIsFixed) {
  bn::watcher::WatcherConfig c;
  bn::watcher::SetNetworkPlan(c);
  json n = bn::watcher::NetworkBody(c);
  EXPECT_EQ(n["Name"], "BN_Network");
  EXPECT_EQ(n["Driver"], "bridge");
  EXPECT_EQ(n["CheckDuplicate"], true);
  EXPECT_EQ(n["Internal"], false);
  EXPECT_EQ(n["IPAM"]["Config"][0],
            json({{"Subnet", "101.101.14.0/16"}, {"IPRange", "101.101.16.10/25"}, {"Gateway", "101.101.16.254"}}));
}

// Only the watcher's own containers are ever removed, and never its daemon.
TEST(WatcherRequests, SelectionTakesOwnContainersButNotTheDaemon) {
  // Names carry the engine's leading slash. "/BNx" lacks the underscore after the brand and
  // "/myBNapp" has the brand in the middle, so both belong to strangers. "/BN__w9" is a daemon
  // whose devId is empty. One matching name among several is enough, and a container without names
  // is left alone.
  struct Case {
    std::vector<std::string> names;
    bool selected;
  } cases[] = {
      {{"/BN_dev_x0"}, true},
      {{"/BN_dev_w0"}, true},
      {{"/BN__w9"}, false},
      {{"/BN_dev_w9"}, false},
      {{"/myBNapp"}, false},
      {{"/BNx"}, false},
      {{"/other", "/BN_dev_x1"}, true},
      {{}, false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(bn::watcher::Selected(ContainerInfo{"id", k.names, "running"}), k.selected)
        << (k.names.empty() ? "" : k.names[0]);
  }
}

TEST(WatcherIPMap, MadeFromInstancesAndReadBack) {
  bn::watcher::ProcessLocker procs;
  procs.Put({"x0", "c0", "101.101.16.2", false, false});
  procs.Put({"x1", "c1", "101.101.16.3", false, false});
  // Three entries go in and two come out: the daemon must not show up among the addresses in the
  // map.
  procs.Put({"w9", "c9", "101.101.16.9", true, false});
  std::string m = bn::watcher::GetIPMap(procs);
  EXPECT_EQ(json::parse(m), json({{"x0", "101.101.16.2"}, {"x1", "101.101.16.3"}}));
  auto back = bn::watcher::ParseIPMap(m);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 2u);
  EXPECT_EQ(back->at("x1"), "101.101.16.3");

  // "null", "[]" and a quoted string are all valid JSON, so parsing alone is not enough: the text
  // must be an object, and its addresses must be strings.
  for (const char* bad : {"", "   ", "[]", R"({"x0":1})", "{", "null", R"("x0")"}) {
    EXPECT_FALSE(bn::watcher::ParseIPMap(bad)) << bad;
  }
  // An empty object is a valid map with no entries, which callers can tell apart from a failure.
  EXPECT_TRUE(bn::watcher::ParseIPMap("{}"));
}

TEST(EngineAnswers, ReadersTakeWhatTheyNeedAndRefuseTheRest) {
  // The stray 7 is skipped without failing the list, so three elements give two networks. The
  // number of containers is the number of keys in "Containers", here a and b.
  auto nets = bn::watcher::ParseNetworks(
      R"([{"Name":"bridge","Id":"b1"},{"Name":"BN_Network","Id":"n2","Containers":{"a":{},"b":{}}},7])");
  ASSERT_TRUE(nets);
  ASSERT_EQ(nets->size(), 2u);
  EXPECT_EQ((*nets)[1].Id, "n2");
  EXPECT_EQ((*nets)[1].containers, 2);

  // The number among the names is dropped while the container and its proper name are kept.
  auto cs = bn::watcher::ParseContainers(R"([{"Id":"c1","Names":["/BN_d_x0",3],"State":"running"}])");
  ASSERT_TRUE(cs);
  ASSERT_EQ(cs->size(), 1u);
  EXPECT_EQ((*cs)[0].Names, std::vector<std::string>{"/BN_d_x0"});

  auto st = bn::watcher::ParseInspect(
      R"({"Id":"c1","Name":"/BN_d_x0","RestartCount":1,"State":{"Running":true,"Pid":42},
          "NetworkSettings":{"Networks":{"BN_Network":{"IPAddress":"101.101.16.2"}}}})");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Running);
  EXPECT_EQ(st->Pid, 42);
  EXPECT_EQ(st->RestartCount, 1);
  EXPECT_EQ(st->Addresses.at("BN_Network"), "101.101.16.2");

  EXPECT_EQ(*bn::watcher::ParseCreated(R"({"Id":"abc","Warnings":[]})"), "abc");
  // The id has to be a string: {"Id":5} is refused and not converted to "5".
  for (const char* bad : {"", "{}", "[]", R"({"Id":5})", "not json"}) {
    EXPECT_FALSE(bn::watcher::ParseCreated(bad)) << bad;
  }
  // Here the outermost kind is wrong: both lists must be arrays, and the answer to an inspect must
  // be an object.
  EXPECT_FALSE(bn::watcher::ParseNetworks("{}"));
  EXPECT_FALSE(bn::watcher::ParseContainers("\"x\""));
  EXPECT_FALSE(bn::watcher::ParseInspect("[]"));

  // The engine's own message is preferred; a body without a readable one falls back to the status
  // code.
  EXPECT_EQ(bn::watcher::EngineFailure(409, R"({"message":"name in use"})"), "name in use");
  EXPECT_EQ(bn::watcher::EngineFailure(500, "oops"), "engine answered status 500");
  // A pull is reported as one JSON object per line, and the error may follow lines that report
  // progress, so looking at the first line is not enough. An empty result means that no line held
  // an error.
  EXPECT_EQ(bn::watcher::PullFailure("{\"status\":\"Pulling\"}\n{\"error\":\"no route\"}\n"), "no route");
  EXPECT_EQ(bn::watcher::PullFailure("{\"status\":\"Done\"}\n"), "");
}

TEST(EngineAnswers, SocketFromDockerHost) {
  EXPECT_EQ(*bn::watcher::EngineSocketPath(""), "/var/run/docker.sock");
  EXPECT_EQ(*bn::watcher::EngineSocketPath("unix:///run/x.sock"), "/run/x.sock");
  for (const char* bad : {"tcp://1.2.3.4:2375", "unix://", "/run/x.sock"}) {
    auto r = bn::watcher::EngineSocketPath(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().msg.find("DOCKER_HOST"), std::string::npos);
  }
}

}  // namespace

// The cell key reaches the containers as a file their agents read, never in their environment,
// which the engine shows to whoever inspects a container.
// The cell key reaches the containers as a file only its owner reads, the deployment root (public)
// as a file anyone reads: every agent in a container needs both.
TEST(WatcherRequests, TheCellKeyTravelsAsAFileReadableByItsOwnerOnly) {
  bn::test::TempDir home;
  std::filesystem::create_directories(home.path() + "/.bn");
  const std::string oldHome = bn::util::Branding().USER_MAIN;
  bn::util::Branding().USER_MAIN = home.path();
  const char* old = std::getenv("BN_CELL_KEY");
  // The value is copied at once because setenv may invalidate the pointer from getenv. From here
  // on the pointer serves only to tell whether the variable was set.
  const std::string oldKey = old ? old : "";
  const char* oldRoot = std::getenv("BN_ROOT_CA_FILE");
  const std::string oldRootFile = oldRoot ? oldRoot : "";
  const std::string hex = "00112233445566778899aabbccddeeff";
  ::setenv("BN_CELL_KEY", hex.c_str(), 1);
  const std::string pem = "-----BEGIN CERTIFICATE-----\nroot\n-----END CERTIFICATE-----\n";
  home.write("root.pem", pem);
  ::setenv("BN_ROOT_CA_FILE", home.file("root.pem").c_str(), 1);
  // This call has two effects: it writes both files below the host's .bn folder and returns
  // variables that name them by their path inside a container, where that folder is mounted at
  // /root/.bn.
  const std::vector<std::string> env = bn::watcher::PassedOnEnvironment();
  EXPECT_NE(std::find(env.begin(), env.end(), "BN_ROOT_CA_FILE=/root/.bn/root_ca.pem"), env.end());
  EXPECT_EQ(home.read(".bn/root_ca.pem"), pem);
  struct stat rootStat {};
  ASSERT_EQ(::stat(home.file(".bn/root_ca.pem").c_str(), &rootStat), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions to compare.
  EXPECT_EQ(rootStat.st_mode & 0777, 0644u);
  if (oldRoot) {
    ::setenv("BN_ROOT_CA_FILE", oldRootFile.c_str(), 1);
  } else {
    ::unsetenv("BN_ROOT_CA_FILE");
  }
  // Searching each entry for the key's text would find it under whatever variable name it was
  // passed.
  for (const std::string& e : env) {
    EXPECT_EQ(e.find(hex), std::string::npos) << e;
  }
  EXPECT_NE(std::find(env.begin(), env.end(), "BN_CELL_KEY_FILE=/root/.bn/cell_key"), env.end());
  const std::string file = home.path() + "/.bn/cell_key";
  EXPECT_EQ(home.read(".bn/cell_key"), hex);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  bn::util::Branding().USER_MAIN = oldHome;
  if (old) {
    ::setenv("BN_CELL_KEY", oldKey.c_str(), 1);
  } else {
    ::unsetenv("BN_CELL_KEY");
  }
}
