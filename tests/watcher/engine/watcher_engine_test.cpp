// The agent's container form at work in the real engine: the daemon with its scheduler, the restart
// of a killed instance, and the proxy watcher in front of three instances.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "crypto/cert.hpp"
#include "gateway.grpc.pb.h"
#include "net/http_client.hpp"
#include "support/pki.hpp"
#include "support/process.hpp"
#include "support/standin.hpp"
#include "util/branding.hpp"
#include "watcher/deploy.hpp"
#include "watcher/engine.hpp"
#include "watcher/engine/engine_fixture.hpp"
#include "watcher/upgrade.hpp"
#include "watcher/watcher.hpp"

namespace {

using bn::watcher::Deployer;
using bn::watcher::Engine;
using bn::watcher::WatcherConfig;
using namespace std::chrono_literals;

// Polls until pred holds or the limit passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 60s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) {
      return true;
    }
    std::this_thread::sleep_for(200ms);
  }
  // A last try after the limit, so that a condition which came true during the final sleep still
  // counts.
  return pred();
}

// Gives each test a temporary home whose per-user folder is shared with the containers, and
// removes the watcher's containers and network afterwards.
class EngineWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = bn::test::EngineOrSkip();
    if (!engine_) {
      GTEST_SKIP() << bn::test::EngineSkipReason();
    }
    oldHome_ = bn::util::Branding().USER_MAIN;
    bn::util::Branding().USER_MAIN = home_.path();
    std::filesystem::create_directories(bn::util::UserDir());
    // The export has to precede configure(), which collects the variables to pass on from this
    // process's environment.
    deployment_.exportEnv();
  }
  void TearDown() override {
    if (engine_) {
      bn::test::RemoveTestContainers(*engine_);
    }
    bn::util::Branding().USER_MAIN = oldHome_;
  }

  void script(const std::string& name, const std::string& body) {
    home_.write(name, "#!/bin/sh\n" + body);
    ::chmod(home_.file(name).c_str(), 0755);
  }

  // The instances run whatever script a test supplies, while the proxy watcher runs the real
  // single-file agent. That keeps the instances simple and puts the watcher's behaviour under
  // test.
  void configure(WatcherConfig& c, int instances, const std::string& instanceExe) {
    bn::watcher::SetNetworkPlan(c);
    c.devId = "t" + std::to_string(::getpid());
    c.exeContDir = instanceExe;
    c.exeWatrDir = BN_AGENT_SINGLE;
    c.logDir = bn::util::UserDir();
    c.ExternalCfgFile = home_.file("conf.yml");
    c.NumInst = instances;
    c.extraEnv = bn::watcher::PassedOnEnvironment();
  }

  // The container's console, and the log files of the per-user folder it shares with the host
  // (where debug lines go).
  std::string logsOf(const std::string& id) {
    // If the console cannot be read, the log files still count. They come from a folder that all
    // containers share, so a line found in the result does not prove which container wrote it.
    auto l = engine_->Logs(id);
    std::string out = l ? *l : "";
    for (const auto& f : std::filesystem::directory_iterator(bn::util::UserDir())) {
      // The folder also holds the agent executable and the cell key, which do not belong in the
      // text.
      if (f.path().extension() == ".log") {
        out += bn::test::readFile(f.path().string());
      }
    }
    return out;
  }

  bn::test::TestDeployment deployment_;
  bn::test::TempDir home_;
  std::string oldHome_;
  std::optional<Engine> engine_;
};

TEST_F(EngineWatcher, KilledInstanceIsRestartedAndTheDaemonSchedulesItsChecks) {
  // With exec, sleep is the container's main process, whose death ends the container.
  script("inst", "exec sleep 100000\n");
  home_.write("conf.yml", "bn-config:\n  conf:\n    mod: server\n");
  WatcherConfig c;
  configure(c, 1, home_.file("inst"));
  Deployer d(*engine_, c);
  ASSERT_TRUE(d.DeployWatcher([] { return bn::ok(); }));
  const std::string x0 = c.procList.Snapshot().at("x0").ContainerID;

  // The engine restarts an instance whose main process died.
  auto before = engine_->InspectContainer(x0);
  // The test on Pid guards the next line: kill with 0 would signal the test's own process group
  // instead of the container.
  ASSERT_TRUE(before && before->Pid > 0);
  // The signal is sent from the host, past the engine, which therefore sees a process that died
  // and not a requested stop; after a requested one the restart policy would not apply.
  ASSERT_EQ(::kill(static_cast<pid_t>(before->Pid), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] {
    auto s = engine_->InspectContainer(x0);
    // The new Pid rules out a state read before the engine noticed the death, and a count of 1
    // shows that a single restart was enough.
    return s && s->RestartCount == 1 && s->Running && s->Pid != before->Pid;
  }));

  // The daemon: its executable is the single-file agent, copied into the per-user folder, and it
  // checks on the schedule shortened for the test.
  ::setenv("BN_WATCHER_HEALTH_PERIOD_MS", "1000", 1);
  ::setenv("BN_WATCHER_CHECK_PERIOD_MS", "1500", 1);
  // Without an executable to run nothing is created, and the cell key is not written out either.
  std::filesystem::remove(bn::util::UserDir() + "/cell_key");
  EXPECT_FALSE(bn::watcher::InitDaemonContainer({true, ""}));
  EXPECT_FALSE(std::filesystem::exists(bn::util::UserDir() + "/cell_key"));
  // Now the executable exists but the first setting is false. That must be refused too, before the
  // agent is copied into the per-user folder.
  bn::watcher::DaemonSettings off{false, BN_AGENT_SINGLE};
  EXPECT_FALSE(bn::watcher::InitDaemonContainer(off));
  EXPECT_FALSE(std::filesystem::exists(bn::util::UserDir() + "/agent"));
  // The shortened periods have to be in this process's environment during this call to reach the
  // daemon. They are removed right after it, so that later deployments do not pick them up.
  auto w9 = bn::watcher::InitDaemonContainer({true, BN_AGENT_SINGLE});
  ::unsetenv("BN_WATCHER_HEALTH_PERIOD_MS");
  ::unsetenv("BN_WATCHER_CHECK_PERIOD_MS");
  ASSERT_TRUE(w9) << w9.error().msg;
  EXPECT_EQ(bn::test::readFile(bn::util::UserDir() + "/agent"), bn::test::readFile(BN_AGENT_SINGLE));
  const std::vector<std::string> lines = {"scheduling watcher ops..", "daemon begins healthcheck ops at",
                                          "the agent container is being monitored:", "monitor procedure finalised.",
                                          "watcher scheduler check at"};
  EXPECT_TRUE(eventually([&] {
    // The logs are read afresh on each try, and all the lines have to be present in the same
    // reading, in whatever order.
    const std::string log = logsOf(*w9);
    for (const std::string& l : lines) {
      if (log.find(l) == std::string::npos) {
        return false;
      }
    }
    return true;
  })) << logsOf(*w9);
  // The gateway-list service answers on the daemon's address.
  auto daemon = engine_->InspectContainer(*w9);
  ASSERT_TRUE(daemon);
  // The cell key reached it as a file of the shared per-user folder, not in its environment,
  // which the engine shows to whoever inspects the container.
  bool keyFile = false;
  // The loop covers the whole environment: no entry may hold the key itself, and one has to name
  // its file.
  for (const auto& e : daemon->raw["Config"]["Env"]) {
    const std::string v = e.get<std::string>();
    EXPECT_NE(v.rfind("BN_CELL_KEY=", 0), 0u) << v;
    keyFile = keyFile || v == "BN_CELL_KEY_FILE=/root/.bn/cell_key";
  }
  EXPECT_TRUE(keyFile);
  auto channel = grpc::CreateChannel(daemon->Addresses.at("BN_Network") + ":57993", grpc::InsecureChannelCredentials());
  auto stub = main::Gateway::NewStub(channel);
  main::BadGatewayList bad;
  bad.add_list("gw-1");
  bad.add_list("gw-2");
  main::GoodGatewayList good;
  grpc::Status st;
  EXPECT_TRUE(eventually([&] {
    // A client context serves a single call, so each try makes its own, and with it a new deadline
    // of two seconds. Without a deadline, one stuck call could outlast the limit of the polling.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 2s);
    good.Clear();
    st = stub->GetList(&ctx, bad, &good);
    return st.ok();
  })) << st.error_message();
  // Two names go in and one entry comes back, with an id that was not among them: the answer does
  // not mirror the request.
  ASSERT_EQ(good.list_size(), 1);
  EXPECT_EQ(good.list(0).gtw_id(), "who cares");
  EXPECT_TRUE(good.list(0).active());
  EXPECT_EQ(good.list(0).zone(), "");
  EXPECT_EQ(good.list(0).time_created(), 0);
  EXPECT_TRUE(eventually([&] { return logsOf(*w9).find("Received:") != std::string::npos; })) << logsOf(*w9);

  // Upgrades: a forged archive is removed and restarts nothing; a checked one replaces the
  // executable and the daemon restarts on it.
  bn::test::TempDir src;
  // The appended text gives this build a digest of its own and a marker to look for after the
  // upgrade.
  src.write("agent-bin", bn::test::readFile(BN_AGENT_SINGLE) + "\n# v2\n");
  ASSERT_EQ(bn::test::run({"tar", "czf", src.file("good.tgz"), "-C", src.path(), "agent-bin"}).status, 0);
  // The same source file is overwritten, so the good archive has to be packed before this line.
  // Both archives then hold an entry of the same name and differ in content alone.
  src.write("agent-bin", "#!/bin/sh\nexit 3\n");
  ASSERT_EQ(bn::test::run({"tar", "czf", src.file("forged.tgz"), "-C", src.path(), "agent-bin"}).status, 0);
  bn::test::StandIn dist("serviceCert: c.pem\nanswers:\n"
                         "  - {path: /good/agent_linux_sys.tar.gz, file: good.tgz}\n"
                         "  - {path: /forged/agent_linux_sys.tar.gz, file: forged.tgz}\n",
                         false, {{"c.pem", "PEM"}, {"good.tgz", src.read("good.tgz")}, {"forged.tgz", src.read("forged.tgz")}});
  auto digest = bn::watcher::FileSha256(src.file("good.tgz"));
  ASSERT_TRUE(digest);
  bn::watcher::UpgradeSettings up;
  // Both archives are served under this one file name, so the forged one is refused for its digest
  // and not for being unlisted.
  up.digests = {{"agent_linux_sys.tar.gz", *digest}};
  // The start time changes whenever the container starts, so an equal value shows that the daemon
  // kept running and a different one that it was restarted.
  auto startedAt = [&] { return engine_->InspectContainer(*w9)->raw["State"]["StartedAt"].get<std::string>(); };
  const std::string firstStart = startedAt();
  up.distUrl = dist.url() + "/forged";
  ASSERT_FALSE(bn::watcher::ArtUpdateOps(up));
  // The refused archive must not have reached the executable, which is still byte for byte the one
  // copied in at the start.
  EXPECT_EQ(bn::test::readFile(bn::util::UserDir() + "/agent"), bn::test::readFile(BN_AGENT_SINGLE));
  EXPECT_FALSE(std::filesystem::exists(bn::util::UserDir() + "/agent_linux_sys.tar.gz"));
  EXPECT_EQ(startedAt(), firstStart);
  up.distUrl = dist.url() + "/good";
  auto upgraded = bn::watcher::ArtUpdateOps(up);
  ASSERT_TRUE(upgraded) << upgraded.error().msg;
  EXPECT_NE(bn::test::readFile(bn::util::UserDir() + "/agent").find("# v2"), std::string::npos);
  EXPECT_NE(startedAt(), firstStart);
  // The upgrade call may return while the container is still coming up, so its state is polled and
  // not read once.
  EXPECT_TRUE(eventually([&] {
    auto s = engine_->InspectContainer(*w9);
    return s && s->Running;
  }));

  const std::string log = logsOf(*w9);
  EXPECT_NE(log.find("watcher grpc will listen on :57993"), std::string::npos) << log;
  EXPECT_NE(log.find("/BN_" + c.devId + "_x0"), std::string::npos) << log;
  EXPECT_EQ(log.find("_w9]"), std::string::npos) << "the daemon monitors itself: " << log;
}

TEST_F(EngineWatcher, ProxyWatcherRoutesByHeaderBalancesAndForwardsTcp) {
  // Instances that say who they are over HTTP and echo over TCP.
  script("inst",
         "mkdir -p /www && echo \"$BN_INSTANCE_INDEX\" > /www/index.html\n"
         "busybox httpd -p 57991 -h /www\n"
         "exec busybox nc -ll -p 57990 -e /bin/cat\n");
  home_.write("conf.yml",
              "bn-config:\n  conf:\n    mod: client\n  watcher:\n    httpPort: \":57991\"\n"
              "    tcpPort: \":57990\"\n    instance: 3\n    devId: proxy-test\n");
  ASSERT_TRUE(bn::crypto::Cert::setClientSecretInRootFolder("watcher pass"));
  WatcherConfig c;
  configure(c, 3, home_.file("inst"));
  Deployer d(*engine_, c);
  ASSERT_TRUE(d.DeployWatcher([] { return bn::ok(); }));
  const auto procs = c.procList.Snapshot();
  ASSERT_EQ(procs.size(), 4u);
  // The requests go straight to the container's address on the bridge network, not through the
  // ports published on the host.
  const std::string w0 = procs.at("w0").ContainerIP;

  // Fetches the page through the proxy and returns the name of the instance that answered, or an
  // empty string for a failed request or a status other than 200. An empty argument leaves the
  // header out, so the proxy chooses.
  auto get = [&](const std::string& instance) -> std::string {
    bn::net::HttpRequest req;
    req.url = "http://" + w0 + ":57991/index.html";
    if (!instance.empty()) {
      req.headers.emplace_back("X-BN-APP-INSTANCE", instance);
    }
    auto a = bn::net::SendHttp(req);
    if (!a || a->status != 200) {
      return "";
    }
    std::string body = a->body;
    // echo ended the page with a newline; "x1\n" has to become "x1" to be compared with a name.
    while (!body.empty() && body.back() == '\n') {
      body.pop_back();
    }
    return body;
  };
  // Started containers are not yet listening ones, so the first page that comes through marks the
  // point from which failures count.
  ASSERT_TRUE(eventually([&] { return !get("").empty(); })) << logsOf(procs.at("w0").ContainerID);

  for (int i = 0; i < 3; ++i) {
    // The part after the colon picks the instance. Repeating the request tells routing from
    // balancing, which could hit x1 once by chance.
    EXPECT_EQ(get("webui:x1"), "x1");
  }
  std::map<std::string, int> spread;
  for (int i = 0; i < 30; ++i) {
    ++spread[get("")];
  }
  // A failed request would be counted under the empty string and make a fourth key, so this also
  // shows that all thirty were answered.
  EXPECT_EQ(spread.size(), 3u);
  for (const char* ref : {"x0", "x1", "x2"}) {
    // Thirty requests over three instances make ten each on average. A floor of 8 allows some
    // unevenness: 8, 8 and 14 would pass, 7 would not.
    EXPECT_GE(spread[ref], 8) << ref;
  }
  // Instance names have two characters and a failure gives none, so the size tells whether
  // somebody answered.
  EXPECT_GE(get("x9").size(), 2u);  // an unknown instance is balanced

  // A client-type deployment forwards TCP to an instance.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address(w0), 57990}, ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string ping = "echo through the forwarder\n";
  boost::asio::write(s, boost::asio::buffer(ping));
  // The buffer is sized to the message because read returns once it is full. The echo leaves the
  // connection open, so waiting for its end would hang; an early close sets ec instead.
  std::string back(ping.size(), '\0');
  boost::asio::read(s, boost::asio::buffer(back), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(back, ping);
}

}  // namespace
