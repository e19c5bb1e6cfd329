// A gateway's start-up waits for its first usage report, whether the service answers or not.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/agent.hpp"
#include "support/standin.hpp"

namespace {

using bn::test::Child;
using nlohmann::json;

class GatewayStartUp : public testing::Test {
 protected:
  // Starts a gateway against the service URL and waits until start-up has completed: the role
  // listens, or (while no gateway role is built) start-up ends after the validation.
  std::string startGateway(const std::string& serviceUrl) {
    std::string port = std::to_string(bn::test::freePort());
    bn::test::ProcOptions o;
    o.cwd = work_.path();
    o.env = deployment_.env();
    o.env["HOME"] = home_.path();
    o.unset = {"CF_INSTANCE_INDEX", "BN_INSTANCE_INDEX", "VCAP_APPLICATION", "HTTP_PROXY", "http_proxy", "NO_PROXY"};
    Child gw({BN_AGENT_BIN, "-mod", "gateway", "-zon", "z1", "-sst", serviceUrl, "-lpt", ":" + port, "-gpt", ":" + port,
              "-hst", "wss://gw.example:8443", "-tkn", "gw-token"},
             o);
    auto done = [&] {
      std::string out = gw.out();
      return out.find(bn::test::kExceptionBanner) != std::string::npos ||
             out.find("gateway is listening on the port#") != std::string::npos;
    };
    for (int i = 0; i < 1000 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(done()) << gw.out() << gw.err();
    std::string out = gw.out();
    gw.stop(SIGINT);
    return out;
  }

  bn::test::TestDeployment deployment_;
  bn::test::TempDir work_, home_;
};

TEST_F(GatewayStartUp, FirstReportReachesTheServiceBeforeStartUpCompletes) {
  bn::test::StandIn svc("serviceCert: service.pem\nserviceKey: service.key\ntokens:\n  - {token: gw-token}\n", false,
                        bn::test::serviceIdentity(deployment_), deployment_.env());
  std::string out = startGateway(svc.url());
  size_t instantiate = out.find("[instantiate usage..]");
  ASSERT_NE(instantiate, std::string::npos) << out;
  EXPECT_EQ(out.find("UsageReporting"), std::string::npos) << out;  // no failure logged
  json reports = json::parse(svc.get("/standin/reports"));
  ASSERT_EQ(reports.size(), 1u) << reports.dump();
  EXPECT_EQ(reports[0]["accepted"], true) << reports.dump();
  EXPECT_EQ(reports[0]["zone"], "z1");
  EXPECT_EQ(reports[0]["body"]["cfRoutingURL"], "wss://gw.example:8443");
  EXPECT_EQ(reports[0]["body"]["lastUsage"], 0);
  EXPECT_EQ(out.find("gw-token"), std::string::npos);
}

TEST_F(GatewayStartUp, AFailedFirstReportIsLoggedAndStartUpGoesOn) {
  std::string stopped = "http://127.0.0.1:" + std::to_string(bn::test::freePort());
  std::string out = startGateway(stopped);
  size_t instantiate = out.find("[instantiate usage..]");
  ASSERT_NE(instantiate, std::string::npos) << out;
  EXPECT_NE(out.find("[GetPublicKey get cert call failed.]", instantiate), std::string::npos) << out;
  EXPECT_NE(out.find("[UsageReporting getting encrypted key errors.]", instantiate), std::string::npos) << out;
  // and says in plain words that the service (-sst) is out of reach
  EXPECT_NE(out.find("[connectivity service " + stopped + " (-sst) unreachable: ", instantiate), std::string::npos)
      << out;
  // Start-up went past the validation: no validation failure ended it.
  std::string tail = out.substr(out.find("[UsageReporting getting encrypted key errors.]"));
  EXPECT_TRUE(tail.find("gateway is listening on the port#") != std::string::npos ||
              tail.find(std::string(bn::test::kExceptionBanner) + "unknown agent mode") != std::string::npos)
      << out;
}

// A port in use ends the start with the reason and status 1, before the first report; the gateway
// does not run on without its listener.
TEST_F(GatewayStartUp, ATakenPortEndsStartUpWithItsReason) {
  bn::test::TakenPort taken;
  const std::string address = "127.0.0.1:" + std::to_string(taken.port());

  bn::test::Agent agent;
  agent.timeout = std::chrono::seconds(30);
  std::string stopped = "http://127.0.0.1:" + std::to_string(bn::test::freePort());
  auto r = agent({"-mod", "gateway", "-zon", "z1", "-sst", stopped, "-gpt", address, "-hst", "wss://gw.example:8443"},
                 deployment_.env());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(r.out.ends_with(std::string(bn::test::kExceptionBanner) + "listen tcp " + address +
                              ": bind: Address already in use (-gpt)\n"))
      << r.out;
  EXPECT_EQ(r.out.find("[instantiate usage..]"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("gateway is listening"), std::string::npos) << r.out;
}

}  // namespace
