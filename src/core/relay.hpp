#pragma once
// The copy loops of the tunnel roles: each reads up to RELAY_READ_SIZE per step into a buffer that
// lives as long as the session and writes it as one message (or one TCP write).
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/wsocket.hpp"

namespace bn::core {

inline constexpr size_t RELAY_READ_SIZE = 64 * 1024;

struct PumpEnd {
  bool readFailed = true;  // false: the write failed
  bool eof = false;        // the read side ended cleanly
  std::string error;
};

// Reads binary messages from ws and writes each whole to the TCP socket.
Task<PumpEnd> WsToTcp(WSocket& ws, boost::asio::ip::tcp::socket& sock, std::atomic<std::int64_t>& usage);
// Reads up to RELAY_READ_SIZE bytes from the TCP socket and sends them as one binary message.
Task<PumpEnd> TcpToWs(boost::asio::ip::tcp::socket& sock, WSocket& ws, std::atomic<std::int64_t>& usage);

// Closes a TCP connection from any task (on the socket's own executor), ending its reads and writes.
void CloseSocket(const std::shared_ptr<boost::asio::ip::tcp::socket>& s);

// "host:port" of an endpoint, IPv6 in brackets.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

// Resolves a host and port for a dial; a numeric address and port skip the resolver's thread.
Task<std::tuple<boost::system::error_code, boost::asio::ip::tcp::resolver::results_type>> ResolveTcp(
    Strand strand, const std::string& host, const std::string& port);

}  // namespace bn::core
