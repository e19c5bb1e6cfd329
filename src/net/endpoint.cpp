/*
 * Formats TCP endpoints, opens listening sockets, and tunes or ends connected ones. Listen splits
 * and resolves the address, then gives the endpoint to open, which makes the system calls in
 * order; for an empty host it tries dual-stack IPv6 first, and noIpv6 decides whether IPv4 gets a
 * turn. The functions for connected sockets do nothing on a closed one and report no failure to
 * the caller.
 */
#include "net/endpoint.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

namespace bn::net {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string EndpointText(const tcp::endpoint& ep) {
  const auto a = ep.address();
  std::string port = ":" + std::to_string(ep.port());
  if (a.is_v4()) {
    return a.to_string() + port;
  }
  if (a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string() + port;
  }
  return "[" + a.to_string() + "]" + port;
}

namespace {

boost::system::error_code open(tcp::acceptor& acc, const tcp::endpoint& ep, bool dualStack) {
  boost::system::error_code ec;
  acc.open(ep.protocol(), ec);
  if (!ec && dualStack) {
    // Has to come before bind, since Linux refuses to change this option on a bound socket.
    acc.set_option(asio::ip::v6_only(false), ec);
  }
  if (!ec) {
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) {
    acc.bind(ep, ec);
  }
  if (!ec) {
    acc.listen(asio::socket_base::max_listen_connections, ec);
  }
  // Closing leaves acc ready for another open: Listen reuses the same acceptor for its IPv4 try,
  // and opening one that is already open fails.
  if (ec) {
    boost::system::error_code ignored;
    acc.close(ignored);
  }
  return ec;
}

// The IPv6 socket failed in a way that says the host has no IPv6, not that the port is taken.
bool noIpv6(const boost::system::error_code& ec) {
  return ec == boost::system::errc::address_family_not_supported || ec == boost::system::errc::address_not_available ||
         ec == boost::system::errc::protocol_not_supported;
}

}  // namespace

Result<tcp::acceptor> Listen(const asio::any_io_executor& ex, const std::string& address) {
  // The last colon starts the port, so "[::1]:80" splits into "[::1]" and "80"; the brackets come
  // off below because the resolver takes the bare address.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return err("listen tcp " + address + ": address " + address + ": missing port in address");
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  // Blocks the calling thread. For an empty host, the IPv4 wildcard yields the port number for the
  // IPv6 try and the endpoint for the fallback.
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return err("listen tcp " + address + ": " + (ec ? ec.message() : "no address"));
  }
  tcp::endpoint ep = results.begin()->endpoint();
  tcp::acceptor acc(ex);
  if (host.empty()) {
    ec = open(acc, tcp::endpoint(asio::ip::address_v6::any(), ep.port()), true);
    if (ec && noIpv6(ec)) {
      ec = open(acc, ep, false);
    }
  } else {
    ec = open(acc, ep, false);
  }
  if (ec) {
    return err("listen tcp " + address + ": bind: " + ec.message());
  }
  return acc;
}

}  // namespace bn::net

namespace bn::net {

void KeepAliveOptions(boost::asio::ip::tcp::socket& s) {
  if (!s.is_open()) {
    return;
  }
  const int fd = s.native_handle();
  const int on = 1, idle = 5, interval = 3, count = 3;
  // In milliseconds, unlike idle and interval above, which are in seconds.
  const unsigned userTimeout = 15000;
  // Best effort: a socket that refuses one of them still works.
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

void CloseLingering(boost::asio::ip::tcp::socket& s, std::chrono::milliseconds grace) {
  if (!s.is_open()) {
    return;
  }
  boost::system::error_code ec;
  s.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  // A second descriptor keeps the connection open (and its input accepted) once the socket is
  // closed; closing that one later ends it.
  const int held = grace.count() > 0 ? ::dup(s.native_handle()) : -1;
  auto ex = s.get_executor();
  // Ends the socket's pending operations, but not the connection when the duplicate descriptor
  // still refers to it.
  s.close(ec);
  if (held < 0) {
    return;
  }
  // Closes the descriptor when the last owner goes, whether the timer's handler has run or was
  // destroyed unrun with its I/O context.
  struct Held {
    int fd = -1;
    ~Held() { ::close(fd); }
  };
  auto keep = std::make_shared<Held>();
  keep->fd = held;
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, grace);
  // The handler owns the timer and the descriptor, so both outlive this function; without the
  // timer in the capture, its destruction here would cancel the wait and cut the grace short.
  timer->async_wait([timer, keep](const boost::system::error_code&) {});
}

}  // namespace bn::net
