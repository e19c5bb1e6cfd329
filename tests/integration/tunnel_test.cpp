// The plain tunnel end to end: the stand-in service, a gateway, a server, a client and a resource,
// all real processes on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "conf/config.hpp"
#include "conf/config_json.hpp"
#include "core/wsocket.hpp"
#include "support/process.hpp"
#include "support/standin.hpp"
#include "util/base64.hpp"
#include "util/runtime.hpp"

using namespace bn::test;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

std::string bin(const std::string& name) { return std::string(BN_BIN_DIR) + "/" + name; }

// Environment of every agent: short periods, a fresh home, the deployment's key material.
ProcOptions agentEnv(const TempDir& home, const TestDeployment& deployment) {
  ProcOptions o;
  o.cwd = home.path();
  o.env = deployment.env();
  o.env.insert({{"HOME", home.path()},
           {"BN_GATEWAY_LIST_VALIDATE_MS", "300"},
           {"BN_REPORT_DUR_MS", "500"},
           {"BN_PAIRING_TIMEOUT_MS", "1500"},
           {"BN_PENDING_TIMEOUT_MS", "5000"}});
  o.unset = {"CF_INSTANCE_INDEX", "BN_INSTANCE_INDEX", "VCAP_APPLICATION", "HTTP_PROXY", "HTTPS_PROXY",
             "http_proxy", "https_proxy"};
  return o;
}

class Tunnel : public testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<StandIn>("serviceCert: service.pem\nserviceKey: service.key\n"
                                         "silence: 3\n"
                                         "tokens:\n"
                                         "  - {token: gw-token, status: \"192001\", code: \"200\", devId: gw}\n"
                                         "  - {token: agent-token, status: \"192001\", code: \"200\", devId: agent}\n"
                                         "agents:\n"
                                         "  - {id: c1, groups: [g1]}\n"
                                         "  - {id: s1, groups: [g1]}\n"
                                         "  - {id: lonely, groups: [g2]}\n",
                                         false, serviceIdentity(keys_), keys_.env());
    resource_ = std::make_unique<Child>(std::vector<std::string>{bin("netprobe"), "serve", "127.0.0.1:0"});
    ASSERT_TRUE(resource_->waitForOutput("netprobe listening on "));
    std::string out = resource_->out();
    resourcePort_ = std::stoi(out.substr(out.find(" on ") + 4));
    gatewayPort_ = freePort();
    clientPort_ = freePort();
    startGateway();
    startServer(server_, resourcePort_);
    startClient(client_, clientPort_, "s1");
  }

  std::string gatewayUrl() const { return "ws://127.0.0.1:" + std::to_string(gatewayPort_) + "/agent"; }

  void startGateway() {
    gateway_ = std::make_unique<Child>(
        std::vector<std::string>{BN_AGENT_BIN, "-mod", "gateway", "-zon", "z1", "-sst", service_->url(), "-hst",
                                 gatewayUrl(), "-gpt", "127.0.0.1:" + std::to_string(gatewayPort_), "-tkn", "gw-token",
                                 "-bkl", "192.0.2.1"},
        agentEnv(gwHome_, keys_));
    ASSERT_TRUE(gateway_->waitForOutput("gateway is listening")) << gateway_->out();
  }

  void startServer(std::unique_ptr<Child>& c, int resourcePort, const std::string& index = "x0") {
    ProcOptions o = agentEnv(srvHome_, keys_);
    o.env["BN_INSTANCE_INDEX"] = index;
    c = std::make_unique<Child>(std::vector<std::string>{BN_AGENT_BIN, "-mod", "server", "-hst", gatewayUrl(), "-grp",
                                                         "g1", "-aid", "s1", "-zon", "z1", "-rht", "127.0.0.1", "-rpt",
                                                         std::to_string(resourcePort), "-sst", service_->url(), "-tkn",
                                                         "agent-token", "-hca", ""},
                                o);
  }

  void startClient(std::unique_ptr<Child>& c, int port, const std::string& target) {
    c = std::make_unique<Child>(std::vector<std::string>{BN_AGENT_BIN, "-mod", "client", "-hst", gatewayUrl(), "-grp",
                                                         "g1", "-aid", "c1", "-tid", target, "-lpt",
                                                         "127.0.0.1:" + std::to_string(port), "-tkn", "agent-token",
                                                         "-hca", ""},
                                agentEnv(cltHome_, keys_));
    ASSERT_TRUE(c->waitForOutput("client is listening on port#")) << c->out();
  }

  RunResult probe(std::vector<std::string> args, std::chrono::milliseconds timeout = 60s) {
    args.insert(args.begin(), bin("netprobe"));
    return run(args, {}, timeout);
  }
  std::string clientAddr() const { return "127.0.0.1:" + std::to_string(clientPort_); }

  TestDeployment keys_;
  TempDir gwHome_, srvHome_, cltHome_;
  std::unique_ptr<StandIn> service_;
  std::unique_ptr<Child> resource_, gateway_, server_, client_;
  int resourcePort_ = 0, gatewayPort_ = 0, clientPort_ = 0;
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
  for (int i = 0; i < 50 && reported < want; ++i) {
    std::this_thread::sleep_for(200ms);
    reported = 0;
    for (const auto& r : nlohmann::json::parse(service_->get("/standin/reports"))) {
      if (r.value("accepted", false)) {
        reported += r["body"].value("lastUsage", std::int64_t{0});
      }
    }
  }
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
  bn::conf::Config good;
  good.Id = "c1";
  good.ClientType = "client";
  good.TargetServerId = "s1";
  good.GroupID = "g1";
  good.OperationType = "b0";
  good.GatewayHost = *bn::schema::ParseUrl(gatewayUrl());
  auto header = [](const bn::conf::Config& c) { return bn::util::Base64Encode(bn::conf::ToJson(c)); };
  bn::conf::Config wrongHost = good;
  wrongHost.GatewayHost = *bn::schema::ParseUrl("ws://elsewhere:1/agent");
  bn::conf::Config noServer = good;
  noServer.TargetServerId = "nobody";
  bn::conf::Config ownId = good;  // an agent asking for itself (its super connection exists)
  ownId.Id = "s1";
  ownId.TargetServerId = "s1";
  bn::conf::Config otherGroup = good;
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
      {{{"bn-config", header(noServer)}, {"Authorization", "agent-token"}}, "superconn associated with server agent#nobody"},
      {{{"bn-config", header(ownId)}, {"Authorization", "agent-token"}}, "group validation failed."},
      {{{"bn-config", header(otherGroup)}, {"Authorization", "agent-token"}}, "group is invalid."},
      {{{"bn-config", header(good)}, {"Authorization", "agent-token"}, {"x-forwarded-for", "192.0.2.1"}},
       "request ip is prohibited."},
  };
  bn::util::Runtime rt(1);
  rt.start();
  for (const Case& c : cases) {
    bn::core::DialOptions o;
    o.headers = c.headers;
    bn::core::HandshakeRefusal refusal;
    auto r = asio::co_spawn(rt.io(), bn::core::DialWebSocket(asio::make_strand(rt.io()), gatewayUrl(), o, &refusal),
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
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (transfer.running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(transfer.running()) << "the consumer's connection did not end";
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
  for (int i = 0; i < 50 && gateway_->out().find("due to a duplicate super channel.") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(gateway_->out().find("connection reject for agent# s1 due to a duplicate super channel."),
            std::string::npos);
  EXPECT_EQ(twin->out().find("super connection established"), std::string::npos);
}

}  // namespace
