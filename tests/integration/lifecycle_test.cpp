// How a running agent ends: the console interrupt stops its role, drains it for a bounded time and
// the process returns normally with the interrupt's line, tunnelled sessions open or not.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "support/agent.hpp"
#include "support/process.hpp"
#include "support/raw.hpp"
#include "support/standin.hpp"
#include "util/base64.hpp"

using namespace bn::test;
using namespace std::chrono_literals;

namespace {

std::string bin(const std::string& name) { return std::string(BN_BIN_DIR) + "/" + name; }

const std::string kInterruptLine = std::string(kExceptionBanner) + "system interrupted.";

// The drain takes at most 2 s; anything far beyond is a role that does not stop.
constexpr auto kEndBound = 5s;

bool hasLine(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l == line) {
      return true;
    }
  }
  return false;
}

// A service that takes connections and never answers: the kernel accepts them into the backlog.
class SilentService {
 public:
  SilentService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~SilentService() { ::close(fd_); }
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

const char* const kGatewayUser = "gw";
const char* const kGatewayPass = "gw-secret";
std::string gatewayToken() { return bn::util::Base64Encode(std::string(kGatewayUser) + ":" + kGatewayPass); }

std::vector<std::string> gatewayArgs(const std::string& serviceUrl, int port) {
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/agent";
  return {BN_AGENT_BIN, "-mod", "gateway", "-zon", "z1", "-sst", serviceUrl, "-hst", url,
          "-gpt", "127.0.0.1:" + std::to_string(port), "-tkn", gatewayToken()};
}

// The stand-in service, a resource, and a gateway, a server and a client carrying one echo session.
class Running : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    service_ = std::make_unique<StandIn>("serviceCert: service.pem\nserviceKey: service.key\n"
                                         "tokens:\n"
                                         "  - {token: " + gatewayToken() +
                                         ", status: \"192001\", code: \"200\", devId: gw}\n"
                                         "  - {token: agent-token, status: \"192001\", code: \"200\", devId: agent}\n"
                                         "agents:\n"
                                         "  - {id: c1, groups: [g1]}\n"
                                         "  - {id: s1, groups: [g1]}\n",
                                         false, serviceIdentity(keys_), keys_.env());
    resource_ = std::make_unique<Child>(std::vector<std::string>{bin("netprobe"), "serve", "127.0.0.1:0"});
    ASSERT_TRUE(resource_->waitForOutput("netprobe listening on "));
    const std::string out = resource_->out();
    const int resourcePort = std::stoi(out.substr(out.find(" on ") + 4));
    const int gatewayPort = freePort();
    clientPort_ = freePort();
    const std::string gatewayUrl = "ws://127.0.0.1:" + std::to_string(gatewayPort) + "/agent";

    gateway_ = std::make_unique<Child>(gatewayArgs(service_->url(), gatewayPort), agentEnv(gwHome_, keys_));
    ASSERT_TRUE(gateway_->waitForOutput("gateway is listening")) << gateway_->out();
    ProcOptions so = agentEnv(srvHome_, keys_);
    so.env["BN_INSTANCE_INDEX"] = "x0";
    server_ = std::make_unique<Child>(
        std::vector<std::string>{BN_AGENT_BIN, "-mod", "server", "-hst", gatewayUrl, "-grp", "g1", "-aid", "s1",
                                 "-zon", "z1", "-rht", "127.0.0.1", "-rpt", std::to_string(resourcePort), "-sst",
                                 service_->url(), "-tkn", "agent-token", "-hca", ""},
        so);
    client_ = std::make_unique<Child>(
        std::vector<std::string>{BN_AGENT_BIN, "-mod", "client", "-hst", gatewayUrl, "-grp", "g1", "-aid", "c1",
                                 "-tid", "s1", "-lpt", "127.0.0.1:" + std::to_string(clientPort_), "-tkn",
                                 "agent-token", "-hca", ""},
        agentEnv(cltHome_, keys_));
    ASSERT_TRUE(client_->waitForOutput("client is listening on port#")) << client_->out();
    ASSERT_TRUE(server_->waitForOutput("super connection established")) << server_->out() << gateway_->out();
  }

  Child& role(const std::string& name) {
    return name == "gateway" ? *gateway_ : name == "server" ? *server_ : *client_;
  }

  TestDeployment keys_;
  TempDir gwHome_, srvHome_, cltHome_;
  std::unique_ptr<StandIn> service_;
  std::unique_ptr<Child> resource_, gateway_, server_, client_;
  int clientPort_ = 0;
};

TEST_P(Running, InterruptEndsTheRoleNormallyWithItsLineWhileASessionIsOpen) {
  Raw session(clientPort_);
  ASSERT_TRUE(session.send("E"));
  ASSERT_TRUE(session.echo('a')) << "no session through the tunnel\n" << client_->out() << gateway_->out();

  Child& r = role(GetParam());
  const auto start = std::chrono::steady_clock::now();
  // Killed after the bound: the status is then 128 + SIGKILL.
  const int status = r.stop(SIGINT, kEndBound);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(status, 1) << "after " << took.count() << " ms\n" << r.out() << r.err();
  EXPECT_TRUE(hasLine(r.out(), kInterruptLine)) << r.out();
}

INSTANTIATE_TEST_SUITE_P(Roles, Running, testing::Values("gateway", "server", "client"),
                         [](const testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

// A service that takes connections and never answers costs the gateway a time-out per call, not its
// life: the start-up report fails with its reason in the log and the gateway goes on to serve.
TEST(SilentService, GatewayStartsAfterTheReportTimesOutAndServes) {
  TestDeployment keys;
  TempDir home;
  SilentService service;
  ProcOptions opt = agentEnv(home, keys);
  opt.env["BN_HTTP_STALL_TIMEOUT_MS"] = "1000";
  const int port = freePort();
  Child gateway(gatewayArgs(service.url(), port), opt);
  ASSERT_TRUE(gateway.waitForOutput("gateway is listening")) << gateway.out();
  EXPECT_NE(gateway.out().find("no progress for 1 s"), std::string::npos) << gateway.out();
  EXPECT_NE(httpGet("http://127.0.0.1:" + std::to_string(port) + "/health").status, 0) << gateway.out();
  EXPECT_EQ(gateway.stop(SIGINT, kEndBound), 1) << gateway.out();
}

// Before the role runs there is nothing to drain: an interrupt or SIGTERM ends the process at once,
// whatever it waits for.
struct EarlyInterrupt {
  const char* name;
  int sig;
  bool dialogue;  // the certificate request dialogue, else a gateway start-up stuck on its service
};

void PrintTo(const EarlyInterrupt& c, std::ostream* os) { *os << c.name; }

class InterruptBeforeTheRole : public testing::TestWithParam<EarlyInterrupt> {};

TEST_P(InterruptBeforeTheRole, EndsTheProcessWithItsLine) {
  const EarlyInterrupt& c = GetParam();
  TestDeployment keys;
  TempDir home;
  SilentService service;
  ProcOptions opt = agentEnv(home, keys);
  std::unique_ptr<Child> agent;
  if (c.dialogue) {
    opt.cwd = home.path();
    opt.input = "";  // open, and nothing typed
    agent = std::make_unique<Child>(std::vector<std::string>{BN_AGENT_BIN, "-gen"}, opt);
    ASSERT_TRUE(agent->waitForOutput("Common Name")) << agent->out();
  } else {
    agent = std::make_unique<Child>(gatewayArgs(service.url(), freePort()), opt);
    // Start-up waits for the first usage report, which this service never answers.
    ASSERT_TRUE(agent->waitForOutput("instantiate usage..")) << agent->out();
    ASSERT_EQ(agent->out().find("gateway is listening"), std::string::npos) << agent->out();
  }
  const int status = agent->stop(c.sig, kEndBound);
  EXPECT_EQ(status, 1) << agent->out() << agent->err();
  EXPECT_TRUE(hasLine(agent->out(), kInterruptLine)) << agent->out();
}

INSTANTIATE_TEST_SUITE_P(Cases, InterruptBeforeTheRole,
                         testing::Values(EarlyInterrupt{"GatewayStartUpSigint", SIGINT, false},
                                         EarlyInterrupt{"GatewayStartUpSigterm", SIGTERM, false},
                                         EarlyInterrupt{"CertificateDialogueSigint", SIGINT, true}),
                         [](const testing::TestParamInfo<EarlyInterrupt>& p) { return std::string(p.param.name); });

}  // namespace
