#pragma once
// Endpoint helpers: the text of a peer's address, and listening sockets.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include <string>

#include "util/error.hpp"

namespace bn::net {

// "a.b.c.d:port", or "[v6]:port". IPv4 peers of a dual-stack socket arrive as IPv4-mapped IPv6
// addresses and are written in the IPv4 form.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

// Resolves "host:port" and listens on it. An empty host means every interface: one dual-stack IPv6
// socket, or an IPv4 one on hosts without IPv6.
Result<boost::asio::ip::tcp::acceptor> Listen(const boost::asio::any_io_executor& ex, const std::string& address);

// TCP keep-alive on a role's connection (first probe after 5 s idle, 3 probes 3 s apart) and a
// 15 s limit on unacknowledged data, so a peer behind a cut link is noticed even mid-write.
void KeepAliveOptions(boost::asio::ip::tcp::socket& s);

// Ends a connection without making the peer lose what it has yet to read: our end of stream goes
// now and the socket's operations end, but the connection itself stays open for grace. A socket
// closed at once while the peer's last writes (a pong, say) are unread answers them with a reset,
// and the peer's next write then fails, failing the read that made it before the data still
// queued in front of our end of stream was read.
void CloseLingering(boost::asio::ip::tcp::socket& s, std::chrono::milliseconds grace);

}  // namespace bn::net
