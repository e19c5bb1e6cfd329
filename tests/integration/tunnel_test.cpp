// The plain tunnel end to end: the stand-in service, a gateway, a server, a client and a resource,
// all real processes on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "service/connect_request.hpp"
#include "tunnel/control.hpp"
#include "tunnel/wsocket.hpp"
#include "support/process.hpp"
#include "support/raw.hpp"
#include "support/standin.hpp"
#include "support/tunnel.hpp"
#include "util/base64.hpp"
#include "util/runtime.hpp"

using namespace bn::test;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

std::string bin(const std::string& name) { return std::string(BN_BIN_DIR) + "/" + name; }

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

// The gateway's own credential towards the service is a basic one (kGatewayUser, kGatewayPass): its
// health API takes the same user and password.

// A connection made by hand with the connect headers of an agent: it records the control messages
// the gateway sends it and notices when the gateway ends it.
class Peer {
 public:
  Peer(bn::util::Runtime& rt, const std::string& url, const bn::service::ConnectRequest& record) {
    bn::tunnel::DialOptions o;
    o.headers = {{"bn-config", bn::util::Base64Encode(bn::service::ToJson(record))}, {"Authorization", "agent-token"}};
    auto r =
        asio::co_spawn(rt.io(), bn::tunnel::DialWebSocket(rt.io().get_executor(), url, o), asio::use_future).get();
    if (!r) {
      ADD_FAILURE() << "dial: " << r.error().msg;
      return;
    }
    ws_ = *r;
    auto st = st_;
    ws_->SetControlSink([st](std::string payload) {
      if (auto m = bn::tunnel::DecodeControl(payload)) {
        std::lock_guard lk(st->mu);
        st->got.push_back(std::move(*m));
      }
    });
    asio::co_spawn(
        ws_->executor(),
        [ws = ws_, st]() -> bn::tunnel::Task<void> {
          co_await ws->Drain();
          st->ended = true;
        },
        asio::detached);
  }
  ~Peer() {
    if (ws_) {
      ws_->Close();
    }
  }
  bool connected() const { return ws_ != nullptr; }
  bool ended() const { return st_->ended; }
  void close() { ws_->Close(); }
  void send(const std::string& message) {
    (void)asio::co_spawn(ws_->executor(), bn::tunnel::SendControl(*ws_, message), asio::use_future).get();
  }
  // The first message with the code, once it came.
  std::optional<bn::tunnel::ControlMessage> await(const std::string& code) {
    std::optional<bn::tunnel::ControlMessage> found;
    eventually([&] {
      std::lock_guard lk(st_->mu);
      for (const auto& m : st_->got) {
        if (m[bn::tunnel::MSG_CODE] == code) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<bn::tunnel::ControlMessage> got;
    std::atomic<bool> ended{false};
  };
  bn::tunnel::WSocketPtr ws_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

class Tunnel : public testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<StandIn>("serviceCert: service.pem\nserviceKey: service.key\n"
                                         "silence: 3\n"
                                         "record: true\n"
                                         "tokens:\n"
                                         "  - {token: " + basicCredential(kGatewayUser, kGatewayPass) +
                                         ", status: \"192001\", code: \"200\", devId: gw}\n"
                                         "  - {token: agent-token, status: \"192001\", code: \"200\", devId: agent}\n"
                                         "agents:\n"
                                         "  - {id: c1, groups: [g1]}\n"
                                         "  - {id: s1, groups: [g1]}\n"
                                         "  - {id: s2, groups: [g1]}\n"
                                         "  - {id: lonely, groups: [g2]}\n",
                                         false, serviceIdentity(keys_), keys_.env());
    resource_ = std::make_unique<Child>(std::vector<std::string>{bin("netprobe"), "serve", "127.0.0.1:0"});
    ASSERT_TRUE(resource_->waitForOutput("netprobe listening on "));
    std::string out = resource_->out();
    resourcePort_ = std::stoi(out.substr(out.find(" on ") + 4));
    gatewayPort_ = freePort();
    clientPort_ = freePort();
    startGateway();
    std::vector<std::string> serverHealth = {"-hca", ""}, clientHealth = {"-hca", ""};
    if (healthAuth_) {
      serverHealthPort_ = freePort();
      clientHealthPort_ = freePort();
      // The server's health API takes a port only and serves it on every interface.
      serverHealth = {"-hca", std::to_string(serverHealthPort_), "-shc", "-cid", "srv-user", "-csc", "srv-pass"};
      clientHealth = {"-hca", "127.0.0.1:" + std::to_string(clientHealthPort_), "-shc", "-cid", "clt-user",
                      "-csc", "clt-pass"};
    }
    startServer(server_, resourcePort_, "x0", serverHealth);
    startClient(client_, clientPort_, "s1", clientHealth);
  }

  std::string gatewayUrl() const { return "ws://127.0.0.1:" + std::to_string(gatewayPort_) + "/agent"; }

  void startGateway() {
    std::vector<std::string> args{BN_AGENT_BIN, "-mod", "gateway", "-zon", "z1", "-sst", service_->url(), "-hst",
                                  gatewayUrl(), "-gpt", "127.0.0.1:" + std::to_string(gatewayPort_), "-tkn",
                                  basicCredential(kGatewayUser, kGatewayPass), "-bkl", "192.0.2.1"};
    if (healthAuth_) {
      args.push_back("-shc");
    }
    gateway_ = std::make_unique<Child>(args, agentEnv(gwHome_, keys_));
    ASSERT_TRUE(gateway_->waitForOutput("gateway is listening")) << gateway_->out();
  }

  // health: the health flags (-hca and the rest).
  void startServer(std::unique_ptr<Child>& c, int resourcePort, const std::string& index = "x0",
                   const std::vector<std::string>& health = {"-hca", ""}) {
    ProcOptions o = agentEnv(srvHome_, keys_);
    o.env["BN_INSTANCE_INDEX"] = index;
    std::vector<std::string> args{BN_AGENT_BIN, "-mod", "server", "-hst", gatewayUrl(), "-grp", "g1", "-aid", "s1",
                                  "-zon", "z1", "-rht", "127.0.0.1", "-rpt", std::to_string(resourcePort), "-sst",
                                  service_->url(), "-tkn", "agent-token"};
    args.insert(args.end(), health.begin(), health.end());
    c = std::make_unique<Child>(args, o);
  }

  void startClient(std::unique_ptr<Child>& c, int port, const std::string& target,
                   const std::vector<std::string>& health = {"-hca", ""}) {
    std::vector<std::string> args{BN_AGENT_BIN, "-mod", "client", "-hst", gatewayUrl(), "-grp", "g1", "-aid", "c1",
                                  "-tid", target, "-lpt", "127.0.0.1:" + std::to_string(port), "-tkn", "agent-token"};
    args.insert(args.end(), health.begin(), health.end());
    c = std::make_unique<Child>(args, agentEnv(cltHome_, keys_));
    ASSERT_TRUE(c->waitForOutput("client is listening on port#")) << c->out();
  }

  // The record an agent of the kind sends in its connect header.
  bn::service::ConnectRequest record(const std::string& kind, const std::string& id) const {
    bn::service::ConnectRequest c;
    c.Id = id;
    c.ClientType = kind;
    c.GroupID = "g1";
    c.OperationType = "b0";
    c.GatewayHost = *bn::schema::ParseUrl(gatewayUrl());
    return c;
  }

  std::string gatewayHealthUrl() const { return "http://127.0.0.1:" + std::to_string(gatewayPort_) + "/health"; }
  nlohmann::json gatewayHealth() const {
    auto a = httpGet(gatewayHealthUrl(), {{"Authorization", "Basic " + basicCredential(kGatewayUser, kGatewayPass)}});
    return a.status == 200 ? nlohmann::json::parse(a.body) : nlohmann::json();
  }

  // The gateway's key, as it reports itself to the service.
  std::string gatewayKey() const {
    for (const auto& r : nlohmann::json::parse(service_->get("/standin/reports"))) {
      if (r.value("accepted", false)) {
        return r["key"];
      }
    }
    return "";
  }

  RunResult probe(std::vector<std::string> args, std::chrono::milliseconds timeout = 60s) {
    args.insert(args.begin(), bin("netprobe"));
    return run(args, {}, timeout);
  }
  std::string clientAddr() const { return "127.0.0.1:" + std::to_string(clientPort_); }

  bool healthAuth_ = false;  // the roles serve their health APIs and require credentials
  TestDeployment keys_;
  TempDir gwHome_, srvHome_, cltHome_;
  std::unique_ptr<StandIn> service_;
  std::unique_ptr<Child> resource_, gateway_, server_, client_;
  int resourcePort_ = 0, gatewayPort_ = 0, clientPort_ = 0, serverHealthPort_ = 0, clientHealthPort_ = 0;
};

class TunnelHealth : public Tunnel {
 protected:
  void SetUp() override {
    healthAuth_ = true;
    Tunnel::SetUp();
  }
};

TEST_F(Tunnel, BytesArriveIdenticalBothWaysAndUsageIsReported) {
  ASSERT_TRUE(server_->waitForOutput("super connection established")) << server_->out() << gateway_->out();
  auto echo = probe({"echo", clientAddr(), std::to_string(64 << 20)});
  EXPECT_EQ(echo.status, 0) << echo.out << echo.err;
  EXPECT_NE(echo.out.find("identical: yes"), std::string::npos) << echo.out;
  EXPECT_EQ(probe({"up", clientAddr(), std::to_string(64 << 20)}).status, 0);
  EXPECT_EQ(probe({"down", clientAddr(), std::to_string(64 << 20)}).status, 0);
  // The gateway relays each byte once in its direction: the reports add up to everything it carried
  // (echo: 1 + N up, N back; up: 1 + 8 + N, then the 8-byte count; down: 1 + 8, then N).
  const std::int64_t want = (1 + 2 * (64 << 20)) + (1 + 8 + (64 << 20) + 8) + (1 + 8 + (64 << 20));
  std::int64_t reported = 0;
  eventually(
      [&] {
        reported = 0;
        for (const auto& r : nlohmann::json::parse(service_->get("/standin/reports"))) {
          if (r.value("accepted", false)) {
            reported += r["body"].value("lastUsage", std::int64_t{0});
          }
        }
        return reported >= want;
      },
      10s);
  EXPECT_EQ(reported, want);
}

TEST_F(Tunnel, FiftySessionsAndTheFiftyFirstIsRefused) {
  ASSERT_TRUE(server_->waitForOutput("super connection established"));
  auto fifty = probe({"hold", clientAddr(), "50", "51"}, 120s);
  EXPECT_EQ(fifty.status, 0) << fifty.out << fifty.err;
  EXPECT_NE(fifty.out.find("held 50, refused 1, still working 50"), std::string::npos) << fifty.out;
  EXPECT_NE(gateway_->out().find("maximum 50 sessions exceeded. try again later."), std::string::npos);
}

TEST_F(Tunnel, BadConnectRequestsGet401AndTheGatewayGoesOn) {
  ASSERT_TRUE(server_->waitForOutput("super connection established"));
  bn::service::ConnectRequest good = record("client", "c1");
  good.TargetServerId = "s1";
  auto header = [](const bn::service::ConnectRequest& c) { return bn::util::Base64Encode(bn::service::ToJson(c)); };
  bn::service::ConnectRequest wrongHost = good;
  wrongHost.GatewayHost = *bn::schema::ParseUrl("ws://elsewhere:1/agent");
  bn::service::ConnectRequest noServer = good;
  noServer.TargetServerId = "nobody";
  bn::service::ConnectRequest ownId = good;  // an agent asking for itself (its super connection exists)
  ownId.Id = "s1";
  ownId.TargetServerId = "s1";
  bn::service::ConnectRequest otherGroup = good;
  otherGroup.Id = "lonely";
  struct Case {
    std::map<std::string, std::string> headers;
    std::string reason;
  };
  const Case cases[] = {
      {{{"Authorization", "agent-token"}}, ""},
      {{{"bn-config", "!!!"}, {"Authorization", "agent-token"}}, ""},
      {{{"bn-config", bn::util::Base64Encode("{not json")}, {"Authorization", "agent-token"}}, ""},
      {{{"bn-config", header(wrongHost)}, {"Authorization", "agent-token"}}, "unidentified gateway hostname"},
      {{{"bn-config", header(good)}}, "incompatible authorization header."},
      {{{"bn-config", header(good)}, {"Authorization", "bad-token"}}, "authentication failed. verify oauth token"},
      {{{"bn-config", header(noServer)}, {"Authorization", "agent-token"}},
       "superconn associated with server agent#nobody"},
      {{{"bn-config", header(ownId)}, {"Authorization", "agent-token"}}, "group validation failed."},
      {{{"bn-config", header(otherGroup)}, {"Authorization", "agent-token"}}, "group is invalid."},
      {{{"bn-config", header(good)}, {"Authorization", "agent-token"}, {"x-forwarded-for", "192.0.2.1"}},
       "request ip is prohibited."},
  };
  bn::util::Runtime rt(1);
  rt.start();
  for (const Case& c : cases) {
    bn::tunnel::DialOptions o;
    o.headers = c.headers;
    bn::tunnel::HandshakeRefusal refusal;
    auto r = asio::co_spawn(rt.io(), bn::tunnel::DialWebSocket(rt.io().get_executor(), gatewayUrl(), o, &refusal),
                            asio::use_future)
                 .get();
    EXPECT_FALSE(r) << c.reason;
    EXPECT_EQ(refusal.status, 401) << c.reason;
    EXPECT_EQ(refusal.body, "error occurred during the request. verify with the gateway owner for more detail.");
    if (!c.reason.empty()) {
      EXPECT_NE(gateway_->out().find(c.reason), std::string::npos) << c.reason;
    }
  }
  rt.stop();
  // The good ones are still served, and nothing was left behind.
  auto echo = probe({"echo", clientAddr(), "100000"});
  EXPECT_EQ(echo.status, 0) << echo.out;
}

TEST_F(Tunnel, FailuresEndConnectionsCleanly) {
  ASSERT_TRUE(server_->waitForOutput("super connection established"));
  // A client whose target server has no super connection: its consumer connection ends at once.
  std::unique_ptr<Child> stray;
  int strayPort = freePort();
  startClient(stray, strayPort, "s9");
  auto refused = probe({"echo", "127.0.0.1:" + std::to_string(strayPort), "10"}, 20s);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(gateway_->out().find("superconn associated with server agent#s9 could not be found."), std::string::npos);

  // A consumer that sends nothing is closed after the pairing time.
  auto idle = probe({"idle", clientAddr()}, 20s);
  EXPECT_EQ(idle.status, 0) << idle.out << idle.err;

  // Killing the server mid-transfer ends the consumer's connection.
  Child transfer({bin("netprobe"), "down", clientAddr(), std::to_string(1LL << 40)});
  std::this_thread::sleep_for(1s);
  server_->stop(SIGKILL);
  EXPECT_TRUE(eventually([&] { return !transfer.running(); }, 15s)) << "the consumer's connection did not end";
  EXPECT_NE(transfer.stop(SIGKILL), 0);
}

TEST_F(Tunnel, UnreachableResourceGivesNoSession) {
  std::unique_ptr<Child> deadEnd;
  server_->stop(SIGINT);
  startServer(deadEnd, freePort());
  ASSERT_TRUE(deadEnd->waitForOutput("super connection established")) << deadEnd->out();
  auto r = probe({"echo", clientAddr(), "10"}, 20s);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(deadEnd->out().find("failed to add resource for bindId: "), std::string::npos) << deadEnd->out();
  EXPECT_EQ(deadEnd->out().find("Beginning two-way piping"), std::string::npos);
}

TEST_F(Tunnel, DuplicateSuperConnectionIsRefusedAndAnotherInstanceIsAccepted) {
  ASSERT_TRUE(server_->waitForOutput("super connection established"));
  std::unique_ptr<Child> twin, other;
  startServer(twin, resourcePort_, "x0");
  startServer(other, resourcePort_, "x7");
  ASSERT_TRUE(other->waitForOutput("super connection established")) << other->out();
  EXPECT_TRUE(gateway_->waitForOutput("connection reject for agent# s1 due to a duplicate super channel.", 5s));
  EXPECT_EQ(twin->out().find("super connection established"), std::string::npos);
}

TEST_F(Tunnel, LostGatewayIsMarkedInactiveAndServedAgainOnceRelisted) {
  ASSERT_TRUE(server_->waitForOutput("super connection established")) << server_->out();
  const std::string key = gatewayKey();
  ASSERT_FALSE(key.empty());
  // What the server tells the service about the gateway, one letter per exchange: listed and active
  // (A), listed and inactive (I), not listed (-).
  auto history = [&] {
    std::string h;
    for (const auto& r : nlohmann::json::parse(service_->get("/standin/requests"))) {
      if (r["target"] != "/api/gateways") {
        continue;
      }
      auto list = nlohmann::json::parse(r["body"].get<std::string>())["glist"];
      h += !list.is_object() || !list.contains(key) ? '-' : list[key].value("active", false) ? 'A' : 'I';
    }
    return h;
  };
  ASSERT_TRUE(eventually([&] { return history().find('A') != std::string::npos; })) << history();
  EXPECT_EQ(history().find('I'), std::string::npos);

  gateway_->stop(SIGKILL);
  EXPECT_TRUE(eventually([&] { return history().find("AI") != std::string::npos; }, 10s)) << history();
  auto during = probe({"echo", clientAddr(), "10"}, 20s);
  EXPECT_NE(during.status, 0) << during.out;
  // The service stops listing the silent gateway, and the server forgets it...
  ASSERT_TRUE(eventually([&] { return std::regex_search(history(), std::regex("AI+-")); }, 15s)) << history();
  // ...so that it connects afresh when the gateway is back and listed again.
  startGateway();
  ASSERT_TRUE(eventually([&] { return occurrences(server_->out(), "super connection established") == 2; }))
      << server_->out();
  auto echo = probe({"echo", clientAddr(), std::to_string(1 << 20)});
  EXPECT_EQ(echo.status, 0) << echo.out << echo.err;
  EXPECT_NE(echo.out.find("identical: yes"), std::string::npos) << echo.out;
  EXPECT_TRUE(eventually([&] { return history().back() == 'A'; })) << history();
}

TEST_F(Tunnel, BindConnectionAfterItsClientLeftGetsStandbyAndLeavesNothingBehind) {
  ASSERT_TRUE(server_->waitForOutput("super connection established")) << server_->out();
  bn::util::Runtime rt(1);  // outlives the connections below
  rt.start();
  // A second server, by hand, so that the test sees what its super connection receives.
  bn::service::ConnectRequest superRecord = record("admin", "s2");
  superRecord.ReferenceID = "x5";
  Peer super(rt, gatewayUrl(), superRecord);
  ASSERT_TRUE(super.connected());
  ASSERT_TRUE(eventually([&] { return gatewayHealth()["SuperConns"].size() == 2; })) << gatewayHealth().dump();

  // A client asks for it and leaves once the bind request is out.
  bn::service::ConnectRequest clientRecord = record("client", "c1");
  clientRecord.TargetServerId = "s2";
  auto client = std::make_unique<Peer>(rt, gatewayUrl(), clientRecord);
  auto b1 = client->await("b1");
  ASSERT_TRUE(b1);
  const std::string bindId = (*b1)["a2"];
  client->send(bn::tunnel::ComposeControl({{"a1", "b2"}, {"a2", bindId}}));
  auto b4 = super.await("b4");
  ASSERT_TRUE(b4);
  EXPECT_EQ((*b4)["a2"], bindId);
  EXPECT_EQ((*b4)["a4"], "c1");
  client.reset();
  ASSERT_TRUE(gateway_->waitForOutput("client with bindId:" + bindId + "has been removed from the pools."))
      << gateway_->out();

  // Its bind connection comes late: standby on the super connection, and the bind connection ends.
  bn::service::ConnectRequest bindRecord = record("server", "s2");
  bindRecord.ReferenceID = "x5";
  bindRecord.BindId = bindId;
  Peer bind(rt, gatewayUrl(), bindRecord);
  ASSERT_TRUE(bind.connected());
  auto b6 = super.await("b6");
  ASSERT_TRUE(b6);
  EXPECT_EQ((*b6)["a2"], bindId);
  EXPECT_EQ((*b6)["a5"], (*b4)["a5"]);
  EXPECT_TRUE(eventually([&] { return bind.ended(); }, 5s)) << "the gateway kept the late bind connection";

  // The real server is told the same when a late bind comes in its name, and goes on serving.
  bindRecord.Id = "s1";
  bindRecord.ReferenceID = "x0";
  Peer late(rt, gatewayUrl(), bindRecord);
  EXPECT_TRUE(server_->waitForOutput("server standby in the gateway with session#")) << server_->out();
  EXPECT_TRUE(eventually([&] { return late.ended(); }, 5s));

  auto health = gatewayHealth();
  EXPECT_TRUE(health["Sessions"].empty()) << health.dump();
  EXPECT_TRUE(health["ClientPool"].empty()) << health.dump();
  auto echo = probe({"echo", clientAddr(), "100000"});
  EXPECT_EQ(echo.status, 0) << echo.out << echo.err;
  EXPECT_NE(echo.out.find("identical: yes"), std::string::npos) << echo.out;
}

TEST_F(TunnelHealth, EachRoleAnswersItsHealthOnlyToItsCredentials) {
  ASSERT_TRUE(server_->waitForOutput("super connection established")) << server_->out();
  const std::vector<std::string> memory = {"Alloc",    "TotalAlloc", "Sys",          "Lookups",
                                           "Mallocs",  "Frees",      "HeapAlloc",    "HeapSys",
                                           "HeapIdle", "HeapInuse",  "HeapReleased", "HeapObjects"};
  auto keys = [&](std::vector<std::string> before, std::vector<std::string> after) {
    before.insert(before.end(), memory.begin(), memory.end());
    before.insert(before.end(), after.begin(), after.end());
    return before;
  };
  auto local = [](int port) { return "http://127.0.0.1:" + std::to_string(port) + "/health"; };
  struct Role {
    std::string name, url, user, pass;
    std::string missingRealm, wrongRealm, missingReason;
    std::vector<std::string> keys;
    std::string pointer, value;  // one value the report must hold
  };
  const Role roles[] = {
      {"gateway", gatewayHealthUrl(), kGatewayUser, kGatewayPass, "BN Gateway Health APIs", "Health APIs",
       "invalid authentication request.",
       keys({"Version", "GatewayID", "RefID", "IP", "PID", "NumOfConnSinceLaunch", "Sessions", "SuperConns",
             "ClientPool"},
            {"Report"}),
       "/SuperConns/0/serverId", "s1"},
      {"server", local(serverHealthPort_), "srv-user", "srv-pass", "Vola Server Health APIs", "Vola Server Health APIs",
       "not a basic aithentication request.",
       keys({}, {"Report", "ServerPool", "SConnList", "Version", "IP", "PID", "RefID", "AID", "GatewayURL"}),
       "/GatewayURL", gatewayUrl()},
      {"client", local(clientHealthPort_), "clt-user", "clt-pass", "BN Client Health APIs", "BN Client Health APIs",
       "not a basic aithentication request.",
       keys({}, {"Report", "Version", "IP", "PID", "AID", "RequestPool", "Sessions"}), "/AID", "c1"},
  };
  auto refusal = [](const std::string& reason) { return R"({"err":"internal error","reason":")" + reason + R"("})"; };
  for (const Role& r : roles) {
    ASSERT_TRUE(eventually([&] { return httpGet(r.url).status != 0; })) << r.name << " serves no health API";
    enum Want { Missing, Wrong, Right };
    const std::pair<std::optional<std::string>, Want> tries[] = {
        {std::nullopt, Missing},
        {"Bearer " + basicCredential(r.user, r.pass), Missing},
        {"Basic " + basicCredential(r.user, r.pass + "x"), Wrong},
        {"Basic " + basicCredential(r.user + "x", r.pass), Wrong},
        {"Basic " + basicCredential(r.user, r.pass), Right},
    };
    for (const auto& [auth, want] : tries) {
      SCOPED_TRACE(r.name + " with " + auth.value_or("no credentials"));
      std::map<std::string, std::string> headers;
      if (auth) {
        headers["Authorization"] = *auth;
      }
      HttpAnswer a = httpGet(r.url, headers);
      EXPECT_EQ(a.headers["content-type"], "application/json");
      if (want != Right) {
        EXPECT_EQ(a.status, 401);
        EXPECT_EQ(a.headers["www-authenticate"],
                  "Basic realm=\"" + (want == Missing ? r.missingRealm : r.wrongRealm) + "\"");
        EXPECT_EQ(a.body, refusal(want == Missing ? r.missingReason : "authentication failed."));
        continue;
      }
      ASSERT_EQ(a.status, 200) << a.body;
      auto report = nlohmann::ordered_json::parse(a.body);
      std::vector<std::string> got;
      for (const auto& [k, v] : report.items()) {
        got.push_back(k);
      }
      EXPECT_EQ(got, r.keys);
      EXPECT_EQ(report.value(nlohmann::ordered_json::json_pointer(r.pointer), ""), r.value) << a.body;
    }
  }

  // A server asked to guard its health API without credentials of its own lets nobody in.
  std::unique_ptr<Child> bare;
  int barePort = freePort();
  startServer(bare, resourcePort_, "x9", {"-hca", std::to_string(barePort), "-shc"});
  ASSERT_TRUE(eventually([&] { return httpGet(local(barePort)).status != 0; })) << bare->out();
  HttpAnswer empty = httpGet(local(barePort), {{"Authorization", "Basic " + basicCredential("", "")}});
  EXPECT_EQ(empty.status, 401);
  EXPECT_EQ(empty.body, refusal("authentication failed."));
}

// A refused client learns why: beside the line it always logged, the gateway's status and a reason
// from a fixed set; a gateway it cannot reach is named with its flag.
TEST(Refusals, TheClientLogsTheGatewaysStatusAndReason) {
  TunnelRig rig;
  RoleProc& gw = rig.startGateway();
  rig.startServer(gw, "s1", "x0");
  ASSERT_TRUE(rig.awaitSuperConns(gw, 1)) << gw->out();
  const std::string dead = "ws://127.0.0.1:" + std::to_string(freePort()) + "/agent";

  // The gateway's sessions, at most 50, held by one client.
  RoleProc& holder = rig.startClient(gw, "c3", "s1");
  std::vector<Raw> sessions;
  struct Case {
    const char* name;
    std::function<RoleProc&()> client;
    std::string line;
  };
  const Case cases[] = {
      {"bad token", [&]() -> RoleProc& { return rig.startClient(gw, "c1", "s1", {"-tkn", "no-such-token"}); },
       "[gateway refused the connection: status 401, token refused]"},
      {"unknown target", [&]() -> RoleProc& { return rig.startClient(gw, "c2", "s9"); },
       "[gateway refused the connection: status 401, target unknown]"},
      {"session limit",
       [&]() -> RoleProc& {
         while (sessions.size() < 50) {
           sessions.emplace_back(holder.port());
           if (!sessions.back().send("E") || !sessions.back().echo('a')) {
             ADD_FAILURE() << "session " << sessions.size() << " did not pair\n" << holder->out();
             break;
           }
         }
         return holder;
       },
       "[gateway refused the connection: status 401, session limit]"},
      {"service down",
       [&]() -> RoleProc& {
         sessions.clear();
         rig.service->stop();
         return rig.startClient(gw, "c1", "s1");
       },
       "[gateway refused the connection: status 401, service unavailable]"},
      {"gateway down", [&]() -> RoleProc& { return rig.startClient(gw, "c2", "s1", {"-hst", dead}); },
       "[gateway " + dead + " (-hst) unreachable: dial tcp 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    RoleProc& client = c.client();
    EXPECT_TRUE(rig.refused(client)) << c.name;
    EXPECT_TRUE(client->waitForOutput(c.line, 5s)) << c.name << "\n" << client->out();
    EXPECT_NE(client->out().find("[error while adding the client inst.]"), std::string::npos) << client->out();
  }
}

// A client reaches the server it names and no other: with only "s10" connected, a client of the
// same group asking for "s1" (a part of s10's id) is refused, not routed to s10.
TEST(Refusals, ATargetIsMatchedByItsWholeId) {
  TunnelRig rig;
  RoleProc& gw = rig.startGateway();
  RoleProc& s10 = rig.startServer(gw, "s10", "x0");
  ASSERT_TRUE(rig.awaitSuperConns(gw, 1)) << gw->out();
  RoleProc& client = rig.startClient(gw, "c1", "s1");
  EXPECT_TRUE(rig.refused(client)) << client->out();
  EXPECT_TRUE(client->waitForOutput("[gateway refused the connection: status 401, target unknown]", 5s))
      << client->out();
  EXPECT_NE(gw->out().find("superconn associated with server agent#s1 could not be found."), std::string::npos)
      << gw->out();
  EXPECT_EQ(s10->out().find("successful added resource"), std::string::npos) << s10->out();
  // s10 itself is reached
  RoleProc& right = rig.startClient(gw, "c2", "s10");
  EXPECT_EQ(run({binPath("netprobe"), "echo", right.address(), "1000"}, {}, 20s).status, 0) << right->out();
}

// With the service's silence window twice the gateway's report period, as in the demo, the
// gateway stays listed between its reports: sessions succeed through many periods in a row.
TEST(Holding, ATunnelHoldsThroughManyReportPeriods) {
  TunnelRig rig({}, 1.0);  // reports every 0.5 s
  RoleProc& gw = rig.startGateway();
  rig.startServer(gw, "s1", "x0");
  ASSERT_TRUE(rig.awaitSuperConns(gw, 1)) << gw->out();
  RoleProc& client = rig.startClient(gw, "c1", "s1");
  const auto end = std::chrono::steady_clock::now() + 5s;
  int trips = 0;
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(rig.roundTrip(client)) << "round trip " << trips << "\n" << client->out();
    ++trips;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GE(trips, 10);
}

// A window shorter than the report period drops the gateway from the list between its reports: a
// session asked for then is refused, and the server says which gateway of which zone is not listed.
TEST(Holding, AGatewayOutOfTheListIsNamedByTheServer) {
  TunnelRig rig({}, 0.2);
  RoleProc& gw = rig.startGateway();
  RoleProc& server = rig.startServer(gw, "s1", "x0");
  ASSERT_TRUE(rig.awaitSuperConns(gw, 1)) << gw->out();
  RoleProc& client = rig.startClient(gw, "c1", "s1");
  const std::regex line(R"(\[gateway \S+ of zone z1 is not in the connectivity service's gateway list .*: the request of client#c1 \(bind#\w+\) is refused\])");
  EXPECT_TRUE(eventually(
      [&] {
        (void)rig.roundTrip(client, 3s);
        return std::regex_search(server->out(), line);
      },
      30s))
      << server->out();
}

}  // namespace
