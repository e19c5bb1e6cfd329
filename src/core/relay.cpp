/*
 * Moves bytes between a WebSocket and a TCP socket, one direction per coroutine, with helpers for
 * resolving and closing. Each loop finishes its write before it reads again, so a slow receiver
 * holds back the sender. A loop runs until a read or write fails and returns which of the two
 * stopped it; closing the sockets is left to the caller.
 */
#include "core/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>

#include "net/endpoint.hpp"

namespace bn::core {
namespace asio = boost::asio;
using asio::use_awaitable;

std::string EndpointText(const asio::ip::tcp::endpoint& ep) { return net::EndpointText(ep); }

void CloseSocket(const std::shared_ptr<asio::ip::tcp::socket>& s) {
  if (!s) {
    return;
  }
  // The handler holds its own reference, so the socket lives until it is closed. Errors land in ec
  // and are dropped, since the peer may already be gone.
  asio::dispatch(s->get_executor(), [s] {
    boost::system::error_code ec;
    s->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    s->close(ec);
  });
}

Task<std::tuple<boost::system::error_code, asio::ip::tcp::resolver::results_type>> ResolveTcp(
    Strand strand, const std::string& host, const std::string& port) {
  using tcp = asio::ip::tcp;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  // At most five digits keep stoul in range, and the 65535 test below catches the rest: with a
  // numeric host, "8080" returns at once, while "70000" or "http" goes to the resolver.
  const bool numericPort = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  const unsigned long number = numericPort ? std::stoul(port) : 0;
  if (!ec && numericPort && number <= 65535) {
    tcp::endpoint ep(address, static_cast<unsigned short>(number));
    co_return std::tuple{boost::system::error_code{}, tcp::resolver::results_type::create(ep, host, port)};
  }
  tcp::resolver resolver(strand);
  co_return co_await resolver.async_resolve(host, port, asio::as_tuple(use_awaitable));
}

namespace {
std::string tcpError(const boost::system::error_code& ec) { return ec == asio::error::eof ? "EOF" : ec.message(); }
}  // namespace

Task<PumpEnd> WsToTcp(WSocket& ws, asio::ip::tcp::socket& sock, std::atomic<std::int64_t>& usage) {
  for (;;) {
    auto msg = co_await ws.ReadMessage();
    if (!msg) {
      co_return PumpEnd{true, msg.error().msg.find("EOF") != std::string::npos, msg.error().msg};
    }
    // Counted before the write, so a message whose write fails is still part of the usage.
    usage.fetch_add(static_cast<std::int64_t>(msg->size()), std::memory_order_relaxed);
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(msg->data(), msg->size()), asio::as_tuple(use_awaitable));
    if (ec) {
      co_return PumpEnd{false, false, tcpError(ec)};
    }
  }
}

Task<PumpEnd> TcpToWs(asio::ip::tcp::socket& sock, WSocket& ws, std::atomic<std::int64_t>& usage) {
  auto buf = std::make_unique<char[]>(RELAY_READ_SIZE);
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf.get(), RELAY_READ_SIZE), asio::as_tuple(use_awaitable));
    // Tested before ec, so any bytes delivered along with an error are sent on first.
    if (n > 0) {
      usage.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
      auto w = co_await ws.WriteMessage(MessageType::Binary, asio::const_buffer(buf.get(), n));
      if (!w) {
        co_return PumpEnd{false, false, w.error().msg};
      }
    }
    if (ec) {
      co_return PumpEnd{true, ec == asio::error::eof, tcpError(ec)};
    }
  }
}

}  // namespace bn::core
