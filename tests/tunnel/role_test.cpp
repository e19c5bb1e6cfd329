// A role built from the role table inside this process: Hire opens its listeners, Fire closes them
// and ends every task of the role.
#include "tunnel/role.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "tunnel/agent_ops.hpp"
#include "support/logcapture.hpp"
#include "support/process.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

using namespace bn;
using namespace std::chrono_literals;

namespace {

std::string local(int port) { return "127.0.0.1:" + std::to_string(port); }

struct Row {
  const char* mode;
  // The role's own settings; ports: every address the role listens on.
  std::function<std::shared_ptr<settings::Config>(std::vector<int>& ports)> make;
};

const Row kRows[] = {
    {"client",
     [](std::vector<int>& ports) {
       auto c = std::make_shared<settings::ClientSettings>();
       ports = {test::freePort(), test::freePort(), test::freePort()};
       c->LocalPort = local(ports[0]);
       c->ResourcePorts = local(ports[1]);
       c->HealthPort = local(ports[2]);
       c->TargetServerId = "s1";
       return c;
     }},
    {"gateway",
     [](std::vector<int>& ports) {
       auto c = std::make_shared<settings::GatewaySettings>();
       ports = {test::freePort()};
       c->FuseModePort = local(ports[0]);
       return c;
     }},
};

struct Built {
  tunnel::RoleContextPtr ctx;
  std::shared_ptr<tunnel::AgentIntr> role;
};

Built build(const Row& row, util::Runtime& rt, std::vector<int>& ports) {
  std::shared_ptr<settings::Config> settings = row.make(ports);
  settings->ClientType = row.mode;
  settings->Id = "c1";
  settings->GroupID = "g1";
  // Nothing listens there: a consumer's connection fails at once and ends its task.
  settings->GatewayHost = *schema::ParseUrl("ws://" + local(test::freePort()) + "/agent");
  settings->isValidSettings = true;
  const tunnel::RoleKind* kind = tunnel::FindRole(row.mode);
  EXPECT_TRUE(kind && kind->build);
  auto ctx = std::make_shared<tunnel::RoleContext>(settings, settings::Timing{}, rt);
  return {ctx, kind->build(ctx)};
}

Result<> hire(util::Runtime& rt, tunnel::AgentIntr& role) {
  return util::waitFor(rt.io().get_executor(), role.Hire());
}

TEST(Role, FireClosesTheListenersOfHireAndEndsEveryTask) {
  test::LogCapture logs;  // the roles log to the console; a dial to the closed gateway fails loudly
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.mode);
    util::Runtime rt(2);
    rt.start();
    std::vector<int> ports;
    Built b = build(row, rt, ports);
    auto& ctx = b.ctx;
    auto& role = b.role;
    auto hired = hire(rt, *role);
    ASSERT_TRUE(hired) << hired.error().msg;
    for (int port : ports) {
      EXPECT_TRUE(test::eventually([&] { return test::accepts(port); }, 5s)) << "port " << port << " after Hire";
    }
    EXPECT_FALSE(ctx->tasks().drain(0ms)) << "Hire left no task running";

    role->Fire();
    for (int port : ports) {
      EXPECT_TRUE(test::eventually([&] { return !test::accepts(port); }, 5s)) << "port " << port << " after Fire";
    }
    // Awaited on an I/O thread, as the api mode does.
    EXPECT_TRUE(util::waitFor(rt.io().get_executor(), ctx->tasks().drained(2s)))
        << ctx->tasks().size() << " tasks left after Fire\n" << logs.all();
  }
}

// A role whose first port is taken fails Hire with the reason, and nothing of it keeps running: no
// listener, no task.
TEST(Role, HireFailsOnATakenPortAndLeavesNothingRunning) {
  test::LogCapture logs;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.mode);
    util::Runtime rt(2);
    rt.start();
    std::vector<int> ports;
    Built b = build(row, rt, ports);
    test::TakenPort taken(ports[0]);  // someone else listens on the role's first port

    auto hired = hire(rt, *b.role);
    ASSERT_FALSE(hired) << "Hire succeeded on a taken port";
    EXPECT_NE(hired.error().msg.find("bind: Address already in use"), std::string::npos) << hired.error().msg;
    EXPECT_TRUE(b.ctx->tasks().drain(2s)) << b.ctx->tasks().size() << " tasks left after a failed Hire\n" << logs.all();
    for (size_t i = 1; i < ports.size(); ++i) {
      EXPECT_TRUE(test::eventually([&] { return !test::accepts(ports[i]); }, 5s)) << "port " << ports[i] << " still served";
    }
  }
}

}  // namespace
