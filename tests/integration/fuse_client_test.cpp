// gw:client with real processes: consumers -> gw:client <- server -> resource.
#include <gtest/gtest.h>

#include "support/tunnel.hpp"

using namespace bn::test;
using namespace std::chrono_literals;

namespace {

std::string localAddress() { return "127.0.0.1:" + std::to_string(freePort()); }

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

// It listens on every address of -rpt and -lpt; a consumer on any of them reaches the resource
// through the server's bind connection, and the server hears (b5) the address the consumer
// reached. Without a super connection of the target, a consumer is turned away at once.
TEST(FuseClient, ConsumersOnEachLocalAddressReachTheResource) {
  TunnelRig rig;
  const std::vector<std::string> rpt{localAddress(), localAddress()};
  const std::string lpt = localAddress();
  RoleProc& fuse = rig.startFuseClient("c1", "s1", rpt, lpt);
  RoleProc& server = rig.startServer(fuse, "s1", "x0");
  ASSERT_TRUE(rig.awaitSuperConns(fuse, 1)) << fuse->out() << server->out();
  for (const std::string& address : {rpt[0], rpt[1], lpt}) {
    SCOPED_TRACE(address);
    const size_t before = occurrences(server->out(), "to VLAN address: " + address + " ");
    RunResult echo = rig.probe({"echo", address, std::to_string(1 << 20)}, 30s);
    EXPECT_EQ(echo.status, 0) << echo.out << echo.err << fuse->out() << server->out();
    EXPECT_EQ(occurrences(server->out(), "to VLAN address: " + address + " "), before + 1) << server->out();
  }
  EXPECT_TRUE(eventually([&] { return TunnelRig::leftovers(fuse).empty(); }, 10s)) << TunnelRig::leftovers(fuse);

  const std::string lone = localAddress();
  RoleProc& alone = rig.startFuseClient("c2", "s2", {}, lone);
  EXPECT_EQ(rig.probe({"setup", lone, "1"}, 20s).status, 1) << "a consumer must be turned away\n" << alone->out();
  EXPECT_TRUE(eventually([&] { return alone->out().find("super connection not found for the bindId:") != std::string::npos; },
                         5s))
      << alone->out();
}

}  // namespace
