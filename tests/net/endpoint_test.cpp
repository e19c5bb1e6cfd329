#include "net/endpoint.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using bn::net::EndpointText;

namespace {

TEST(EndpointTextTest, MappedAddressesAreWrittenAsIpv4) {
  struct Case {
    const char* address;
    unsigned short port;
    const char* want;
  };
  for (const Case& c : {Case{"::ffff:127.0.0.1", 8080, "127.0.0.1:8080"}, Case{"::ffff:10.1.2.3", 1, "10.1.2.3:1"},
                        Case{"192.0.2.7", 443, "192.0.2.7:443"}, Case{"::1", 7990, "[::1]:7990"},
                        Case{"2001:db8::5", 22, "[2001:db8::5]:22"}, Case{"::", 0, "[::]:0"}}) {
    EXPECT_EQ(EndpointText(tcp::endpoint(asio::ip::make_address(c.address), c.port)), c.want) << c.address;
  }
}

// ":port" listens on every interface; an IPv4 peer of it is named by its IPv4 address.
TEST(ListenTest, EveryInterfaceTakesIpv4PeersAndNamesThemPlainly) {
  asio::io_context io;
  auto acc = bn::net::Listen(io.get_executor(), ":0");
  ASSERT_TRUE(acc) << acc.error().msg;
  tcp::socket peer(io);
  peer.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), acc->local_endpoint().port()));
  tcp::socket accepted = acc->accept();
  EXPECT_EQ(EndpointText(accepted.remote_endpoint()), "127.0.0.1:" + std::to_string(peer.local_endpoint().port()));
}

TEST(ListenTest, RefusesAddressesWithoutPortAndTakenPorts) {
  asio::io_context io;
  auto first = bn::net::Listen(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(first);
  std::string taken = "127.0.0.1:" + std::to_string(first->local_endpoint().port());
  EXPECT_EQ(bn::net::Listen(io.get_executor(), "127.0.0.1").error().msg,
            "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
  auto again = bn::net::Listen(io.get_executor(), taken);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().msg.rfind("listen tcp " + taken + ": bind: ", 0), 0u) << again.error().msg;
}

}  // namespace
