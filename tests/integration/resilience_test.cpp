// Resilience of the roles with real processes on loopback: re-dials after a lost gateway, peers
// that stop answering, the drain after an interrupt, and the session limit under a rush. Every
// period is shortened through the settings, so each case takes seconds.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "support/tunnel.hpp"

namespace {

using namespace bn::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Pings every 300 ms, 1.5 s of silence ends a connection, agents probe after 1 s; re-dials wait
// up to 100 ms x 2^n, at most 1.5 s.
std::map<std::string, std::string> fast(std::map<std::string, std::string> more = {}) {
  std::map<std::string, std::string> env{{"BN_KEEPALIVE_DUR_MS", "300"},
                                         {"BN_PONG_TIMEOUT_MS", "1500"},
                                         {"BN_PROBE_AFTER_MS", "1000"},
                                         {"BN_REDIAL_BASE_MS", "100"},
                                         {"BN_REDIAL_CAP_MS", "1500"}};
  for (auto& [k, v] : more) {
    env[k] = v;
  }
  return env;
}
constexpr auto kCap = 1500ms;

// The service lists a gateway for a minute after its last report: long past every case here.
constexpr double kListedLong = 60;

size_t superConns(const RoleProc& role) {
  auto h = role.health();
  return h.contains("SuperConns") ? h["SuperConns"].size() : 0;
}

// One echo stream through the client for the given seconds; open once it echoed its first chunk.
std::unique_ptr<Child> stream(const RoleProc& client, double seconds) {
  auto c = std::make_unique<Child>(
      std::vector<std::string>{binPath("netprobe"), "streams", client.address(), "1", std::to_string(seconds)});
  EXPECT_TRUE(c->waitForOutput("streams open: 1 of 1")) << c->out();
  return c;
}

// How the one stream of c ended: "intact", "broken", "stalled" or "corrupt" (its output otherwise).
std::string outcomeOf(Child& c, std::chrono::milliseconds within) {
  EXPECT_TRUE(eventually([&] { return !c.running(); }, within)) << c.out();
  std::smatch m;
  const std::string out = c.out();
  if (!std::regex_search(out, m, std::regex(R"(streams 1: (\d) intact, (\d) broken, (\d) stalled, (\d) corrupt)"))) {
    return out;
  }
  const char* const names[] = {"intact", "broken", "stalled", "corrupt"};
  for (int i = 0; i < 4; ++i) {
    if (m[i + 1] == "1") {
      return names[i];
    }
  }
  return out;
}

// A gateway, a server and a client, with the super connection up and a round trip made.
class Line : public testing::Test {
 protected:
  void start(std::map<std::string, std::string> env) {
    rig_ = std::make_unique<TunnelRig>(std::move(env), kListedLong);
    gw_ = &rig_->startGateway();
    srv_ = &rig_->startServer(*gw_, "s1", "x0");
    cl_ = &rig_->startClient(*gw_, "c1", "s1");
    ASSERT_TRUE(rig_->awaitSuperConns(*gw_, 1)) << gw_->health().dump();
    ASSERT_TRUE(eventually([&] { return rig_->roundTrip(*cl_); }, 10s));
  }
  std::unique_ptr<TunnelRig> rig_;
  RoleProc *gw_ = nullptr, *srv_ = nullptr, *cl_ = nullptr;
};

// kill -9 of the gateway and a restart on its port while the service still lists it: the server
// dials again by itself, within one cap of the gateway's return.
TEST_F(Line, ServerIsBackWithinTheCapOnceItsGatewayReturns) {
  start(fast());
  (*gw_)->stop(SIGKILL);
  EXPECT_TRUE((*srv_)->waitForOutput("dialling gateway inst#", 5s)) << (*srv_)->out();
  std::this_thread::sleep_for(2 * kCap);  // several failed dials: the waits reach the cap
  gw_->restart();
  const auto back = Clock::now();
  ASSERT_TRUE(rig_->awaitSuperConns(*gw_, 1, 10s)) << (*srv_)->out();
  // the cap, plus the time a loaded machine takes to dial and answer health
  EXPECT_LT(Clock::now() - back, kCap + 2500ms);
  EXPECT_TRUE(eventually([&] { return rig_->roundTrip(*cl_); }, 10s));
}

// Seconds since midnight of a health report's time ("...THH:MM:SS.fraction+zone").
double secondsOfDay(const std::string& t) {
  std::smatch m;
  if (!std::regex_search(t, m, std::regex(R"(T(\d\d):(\d\d):(\d\d)(\.\d+)?)"))) {
    return -1;
  }
  return std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]) + (m[4].matched ? std::stod(m[4]) : 0.0);
}

// Twenty servers that lost their gateway together do not return together once it is back: no
// 100 ms holds more than a quarter of them.
TEST(Redial, ServersReturningToARestartedGatewaySpreadOut) {
  TunnelRig rig(fast({{"BN_REDIAL_BASE_MS", "200"}, {"BN_REDIAL_CAP_MS", "3000"}}), kListedLong);
  RoleProc& gw = rig.startGateway();
  constexpr size_t kServers = 20;
  for (size_t i = 0; i < kServers; ++i) {
    rig.startServer(gw, "s1", "y" + std::to_string(i));
  }
  ASSERT_TRUE(rig.awaitSuperConns(gw, kServers, 60s)) << gw.health().dump();
  gw->stop(SIGKILL);
  std::this_thread::sleep_for(4s);  // several refused dials each: their waits are near the cap
  gw.restart();
  nlohmann::json h;
  ASSERT_TRUE(eventually(
      [&] {
        h = gw.health();
        return h.contains("SuperConns") && h["SuperConns"].size() == kServers;
      },
      30s))
      << h.dump();
  std::vector<double> back;
  for (const auto& s : h["SuperConns"]) {
    back.push_back(secondsOfDay(s["timeCreated"].get<std::string>()));
  }
  std::sort(back.begin(), back.end());
  ASSERT_EQ(back.size(), kServers);
  size_t crowd = 0;
  for (size_t i = 0; i < back.size(); ++i) {
    size_t j = i;
    while (j < back.size() && back[j] - back[i] < 0.1) {
      ++j;
    }
    crowd = std::max(crowd, j - i);
  }
  EXPECT_LE(crowd, kServers / 4) << h["SuperConns"].dump();
}

// A service that does not answer: the exchange is tried again after jittered waits that grow to
// the cap, rather than every period in step.
TEST_F(Line, ExchangeRetriesAfterGrowingJitteredWaits) {
  start(fast({{"BN_REDIAL_BASE_MS", "200"}, {"BN_REDIAL_CAP_MS", "1600"}}));
  rig_->service->stop();
  ASSERT_TRUE(eventually(
      [&] {
        const std::string out = (*srv_)->out();
        size_t n = 0;
        for (size_t at = out.find("exchange is tried again in "); at != std::string::npos;
             at = out.find("exchange is tried again in ", at + 1)) {
          ++n;
        }
        return n >= 7;
      },
      30s))
      << (*srv_)->out();
  std::vector<long> waits;
  const std::string out = (*srv_)->out();
  std::regex wait(R"(exchange is tried again in (\d+) ms)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), wait); it != std::sregex_iterator(); ++it) {
    waits.push_back(std::stol((*it)[1]));
  }
  ASSERT_GE(waits.size(), 7u);
  const long bounds[] = {200, 400, 800, 1600, 1600, 1600, 1600};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_LT(waits[i], bounds[i]) << "wait " << i;
  }
  // jittered: the waits at the cap are not one value
  EXPECT_FALSE(waits[3] == waits[4] && waits[4] == waits[5] && waits[5] == waits[6]);
  rig_->service->start();
  EXPECT_TRUE(eventually([&] { return rig_->roundTrip(*cl_); }, 15s));
}

// A peer that stops answering (SIGSTOP) while a session runs: the other sides notice within
// seconds, let go of everything of the session, and close the consumer's connection (unless the
// stopped one holds it). Once it runs again, the tunnel works again.
class DeadPeer : public Line, public testing::WithParamInterface<const char*> {};

TEST_P(DeadPeer, OthersLetGoAndTheTunnelComesBack) {
  start(fast());
  const std::string victim = GetParam();
  RoleProc* stopped = victim == "gateway" ? gw_ : victim == "server" ? srv_ : cl_;
  std::vector<RoleProc*> others;
  for (RoleProc* r : {gw_, srv_, cl_}) {
    if (r != stopped) {
      others.push_back(r);
    }
  }
  auto open = stream(*cl_, 30);
  ASSERT_NE(TunnelRig::leftovers(*gw_).find("Sessions"), std::string::npos);
  (*stopped)->signal(SIGSTOP);
  for (RoleProc* r : others) {
    std::string left;
    EXPECT_TRUE(eventually([&] { return (left = TunnelRig::leftovers(*r)).empty(); }, 10s))
        << "the " << r->name() << " still holds:\n"
        << left;
  }
  if (victim != "client") {
    EXPECT_EQ(outcomeOf(*open, 10s), "broken") << "the consumer's connection was left open";
  }
  if (victim == "gateway") {
    EXPECT_TRUE(eventually([&] { return superConns(*srv_) == 0; }, 10s)) << srv_->health().dump();
  } else if (victim == "server") {
    EXPECT_TRUE(eventually([&] { return superConns(*gw_) == 0; }, 10s)) << gw_->health().dump();
  }
  (*stopped)->signal(SIGCONT);
  open->stop(SIGKILL);
  EXPECT_TRUE(rig_->awaitSuperConns(*gw_, 1, 10s)) << gw_->health().dump();
  EXPECT_TRUE(eventually([&] { return rig_->roundTrip(*cl_); }, 10s));
}

INSTANTIATE_TEST_SUITE_P(Roles, DeadPeer, testing::Values("gateway", "server", "client"),
                         [](const testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

// A cut link: the server's network namespace loses its loopback while a session runs (packets
// vanish, nothing resets). The gateway and the client let go of everything of the session within
// seconds and the consumer's connection closes; the server notices too and dials again. Once the
// link heals, the server is back within the cap, holding nothing of the old session.
TEST(CutLink, NoticedWithinSecondsAndTheServerReturnsOnceItHeals) {
  if (run({"unshare", "-n", "true"}).status != 0 || run({"sh", "-c", "command -v socat"}).status != 0) {
    GTEST_SKIP() << "needs network namespaces (unshare -n, as root) and socat";
  }
  TunnelRig rig(fast(), kListedLong);
  RoleProc& gw = rig.startGateway();
  RoleProc& srv = rig.startIsolatedServer(gw, "s1", "x0");
  RoleProc& cl = rig.startClient(gw, "c1", "s1");
  ASSERT_TRUE(rig.awaitSuperConns(gw, 1)) << gw.health().dump() << srv->out();
  ASSERT_TRUE(eventually([&] { return rig.roundTrip(cl); }, 10s)) << srv->out();
  auto open = stream(cl, 30);
  auto link = [&](const std::string& state) {
    return run({"sh", "-c",
                "PATH=$PATH:/usr/sbin:/sbin exec nsenter -t " + std::to_string(srv->pid()) + " -n ip link set lo " + state})
               .status == 0;
  };
  ASSERT_TRUE(link("down"));
  for (RoleProc* r : {&gw, &cl}) {
    std::string left;
    EXPECT_TRUE(eventually([&] { return (left = TunnelRig::leftovers(*r)).empty(); }, 10s))
        << "the " << r->name() << " still holds:\n"
        << left;
  }
  EXPECT_EQ(outcomeOf(*open, 10s), "broken") << "the consumer's connection was left open";
  EXPECT_TRUE(eventually([&] { return superConns(gw) == 0; }, 10s)) << gw.health().dump();
  EXPECT_TRUE(srv->waitForOutput("dialling gateway inst#", 10s)) << srv->out();
  ASSERT_TRUE(link("up"));
  const auto healed = Clock::now();
  EXPECT_TRUE(rig.awaitSuperConns(gw, 1, 10s)) << srv->out();
  // the cap, plus the time a loaded machine takes to dial and answer health
  EXPECT_LT(Clock::now() - healed, kCap + 2500ms);
  EXPECT_TRUE(eventually([&] { return TunnelRig::leftovers(srv).empty(); }, 10s)) << TunnelRig::leftovers(srv);
  EXPECT_TRUE(eventually([&] { return rig.roundTrip(cl); }, 10s)) << srv->out();
}

// SIGTERM of a role with a session open: it takes nothing new at once, lets the session finish,
// and ends as an interrupt ends it ("system interrupted.", status 1) when the session ended.
class Drain : public Line, public testing::WithParamInterface<const char*> {};

TEST_P(Drain, NewConnectionsRefusedAtOnceTheSessionFinishes) {
  start(fast({{"BN_DRAIN_GRACE_MS", "8000"}}));
  const std::string victim = GetParam();
  RoleProc* role = victim == "gateway" ? gw_ : victim == "server" ? srv_ : cl_;
  auto open = stream(*cl_, 3);
  const auto termAt = Clock::now();
  (*role)->signal(SIGTERM);
  if (victim == "server") {
    // its super connections close: the gateway offers it no new session
    EXPECT_TRUE(eventually([&] { return superConns(*gw_) == 0; }, 2s)) << gw_->health().dump();
    EXPECT_TRUE(rig_->refused(*cl_));
  } else {
    EXPECT_TRUE(eventually([&] { return !accepts(role->port()); }, 1s)) << "its port still takes connections";
  }
  EXPECT_EQ(outcomeOf(*open, 10s), "intact");
  ASSERT_TRUE(eventually([&] { return !(*role)->running(); }, 6s)) << (*role)->out();
  EXPECT_LT(Clock::now() - termAt, 6s) << "it waited for the grace, not for its session";
  EXPECT_EQ((*role)->stop(SIGKILL), 1);
  EXPECT_NE((*role)->out().find("system interrupted."), std::string::npos) << (*role)->out();
}

INSTANTIATE_TEST_SUITE_P(Roles, Drain, testing::Values("gateway", "server", "client"),
                         [](const testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

// A session longer than the grace is closed when the grace passes.
TEST_F(Line, GraceEndsALongSession) {
  start(fast({{"BN_DRAIN_GRACE_MS", "1500"}}));
  auto open = stream(*cl_, 30);
  const auto termAt = Clock::now();
  (*gw_)->signal(SIGTERM);
  EXPECT_EQ(outcomeOf(*open, 10s), "broken");
  ASSERT_TRUE(eventually([&] { return !(*gw_)->running(); }, 8s)) << (*gw_)->out();
  EXPECT_GE(Clock::now() - termAt, 1400ms);
  EXPECT_EQ((*gw_)->stop(SIGKILL), 1);
}

// A second interrupt does not wait for the grace.
TEST_F(Line, SecondInterruptEndsAtOnce) {
  start(fast({{"BN_DRAIN_GRACE_MS", "60000"}}));
  auto open = stream(*cl_, 30);
  (*cl_)->signal(SIGTERM);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE((*cl_)->running()) << "the first interrupt did not wait for the session";
  (*cl_)->signal(SIGTERM);
  ASSERT_TRUE(eventually([&] { return !(*cl_)->running(); }, 3s)) << (*cl_)->out();
  EXPECT_EQ((*cl_)->stop(SIGKILL), 1);
  EXPECT_NE((*cl_)->out().find("system interrupted."), std::string::npos) << (*cl_)->out();
  open->stop(SIGKILL);
}

// 120 consumers through three clients race for the gateway's 50 slots: 50 are served, every
// other one is refused at once (none waits for a pairing time to run out), and the gateway
// keeps nothing of them afterwards.
TEST(SessionLimit, RacingConsumersGetAFreeSlotOrAPromptRefusal) {
  TunnelRig rig({{"BN_PAIRING_TIMEOUT_MS", "12000"}}, kListedLong);
  RoleProc& gw = rig.startGateway();
  RoleProc& srv = rig.startServer(gw, "s1", "x0");
  std::vector<RoleProc*> clients = {&rig.startClient(gw, "c1", "s1"), &rig.startClient(gw, "c2", "s1"),
                                    &rig.startClient(gw, "c3", "s1")};
  ASSERT_TRUE(rig.awaitSuperConns(gw, 1));
  std::string addresses;
  for (RoleProc* c : clients) {
    ASSERT_TRUE(eventually([&] { return rig.roundTrip(*c); }, 10s)) << c->name();
    addresses += (addresses.empty() ? "" : ",") + c->address();
  }
  RunResult r = rig.probe({"race", addresses, "120", "6"}, 60s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.out, m, std::regex(R"(race: (\d+) served, (\d+) refused, (\d+) unanswered, slowest refusal (\d+) ms, (\d+) broken)")))
      << r.out;
  EXPECT_EQ(std::stoi(m[1]), 50) << r.out;
  EXPECT_EQ(std::stoi(m[2]), 70) << r.out;
  EXPECT_EQ(std::stoi(m[3]), 0) << r.out;
  EXPECT_LT(std::stoi(m[4]), 2000) << r.out;
  EXPECT_EQ(std::stoi(m[5]), 0) << r.out;
  for (RoleProc* role : {&gw, &srv, clients[0], clients[1], clients[2]}) {
    std::string left;
    EXPECT_TRUE(eventually([&] { return (left = TunnelRig::leftovers(*role)).empty(); }, 10s))
        << role->name() << " still holds:\n"
        << left;
  }
  EXPECT_TRUE(rig.roundTrip(*clients[0]));
}

}  // namespace
