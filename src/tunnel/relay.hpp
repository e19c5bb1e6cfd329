#pragma once
// The relay pump: one loop for every direction of every role. It reads from a source (a
// WebSocket's data messages, or up to RELAY_READ_SIZE bytes of a TCP stream), counts what it read
// into the usage counter, writes it whole to a sink (one binary message, or one TCP write), and
// ends with how it ended. One helper logs that end with each role's own lines.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "tunnel/metrics.hpp"
#include "tunnel/wsocket.hpp"

namespace bn::tunnel {

inline constexpr size_t RELAY_READ_SIZE = 64 * 1024;

using TcpSocket = boost::asio::ip::tcp::socket;
using TcpSocketPtr = std::shared_ptr<TcpSocket>;

struct PumpEnd {
  bool atRead = true;  // false: writing to the sink failed
  StreamEnd end;
};

// Sources and sinks. A source's read() gives a view valid until its next read; a sink's write()
// takes the bytes whole. A sink may also decide that a failed write does not end the pump.
struct WsSource {
  WSocket& ws;
  Task<Read<std::string_view>> read() { return ws.ReadMessage(); }
};

struct WsSink {
  WSocket& ws;
  Task<Result<>> write(std::string_view data) { return ws.WriteMessage(MessageType::Binary, data); }
};

class TcpSource {
 public:
  explicit TcpSource(TcpSocket& s) : s_(s), buf_(std::make_unique<char[]>(RELAY_READ_SIZE)) {}
  Task<Read<std::string_view>> read();

 private:
  TcpSocket& s_;
  std::unique_ptr<char[]> buf_;  // lives as long as the session's direction
  std::optional<StreamEnd> pending_;  // a read that returned bytes and an end
};

struct TcpSink {
  TcpSocket& s;
  Task<Result<>> write(std::string_view data);
};

// bytes: the session's counter of this direction, which only this pump writes (none: not counted).
template <class Source, class Sink>
Task<PumpEnd> Pump(Source& from, Sink& to, std::atomic<std::int64_t>& usage, std::atomic<std::uint64_t>* bytes = nullptr) {
  for (;;) {
    auto r = co_await from.read();
    if (!r) {
      co_return PumpEnd{true, r.error()};
    }
    usage.fetch_add(static_cast<std::int64_t>(r->size()), std::memory_order_relaxed);
    Tally(bytes, r->size());
    if (auto w = co_await to.write(*r); !w) {
      co_return PumpEnd{false, {EndKind::Failure, w.error().msg}};
    }
  }
}

// The lines of one direction: {s} is the session id, {b} the bind id, {err} the reason.
enum class Level { Debug, Info, Error };
struct RelayTexts {
  Level eofLevel;
  const char* eof;
  Level readLevel;
  const char* read;
  Level writeLevel;
  const char* write;
};

namespace relay {
// gateway: client connection -> bind connection, and back
extern const RelayTexts GatewayFromClient;
extern const RelayTexts GatewayFromServer;
// server: bind connection -> resource, and back
extern const RelayTexts ServerToResource;
extern const RelayTexts ServerToGateway;
// client: gateway -> consumer, and back
extern const RelayTexts ClientToLocal;
extern const RelayTexts ClientToGateway;
}  // namespace relay

// The line for how the direction ended.
void LogRelayEnd(const RelayTexts& texts, const PumpEnd& end, const std::string& sessionId, const std::string& bindId);
// One line of a direction's texts (the write line, for a sink that logs its own failures).
void LogRelayLine(Level level, const char* format, const std::string& error, const std::string& sessionId,
                  const std::string& bindId);

// Closes a TCP connection from any task (on the socket's own executor), ending its reads and writes.
void CloseSocket(const TcpSocketPtr& s);

// Resolves a host and port for a dial; a numeric address and port skip the resolver's thread, and a
// name resolved within the last minute is not looked up again.
Task<std::tuple<boost::system::error_code, boost::asio::ip::tcp::resolver::results_type>> ResolveTcp(
    Executor ex, const std::string& host, const std::string& port);

// Dials "host:port" on ex (IPv6 hosts in brackets), with TCP_NODELAY; the error text reads as a
// dial failure ("dial tcp <address>: ...").
Task<Result<TcpSocketPtr>> DialTcp(Executor ex, const std::string& address);

}  // namespace bn::tunnel
