// The observability paths of the roles with real processes on loopback: /metrics checked by
// promtool and scraped by a real Prometheus server, /ready following the gateway and the service,
// /live, the series count under traffic, and the gauges against /health and /proc.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/raw.hpp"
#include "support/tunnel.hpp"

namespace {

using namespace bn::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One sample: the metric's name with its labels in the order served, e.g.
// bn_relay_bytes_total{direction="up"}.
using Samples = std::map<std::string, double>;
using Env = std::map<std::string, std::string>;

std::string get(const RoleProc& role, const std::string& path) {
  return httpGet("http://127.0.0.1:" + std::to_string(role.healthPort()) + path).body;
}

long status(const RoleProc& role, const std::string& path) {
  return httpGet("http://127.0.0.1:" + std::to_string(role.healthPort()) + path).status;
}

Samples samples(const std::string& text) {
  Samples out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

Samples scrape(const RoleProc& role) { return samples(get(role, "/metrics")); }

bool onPath(const std::string& program) {
  return run({"sh", "-c", "command -v " + program}).status == 0;
}

// A gateway, a server and a client of a rig, with the super connection up and a round trip made.
struct Tunnel {
  explicit Tunnel(Env env = {}) : rig(std::move(env), 60) {
    gw = &rig.startGateway();
    srv = &rig.startServer(*gw, "s1", "x0");
    cl = &rig.startClient(*gw, "c1", "s1");
    if (!rig.awaitSuperConns(*gw, 1) || !eventually([&] { return rig.roundTrip(*cl); }, 10s)) {
      throw std::runtime_error("the tunnel did not come up");
    }
  }
  std::vector<RoleProc*> roles() const { return {gw, srv, cl}; }
  TunnelRig rig;
  RoleProc* gw;
  RoleProc* srv;
  RoleProc* cl;
};

// The series each role serves: every one of them, but re-dials (a server's) and service calls (the
// gateway's and the server's) only where the role makes them.
struct FamilyCase {
  const char* name;
  bool gateway, server, client;
};
const FamilyCase kFamilies[] = {
    {"bn_build_info", true, true, true},
    {"bn_sessions_active", true, true, true},
    {"bn_sessions_total", true, true, true},
    {"bn_sessions_refused_total", true, true, true},
    {"bn_relay_bytes_total", true, true, true},
    {"bn_super_connections", true, true, true},
    {"bn_redials_total", false, true, false},
    {"bn_service_call_duration_seconds", true, true, false},
    {"bn_control_messages_total", true, true, true},
    {"process_cpu_seconds_total", true, true, true},
    {"process_resident_memory_bytes", true, true, true},
    {"process_virtual_memory_bytes", true, true, true},
    {"process_open_fds", true, true, true},
    {"process_max_fds", true, true, true},
    {"process_start_time_seconds", true, true, true},
};

TEST(Metrics, EveryRoleServesCheckedMetricsDuringARun) {
  if (!onPath("promtool")) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  }
  Tunnel t;
  auto open = std::make_unique<Child>(
      std::vector<std::string>{binPath("netprobe"), "streams", t.cl->address(), "1", "5"});
  ASSERT_TRUE(open->waitForOutput("streams open: 1 of 1")) << open->out();
  TempDir dir;
  for (RoleProc* role : t.roles()) {
    SCOPED_TRACE(role->name());
    const std::string text = get(*role, "/metrics");
    for (const FamilyCase& f : kFamilies) {
      const bool served = role == t.gw ? f.gateway : role == t.srv ? f.server : f.client;
      EXPECT_EQ(text.find("# TYPE " + std::string(f.name) + " ") != std::string::npos, served) << f.name;
    }
    dir.write("m.txt", text);
    RunResult r = run({"sh", "-c", "promtool check metrics < " + dir.file("m.txt")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(status(*role, "/live"), 200);
    EXPECT_EQ(status(*role, "/ready"), 200) << get(*role, "/ready");
  }
  // Control messages of a session in both directions: the gateway's b1 out, the client's b2 in.
  Samples g = scrape(*t.gw);
  EXPECT_GT((g["bn_control_messages_total{code=\"b1\",direction=\"out\"}"]), 0);
  EXPECT_GT((g["bn_control_messages_total{code=\"b2\",direction=\"in\"}"]), 0);
  EXPECT_EQ((scrape(*t.cl)["bn_control_messages_total{code=\"b1\",direction=\"in\"}"]),
            (g["bn_control_messages_total{code=\"b1\",direction=\"out\"}"]));
  EXPECT_GT((g["bn_service_call_duration_seconds_count{call=\"token_validation\"}"]), 0);
  EXPECT_GT((scrape(*t.srv)["bn_service_call_duration_seconds_count{call=\"gateway_list\"}"]), 0);
}

// A Prometheus server of its own, scraping the roles every second into a temporary folder.
class PrometheusServer {
 public:
  explicit PrometheusServer(const std::vector<RoleProc*>& roles) : port_(freePort()) {
    std::string targets;
    for (RoleProc* r : roles) {
      targets += (targets.empty() ? "" : ", ") + std::string("'127.0.0.1:") + std::to_string(r->healthPort()) + "'";
    }
    dir_.write("prometheus.yml", "global: {scrape_interval: 1s, evaluation_interval: 1s}\n"
                                 "scrape_configs:\n"
                                 "  - job_name: bn\n"
                                 "    static_configs: [{targets: [" + targets + "]}]\n");
    child_ = std::make_unique<Child>(std::vector<std::string>{
        "prometheus", "--config.file=" + dir_.file("prometheus.yml"), "--storage.tsdb.path=" + dir_.file("data"),
        "--web.listen-address=127.0.0.1:" + std::to_string(port_)});
    if (!eventually([&] { return httpGet(base() + "/-/ready").status == 200; }, 30s)) {
      throw std::runtime_error("prometheus did not start: " + child_->err());
    }
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The value of the one series the instant query selects at the role; NaN when there is none.
  double value(const RoleProc& role, const std::string& selector) const {
    std::string q = selector;
    const auto brace = q.find('{') + 1;
    q.insert(brace, "instance=\"127.0.0.1:" + std::to_string(role.healthPort()) + "\"" + (q[brace] == '}' ? "" : ","));
    std::string encoded;
    for (unsigned char c : q) {
      if (std::isalnum(c) || c == '_') {
        encoded += static_cast<char>(c);
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        encoded += hex;
      }
    }
    auto j = nlohmann::json::parse(httpGet(base() + "/api/v1/query?query=" + encoded).body, nullptr, false);
    if (j.is_discarded() || j["data"]["result"].size() != 1) {
      return std::nan("");
    }
    return std::stod(j["data"]["result"][0]["value"][1].get<std::string>());
  }

 private:
  int port_;
  TempDir dir_;
  std::unique_ptr<Child> child_;
};

TEST(Metrics, PrometheusSeesTheBytesSessionsAndRefusals) {
  if (!onPath("prometheus")) {
    GTEST_SKIP() << "the Prometheus server is not installed (Debian package prometheus)";
  }
  // Two sessions at most: one set-up never waits for the slot of the one before, and two held
  // sessions make the third meet the limit.
  Tunnel t(Env{{"BN_MAX_SESSIONS", "2"}});
  PrometheusServer prom(t.roles());
  std::map<RoleProc*, Samples> before;
  for (RoleProc* r : t.roles()) {
    before[r] = scrape(*r);
  }
  // Random sizes each way; netprobe frames them with 9 bytes up and answers an upload with 8.
  std::mt19937_64 rnd(std::random_device{}());
  double up = 0, down = 0, sessions = 0;
  for (int i = 0; i < 3; ++i) {
    const uint64_t u = rnd() % (3u << 20) + 1, d = rnd() % (3u << 20) + 1;
    ASSERT_EQ(t.rig.probe({"up", t.cl->address(), std::to_string(u)}).status, 0);
    ASSERT_EQ(t.rig.probe({"down", t.cl->address(), std::to_string(d)}).status, 0);
    up += 9 + u + 9;
    down += 8 + d;
    sessions += 2;
  }
  // The refusals, each provoked once: a bad token, a target no server serves, the session limit.
  RoleProc& badToken = t.rig.startClient(*t.gw, "c2", "s1", {"-tkn", "bad-token"});
  EXPECT_TRUE(t.rig.refused(badToken));
  RoleProc& noTarget = t.rig.startClient(*t.gw, "c3", "nosuch");
  EXPECT_TRUE(t.rig.refused(noTarget));
  ASSERT_TRUE(eventually([&] { return scrape(*t.gw)["bn_sessions_active"] == 0; }, 10s));
  {
    // each holds a session: "E" and "a" up, "a" back
    Raw first(t.cl->port()), second(t.cl->port());
    ASSERT_TRUE(first.send("E") && first.echo('a'));
    ASSERT_TRUE(second.send("E") && second.echo('a'));
    EXPECT_TRUE(t.rig.refused(*t.cl));
  }
  up += 2 * 2;
  down += 2 * 1;
  sessions += 2;

  struct Want {
    RoleProc* role;
    std::string selector;
    double add;  // on what the role's own /metrics said before
  };
  const std::vector<Want> wants = {
      {t.gw, "bn_sessions_total{}", sessions},
      {t.srv, "bn_sessions_total{}", sessions},
      {t.cl, "bn_sessions_total{}", sessions},
      {t.gw, "bn_sessions_refused_total{reason=\"auth\"}", 1},
      {t.gw, "bn_sessions_refused_total{reason=\"no_server\"}", 1},
      {t.gw, "bn_sessions_refused_total{reason=\"limit\"}", 1},
      {t.cl, "bn_sessions_refused_total{reason=\"refused\"}", 1},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.role->name() + " " + w.selector);
    std::string key = w.selector;
    if (key.ends_with("{}")) {
      key.resize(key.size() - 2);
    }
    const double expected = before[w.role][key] + w.add;
    EXPECT_TRUE(eventually([&] { return prom.value(*w.role, w.selector) == expected; }, 15s))
        << "prometheus: " << prom.value(*w.role, w.selector) << ", expected " << expected;
  }
  for (RoleProc* r : t.roles()) {
    for (const auto& way : {std::pair{"up", up}, std::pair{"down", down}}) {
      const std::string direction = way.first;
      const double sent = way.second;
      SCOPED_TRACE(r->name() + " " + direction);
      const std::string series = "bn_relay_bytes_total{direction=\"" + direction + "\"}";
      const double expected = before[r][series] + sent;
      EXPECT_TRUE(eventually([&] { return std::abs(prom.value(*r, series) - expected) <= 0.01 * sent; }, 15s))
          << "prometheus: " << prom.value(*r, series) << ", expected " << expected << " (sent " << sent << ")";
    }
  }
}

// How long until the role's /ready answers want; a minute when it never does within that.
std::chrono::milliseconds readyTurns(const RoleProc& role, long want, Clock::time_point since) {
  eventually([&] { return status(role, "/ready") == want; }, 60s);
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
}

TEST(Ready, FollowsTheGatewayAndTheService) {
  // Re-dials and the gateway's probe shortened, so the turns come well inside their bounds.
  Tunnel t(Env{{"BN_REDIAL_BASE_MS", "100"},
               {"BN_REDIAL_CAP_MS", "1500"},
               {"BN_READY_PROBE_MS", "1000"},
               {"BN_SERVICE_FRESH_MS", "3000"}});
  for (RoleProc* r : t.roles()) {
    ASSERT_TRUE(eventually([&] { return status(*r, "/ready") == 200; }, 10s)) << r->name() << get(*r, "/ready");
  }
  // The gateway ends: its agents say so; it returns: they are ready again.
  t.gw->proc().stop(SIGKILL);
  auto at = Clock::now();
  struct Turn {
    RoleProc* role;
    long want;
    std::chrono::seconds within;
  };
  for (const Turn& turn : {Turn{t.srv, 503, 5s}, Turn{t.cl, 503, 5s}}) {
    EXPECT_LE(readyTurns(*turn.role, turn.want, at), turn.within) << turn.role->name();
  }
  for (RoleProc* r : {t.srv, t.cl}) {
    EXPECT_EQ(status(*r, "/live"), 200) << r->name();
    EXPECT_NE(get(*r, "/ready").find_first_not_of(" \n"), std::string::npos);  // a reason is given
  }
  t.gw->restart();
  at = Clock::now();
  for (const Turn& turn : {Turn{t.srv, 200, 15s}, Turn{t.cl, 200, 15s}}) {
    EXPECT_LE(readyTurns(*turn.role, turn.want, at), turn.within) << turn.role->name();
  }
  // The service ends: the gateway is not ready until it answers again.
  t.rig.service->stop();
  at = Clock::now();
  EXPECT_LE(readyTurns(*t.gw, 503, at), 15s);
  EXPECT_EQ(status(*t.gw, "/live"), 200);
  t.rig.service->start();
  at = Clock::now();
  EXPECT_LE(readyTurns(*t.gw, 200, at), 10s) << get(*t.gw, "/ready");
}

TEST(Ready, ADrainingRoleIsNotReady) {
  Tunnel t;
  auto open = std::make_unique<Child>(
      std::vector<std::string>{binPath("netprobe"), "streams", t.cl->address(), "1", "5"});
  ASSERT_TRUE(open->waitForOutput("streams open: 1 of 1")) << open->out();
  // The client's health listener stays open while it drains its session.
  t.cl->proc().signal(SIGTERM);
  EXPECT_TRUE(eventually([&] { return get(*t.cl, "/ready") == "draining\n"; }, 5s)) << get(*t.cl, "/ready");
  EXPECT_EQ(status(*t.cl, "/ready"), 503);
  EXPECT_EQ(status(*t.cl, "/live"), 200);
}

TEST(Metrics, SeriesDoNotGrowWithSessions) {
  Tunnel t;
  std::map<RoleProc*, size_t> first;
  for (RoleProc* r : t.roles()) {
    first[r] = scrape(*r).size();
  }
  RunResult many = t.rig.probe({"setup", t.cl->address(), "1000"}, 120s);
  ASSERT_EQ(many.status, 0) << many.out << many.err;
  for (RoleProc* r : t.roles()) {
    const Samples now = scrape(*r);
    EXPECT_EQ(now.size(), first[r]) << r->name();
    EXPECT_GE(now.at("bn_sessions_total"), 1000) << r->name();
  }
}

// A figure of /proc/<pid>/status, in bytes (the file gives kB).
double procStatusBytes(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) {
      return std::stod(line.substr(key.size() + 1)) * 1024;
    }
  }
  return -1;
}

TEST(Metrics, GaugesAgreeWithHealthAndProc) {
  Tunnel t;
  // What /health lists of each role: sessions (a server lists none), super connections.
  auto agree = [&](const char* when) {
    for (RoleProc* r : t.roles()) {
      SCOPED_TRACE(r->name() + " " + when);
      Samples m = scrape(*r);
      const nlohmann::json h = r->health();
      if (h.contains("Sessions")) {
        EXPECT_EQ(m["bn_sessions_active"], h["Sessions"].size());
      }
      const double supers = h.contains("SuperConns")  ? h["SuperConns"].size()
                            : h.contains("SConnList") ? h["SConnList"].size()
                                                      : 0;
      EXPECT_EQ(m["bn_super_connections"], supers);
    }
  };
  agree("idle");
  auto open = std::make_unique<Child>(
      std::vector<std::string>{binPath("netprobe"), "streams", t.cl->address(), "1", "3"});
  ASSERT_TRUE(open->waitForOutput("streams open: 1 of 1")) << open->out();
  for (RoleProc* r : t.roles()) {
    EXPECT_EQ(scrape(*r)["bn_sessions_active"], 1) << r->name();
  }
  agree("relaying");
  ASSERT_TRUE(eventually([&] { return !open->running(); }, 10s));
  ASSERT_TRUE(eventually([&] { return scrape(*t.gw)["bn_sessions_active"] == 0; }, 5s));
  agree("ended");

  for (RoleProc* r : t.roles()) {
    SCOPED_TRACE(r->name());
    const pid_t pid = r->proc().pid();
    Samples m = scrape(*r);
    const double rss = procStatusBytes(pid, "VmRSS"), vm = procStatusBytes(pid, "VmSize");
    EXPECT_NEAR(m["process_resident_memory_bytes"], rss, 0.1 * rss);
    EXPECT_NEAR(m["process_virtual_memory_bytes"], vm, 0.1 * vm);
    size_t fds = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      ++fds;
    }
    EXPECT_NEAR(m["process_open_fds"], static_cast<double>(fds), 2);
    EXPECT_GT(m["process_max_fds"], 0);
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GT(m["process_start_time_seconds"], now - 600);
    EXPECT_LE(m["process_start_time_seconds"], now + 1);
    EXPECT_GT(m["process_cpu_seconds_total"], 0);
  }
}

}  // namespace
