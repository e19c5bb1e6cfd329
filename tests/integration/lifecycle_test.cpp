// How a running agent ends: the console interrupt stops its role, drains it for a bounded time and
// the process returns normally with the interrupt's line, tunnelled sessions open or not.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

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

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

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


// A datagram socket in the role of a service manager's notification socket (NOTIFY_SOCKET).
class NotifySocket {
 public:
  NotifySocket() : path_(dir_.file("notify")) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& path() const { return path_; }
  // The messages that came within the wait, joined by blanks.
  std::string received(std::chrono::milliseconds wait) {
    std::string all;
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(wait.count())) == 1) {
      char buf[256];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        break;
      }
      all += (all.empty() ? "" : " ") + std::string(buf, size_t(n));
      wait = 0ms;
    }
    return all;
  }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

// A role that cannot have a port it is given ends at once with status 1, its last line naming the
// flag, the address and the reason, before it says a word to the service; it never tells a service
// manager it is up. One that can, does.
TEST(StartFailure, APortThatCannotBeHadEndsTheRoleBeforeTheService) {
  TestDeployment keys;
  StandIn service("serviceCert: service.pem\nserviceKey: service.key\nrecord: true\n"
                  "tokens:\n  - {token: " + gatewayToken() + ", status: \"192001\", code: \"200\", devId: gw}\n",
                  false, serviceIdentity(keys), keys.env());
  TakenPort taken;
  const std::string busy = "127.0.0.1:" + std::to_string(taken.port());
  const std::string free = "127.0.0.1:" + std::to_string(freePort());
  const std::string gw = "ws://" + free + "/agent";
  auto gateway = [&](const std::string& gpt) {
    return std::vector<std::string>{"-mod", "gateway", "-zon", "z1", "-sst", service.url(), "-hst", gw,
                                    "-gpt", gpt, "-tkn", gatewayToken()};
  };
  auto client = [&](const std::string& lpt, const std::string& hca) {
    return std::vector<std::string>{"-mod", "client", "-hst", gw, "-grp", "g1", "-aid", "c1", "-tid", "s1",
                                    "-lpt", lpt, "-tkn", "agent-token", "-hca", hca};
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string failure;
  };
  const Case cases[] = {
      {"gateway port taken", gateway(busy), "listen tcp " + busy + ": bind: Address already in use (-gpt)"},
      {"gateway port malformed", gateway("abc"), "listen tcp abc: address abc: missing port in address (-gpt)"},
      {"client port taken", client(busy, ""), "listen tcp " + busy + ": bind: Address already in use (-lpt)"},
      {"client port malformed", client("24038", ""), "listen tcp 24038: address 24038: missing port in address (-lpt)"},
      {"client health taken", client(free, busy), "listen tcp " + busy + ": bind: Address already in use (-hca)"},
      {"server health taken",
       {"-mod", "server", "-hst", gw, "-grp", "g1", "-aid", "s1", "-zon", "z1", "-rht", "127.0.0.1", "-rpt", "1",
        "-sst", service.url(), "-tkn", "agent-token", "-hca", std::to_string(taken.port())},
       "listen tcp :" + std::to_string(taken.port()) + ": bind: Address already in use (-hca)"},
  };
  NotifySocket manager;
  for (const Case& c : cases) {
    Agent agent;
    agent.timeout = kEndBound;  // killed past it: the status is then not 1
    std::map<std::string, std::string> env = keys.env();
    env["NOTIFY_SOCKET"] = manager.path();
    auto r = agent(c.args, env);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out;
    EXPECT_EQ(FailureText(r.out), c.failure) << c.name << "\n" << r.out;
  }
  EXPECT_EQ(manager.received(0ms), "");
  EXPECT_EQ(nlohmann::json::parse(service.get("/standin/requests")).size(), 0u) << service.get("/standin/requests");

  TempDir home;
  ProcOptions o = agentEnv(home, keys);
  o.env["NOTIFY_SOCKET"] = manager.path();
  std::vector<std::string> args = gateway(free);
  args.insert(args.begin(), BN_AGENT_BIN);
  Child running(args, o);
  ASSERT_TRUE(running.waitForOutput("gateway is listening")) << running.out();
  EXPECT_EQ(manager.received(5s), "READY=1");
  EXPECT_EQ(running.stop(SIGINT, kEndBound), 1);
}

// A role whose service cannot be reached at start still starts, and says so once, naming -sst.
TEST(StartFailure, AnUnreachableServiceIsNamedAtStart) {
  TestDeployment keys;
  const std::string dead = "http://127.0.0.1:" + std::to_string(freePort());
  const std::string gw = "ws://127.0.0.1:" + std::to_string(freePort()) + "/agent";
  const std::vector<std::vector<std::string>> roles = {
      gatewayArgs(dead, freePort()),
      {BN_AGENT_BIN, "-mod", "server", "-hst", gw, "-grp", "g1", "-aid", "s1", "-zon", "z1", "-rht", "127.0.0.1",
       "-rpt", "1", "-sst", dead, "-tkn", "agent-token", "-hca", ""},
  };
  for (const auto& args : roles) {
    TempDir home;
    Child role(args, agentEnv(home, keys));
    const std::string line = "[connectivity service " + dead + " (-sst) unreachable: ";
    EXPECT_TRUE(role.waitForOutput(line)) << args[2] << "\n" << role.out();
    std::this_thread::sleep_for(1s);  // a few exchanges later: said once, and the role still runs
    EXPECT_EQ(occurrences(role.out(), line), 1u) << role.out();
    EXPECT_TRUE(role.running()) << role.out();
    EXPECT_EQ(role.stop(SIGINT, kEndBound), 1) << role.out();
  }
}

}  // namespace
