// A role built from the role table inside this process: Hire opens its listeners, Fire closes them
// and ends every task of the role.
#include "core/role.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "core/agent_ops.hpp"
#include "support/logcapture.hpp"
#include "support/process.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

using namespace bn;
using namespace std::chrono_literals;

namespace {

// Whether a connection to the loopback port is taken (by the kernel, on behalf of a listener).
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string local(int port) { return "127.0.0.1:" + std::to_string(port); }

struct Row {
  const char* mode;
  // Fills the role's own settings; ports: every address the role listens on.
  std::function<void(conf::Config&, std::vector<int>& ports)> fill;
};

const Row kRows[] = {
    {"client",
     [](conf::Config& c, std::vector<int>& ports) {
       ports = {test::freePort(), test::freePort(), test::freePort()};
       c.LocalPort = local(ports[0]);
       c.ResourcePorts = local(ports[1]);
       c.HealthPort = local(ports[2]);
       c.TargetServerId = "s1";
     }},
    {"gateway",
     [](conf::Config& c, std::vector<int>& ports) {
       ports = {test::freePort()};
       c.FuseModePort = local(ports[0]);
     }},
};

TEST(Role, FireClosesTheListenersOfHireAndEndsEveryTask) {
  test::LogCapture logs;  // the roles log to the console; a dial to the closed gateway fails loudly
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.mode);
    util::Runtime rt(2);
    rt.start();
    auto settings = std::make_shared<conf::Config>();
    settings->ClientType = row.mode;
    settings->Id = "c1";
    settings->GroupID = "g1";
    // Nothing listens there: a consumer's connection fails at once and ends its task.
    settings->GatewayHost = *schema::ParseUrl("ws://" + local(test::freePort()) + "/agent");
    std::vector<int> ports;
    row.fill(*settings, ports);
    settings->isValidSettings = true;

    const core::RoleKind* kind = core::FindRole(row.mode);
    ASSERT_TRUE(kind && kind->build);
    auto ctx = std::make_shared<core::RoleContext>(settings, conf::Timing{}, rt);
    std::shared_ptr<core::AgentIntr> role = kind->build(ctx);
    auto hired = util::waitFor(rt.io().get_executor(), role->Hire());
    ASSERT_TRUE(hired) << hired.error().msg;
    for (int port : ports) {
      EXPECT_TRUE(test::eventually([&] { return accepts(port); }, 5s)) << "port " << port << " after Hire";
    }
    EXPECT_FALSE(ctx->tasks().drain(0ms)) << "Hire left no task running";

    role->Fire();
    for (int port : ports) {
      EXPECT_TRUE(test::eventually([&] { return !accepts(port); }, 5s)) << "port " << port << " after Fire";
    }
    EXPECT_TRUE(ctx->tasks().drain(2s)) << ctx->tasks().size() << " tasks left after Fire\n" << logs.all();
  }
}

// A role whose first port is taken fails Hire, and nothing of it keeps running: no listener, no task.
TEST(Role, HireFailsOnATakenPortAndLeavesNothingRunning) {
  test::LogCapture logs;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.mode);
    util::Runtime rt(2);
    rt.start();
    auto settings = std::make_shared<conf::Config>();
    settings->ClientType = row.mode;
    settings->Id = "c1";
    settings->GroupID = "g1";
    settings->GatewayHost = *schema::ParseUrl("ws://" + local(test::freePort()) + "/agent");
    std::vector<int> ports;
    row.fill(*settings, ports);
    settings->isValidSettings = true;
    // Someone else listens on the role's first port.
    int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(ports[0]));
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(taken, 4), 0);

    auto ctx = std::make_shared<core::RoleContext>(settings, conf::Timing{}, rt);
    std::shared_ptr<core::AgentIntr> role = core::FindRole(row.mode)->build(ctx);
    auto hired = util::waitFor(rt.io().get_executor(), role->Hire());
    EXPECT_FALSE(hired) << "Hire succeeded on a taken port";
    EXPECT_TRUE(ctx->tasks().drain(2s)) << ctx->tasks().size() << " tasks left after a failed Hire\n" << logs.all();
    for (size_t i = 1; i < ports.size(); ++i) {
      EXPECT_TRUE(test::eventually([&] { return !accepts(ports[i]); }, 5s)) << "port " << ports[i] << " still served";
    }
    ::close(taken);
  }
}

}  // namespace
