// Faults of the environment a running agent must ride out, with real processes on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/agent.hpp"
#include "support/standin.hpp"
#include "support/tunnel.hpp"

namespace {

using namespace bn::test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

// User plus system CPU time the process has used.
std::chrono::duration<double> cpuTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) {
      utime = std::stol(field);
    } else if (i == 15) {
      stime = std::stol(field);
    }
  }
  return std::chrono::duration<double>(double(utime + stime) / double(::sysconf(_SC_CLK_TCK)));
}

size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
  return ec ? 0 : size_t(std::distance(it, std::filesystem::directory_iterator()));
}

// Descriptors the gateway may hold: start-up needs about half; the rest fills with connections.
constexpr int kDescriptors = 96;

// A gateway out of descriptors: one line says so, it waits without spinning, stays up and serves
// again once connections close.
TEST(Fault, GatewayOutOfDescriptorsWaitsQuietlyAndServesAgain) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // The undefined-behaviour checker that comes with it proves an object readable through a pipe
  // of its own, which a process out of descriptors cannot open: it then reports every error
  // category as an object of the wrong type and ends the gateway.
  GTEST_SKIP() << "the sanitizer checks of this build need descriptors of their own";
#endif
#endif
  TestDeployment deployment;
  TempDir work, home;
  StandIn service("serviceCert: service.pem\nserviceKey: service.key\ntokens:\n  - {token: gw-token}\n", false,
                  serviceIdentity(deployment), deployment.env());
  std::string port = std::to_string(freePort());
  ProcOptions o;
  o.cwd = work.path();
  o.env = deployment.env();
  o.env["HOME"] = home.path();
  o.unset = {"CF_INSTANCE_INDEX", "BN_INSTANCE_INDEX", "VCAP_APPLICATION", "HTTP_PROXY", "http_proxy"};
  std::string limit = std::to_string(kDescriptors);
  const std::string shortage = "cannot accept connections on 127.0.0.1:" + port + ": Too many open files";
  Child gw(
      {"prlimit", "--nofile=" + limit + ":" + limit, "--", BN_AGENT_BIN, "-mod", "gateway", "-zon", "z1", "-sst",
       service.url(), "-gpt", "127.0.0.1:" + port, "-hst", "ws://127.0.0.1:" + port + "/agent", "-tkn", "gw-token"},
      o);
  ASSERT_TRUE(gw.waitForOutput("gateway is listening")) << gw.out() << gw.err();

  asio::io_context io;
  std::vector<tcp::socket> held;
  tcp::endpoint gateway(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port)));
  for (int i = 0; i < kDescriptors + 8; ++i) {
    held.emplace_back(io).connect(gateway);  // the kernel completes them; the gateway accepts what it can
  }
  ASSERT_TRUE(eventually([&] { return openDescriptors(gw.pid()) >= size_t(kDescriptors); })) << gw.out();

  auto before = cpuTime(gw.pid());
  std::this_thread::sleep_for(1500ms);
  auto used = cpuTime(gw.pid()) - before;
  EXPECT_LT(used.count(), 0.5) << "the accept loop spins while starved";
  EXPECT_EQ(occurrences(gw.out(), shortage), 1u) << gw.out();
  ASSERT_TRUE(gw.running()) << gw.out() << gw.err();

  held.clear();
  EXPECT_TRUE(eventually([&] { return httpGet("http://127.0.0.1:" + port + "/health").status != 0; }, 10s)) << gw.out();
  EXPECT_TRUE(gw.waitForOutput("accepting connections on 127.0.0.1:" + port + " again")) << gw.out();
  EXPECT_EQ(occurrences(gw.out(), shortage), 1u) << gw.out();
  gw.stop(SIGINT);
}

// What one `netprobe streams` run reports.
struct Streams {
  int open = -1, intact = -1, broken = -1, stalled = -1, corrupt = -1;
};

Streams streamsOf(const std::string& out) {
  Streams s;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(streams open: (\d+) of)"))) {
    s.open = std::stoi(m[1]);
  }
  if (std::regex_search(out, m, std::regex(R"(streams \d+: (\d+) intact, (\d+) broken, (\d+) stalled, (\d+) corrupt)"))) {
    s.intact = std::stoi(m[1]);
    s.broken = std::stoi(m[2]);
    s.stalled = std::stoi(m[3]);
    s.corrupt = std::stoi(m[4]);
  }
  return s;
}

const std::string kPiping = "Beginning two-way piping";
constexpr int kStreamsPerClient = 10;

// Every pool of every role is empty once the sessions ended.
void expectNothingBehind(const std::vector<RoleProc*>& roles) {
  for (RoleProc* r : roles) {
    std::string left;
    EXPECT_TRUE(eventually([&] { return (left = TunnelRig::leftovers(*r)).empty(); }, 10s))
        << "the " << r->name() << " still holds:\n"
        << left;
  }
}

// A gateway with two servers of one agent (two instances) and two clients: every client reaches both
// servers, so that killing one process leaves paths through the others.
class Paths : public testing::Test {
 protected:
  void SetUp() override {
    gw_ = &rig_.startGateway();
    sa_ = &rig_.startServer(*gw_, "s1", "x0");
    sb_ = &rig_.startServer(*gw_, "s1", "x1");
    c1_ = &rig_.startClient(*gw_, "c1", "s1");
    c2_ = &rig_.startClient(*gw_, "c2", "s1");
    ASSERT_TRUE(rig_.awaitSuperConns(*gw_, 2)) << gw_->health().dump();
  }

  // Streams through the client for the given seconds once every one is open; opened() waits for that.
  static std::unique_ptr<Child> streams(const RoleProc& client, double seconds) {
    return std::make_unique<Child>(std::vector<std::string>{binPath("netprobe"), "streams", client.address(),
                                                            std::to_string(kStreamsPerClient),
                                                            std::to_string(seconds)});
  }
  static void opened(const Child& c) {
    EXPECT_TRUE(c.waitForOutput("streams open: " + std::to_string(kStreamsPerClient) + " of")) << c.out();
  }

  static Streams finish(Child& c) {
    EXPECT_TRUE(eventually([&] { return !c.running(); }, 60s)) << c.out();
    return streamsOf(c.out());
  }

  TunnelRig rig_;
  RoleProc *gw_ = nullptr, *sa_ = nullptr, *sb_ = nullptr, *c1_ = nullptr, *c2_ = nullptr;
};

class KillOne : public Paths, public testing::WithParamInterface<const char*> {};

// kill -9 of a client, a server or a gateway while 20 sessions move data: the sessions on the other
// paths deliver every byte, the others end (none hangs), no process keeps an entry of them, and the
// killed process, started again, carries sessions again.
TEST_P(KillOne, OtherPathsDeliverEveryByteAndNothingStaysBehind) {
  const std::string victim = GetParam();
  std::vector<RoleProc*> survivors = {gw_, sa_, sb_, c1_, c2_};
  RoleProc* other = c2_;  // the client whose sessions must all survive (not for a server)
  RoleProc* killed = victim == "client" ? c1_ : victim == "server" ? sa_ : gw_;
  if (victim == "gateway") {
    // the surviving path needs a gateway of its own, with its own server
    RoleProc& gw2 = rig_.startGateway("x1");
    RoleProc& sc = rig_.startServer(gw2, "s1", "x2");
    other = &rig_.startClient(gw2, "c3", "s1");
    ASSERT_TRUE(rig_.awaitSuperConns(gw2, 1)) << gw2.health().dump();
    survivors.insert(survivors.end(), {&gw2, &sc, other});
  }
  survivors.erase(std::find(survivors.begin(), survivors.end(), killed));
  ASSERT_TRUE(rig_.roundTrip(*c1_));
  ASSERT_TRUE(rig_.roundTrip(*other));
  const size_t pipedBefore = occurrences((*sa_)->out(), kPiping);

  auto first = streams(*c1_, 5), second = streams(*other, 5);
  opened(*first);
  opened(*second);
  const size_t onA = occurrences((*sa_)->out(), kPiping) - pipedBefore;
  (*killed)->stop(SIGKILL);
  const Streams a = finish(*first), b = finish(*second);

  for (const Streams& s : {a, b}) {
    EXPECT_EQ(s.open, kStreamsPerClient);
    EXPECT_EQ(s.corrupt, 0) << first->out() << second->out();
    EXPECT_EQ(s.stalled, 0) << "a session of a dead path was left open\n" << first->out() << second->out();
  }
  if (victim == "server") {
    // The sessions the killed server carried end; those of the other server go on, in both clients.
    ASSERT_GT(onA, 0u);
    ASSERT_LT(onA, size_t(2 * kStreamsPerClient));
    EXPECT_EQ(size_t(a.broken + b.broken), onA) << first->out() << second->out();
    EXPECT_EQ(size_t(a.intact + b.intact), 2 * kStreamsPerClient - onA);
  } else {
    EXPECT_EQ(a.broken, kStreamsPerClient) << first->out();
    EXPECT_EQ(b.intact, kStreamsPerClient) << second->out();
  }
  expectNothingBehind(survivors);
  if (victim == "server") {
    EXPECT_TRUE(rig_.awaitSuperConns(*gw_, 1)) << gw_->health().dump();
  }

  // Started again, it carries sessions again.
  const size_t requestsAtRestart = nlohmann::json::parse(rig_.service->get("/standin/requests")).size();
  if (victim == "gateway") {
    // Its servers connect again once the service has left it out of a list and lists it again.
    ASSERT_TRUE(eventually(
        [&] {
          auto all = nlohmann::json::parse(rig_.service->get("/standin/requests"));
          for (size_t i = requestsAtRestart; i < all.size(); ++i) {
            if (all[i]["target"] == "/api/gateways") {
              auto list = nlohmann::json::parse(all[i]["body"].get<std::string>())["glist"];
              if (!list.is_object() || list.empty()) {
                return true;  // a server of the killed gateway forgot it
              }
            }
          }
          return false;
        },
        20s));
  }
  killed->restart();
  ASSERT_TRUE(rig_.awaitSuperConns(*gw_, 2)) << gw_->health().dump();
  const size_t pipedAfter = occurrences((*sa_)->out(), kPiping);
  ASSERT_TRUE(eventually([&] { return rig_.roundTrip(*c1_); }, 10s));
  auto again = streams(*c1_, 1);
  opened(*again);
  const Streams s = finish(*again);
  EXPECT_EQ(s.intact, kStreamsPerClient) << again->out();
  EXPECT_GT(occurrences((*sa_)->out(), kPiping), pipedAfter) << "the first server took no session";
  survivors.push_back(killed);
  expectNothingBehind(survivors);
}

INSTANTIATE_TEST_SUITE_P(Roles, KillOne, testing::Values("client", "server", "gateway"),
                         [](const testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

// The service goes away and comes back: open sessions do not notice, new ones are refused at once
// while it is away, and work again once it is back.
TEST_F(Paths, ServiceStoppedAndStartedAgain) {
  ASSERT_TRUE(rig_.roundTrip(*c1_));
  auto open = streams(*c2_, 6);
  opened(*open);
  rig_.service->stop();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(rig_.refused(*c1_)) << "a session without token validation, or a consumer left waiting";
  }
  EXPECT_TRUE((*gw_)->waitForOutput("authentication failed. verify oauth token and zone id.", 5s));
  rig_.service->start();
  EXPECT_TRUE(eventually([&] { return rig_.roundTrip(*c1_); }, 20s)) << gw_->proc().out();
  const Streams s = finish(*open);
  EXPECT_EQ(s.intact, kStreamsPerClient) << open->out();
  EXPECT_TRUE(rig_.awaitSuperConns(*gw_, 2));
  expectNothingBehind({gw_, sa_, sb_, c1_, c2_});
}

// A consumer that leaves in the middle of its sessions: every role lets go of them, on both paths.
TEST_F(Paths, ConsumerLeavingMidSessionLeavesNothingBehind) {
  ASSERT_TRUE(rig_.roundTrip(*c1_));
  auto open = streams(*c1_, 30);
  opened(*open);
  // While they run, the roles hold them (so the emptiness below is not a health report that shows
  // nothing at all).
  for (RoleProc* r : {gw_, c1_}) {
    EXPECT_NE(TunnelRig::leftovers(*r).find("Sessions"), std::string::npos) << r->name();
  }
  open->stop(SIGKILL);
  expectNothingBehind({gw_, sa_, sb_, c1_, c2_});
  EXPECT_TRUE(rig_.roundTrip(*c1_));
}

// A resource that refuses connections: every consumer connection ends at once and leaves nothing
// behind; once the resource is back, sessions work again.
TEST_F(Paths, ResourceRefusingAndBack) {
  ASSERT_TRUE(rig_.roundTrip(*c1_));
  rig_.resource->stop(SIGKILL);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(rig_.refused(i % 2 ? *c1_ : *c2_));
  }
  EXPECT_TRUE((*sa_)->waitForOutput("failed to add resource for bindId: ", 5s) ||
              (*sb_)->waitForOutput("failed to add resource for bindId: ", 5s));
  expectNothingBehind({gw_, sa_, sb_, c1_, c2_});
  rig_.startResource();
  EXPECT_TRUE(rig_.roundTrip(*c1_));
  EXPECT_TRUE(rig_.roundTrip(*c2_));
  expectNothingBehind({gw_, sa_, sb_, c1_, c2_});
}

}  // namespace
