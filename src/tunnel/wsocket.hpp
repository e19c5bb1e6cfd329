#pragma once
// WSocket: one WebSocket connection (plain or TLS) shared by the tasks of a role.
//
// A connection lives on one io_context thread (its executor); an operation called from elsewhere is
// moved there. Data messages and control messages (pings with a payload) share one write queue, so
// a control message never lands inside a data message. The WebSocket layer answers every ping with
// a pong of the same payload. Control messages read from the peer are handed, in arrival order and
// on the connection's executor, to the sink the role set; reading is what drives them, so a
// connection whose control messages matter always has a reader (a relay, or Drain()).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/result.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/runtime.hpp"

namespace bn::net {
struct HttpExchange;
}

namespace bn::tunnel {

using Executor = util::IoExecutor;
template <class T>
using Task = boost::asio::awaitable<T>;

// Pongs are the WebSocket layer's own answer to every ping; nothing here writes one.
enum class MessageType { Text = 1, Binary = 2, Ping = 9 };

inline constexpr size_t MAX_CONTROL_PAYLOAD = 125;

// How a control message of size bytes travels: a ping when it fits one; a longer one only on a
// connection that carries no data (a super connection), as a text message with the same JSON.
// nullopt: it cannot be sent on this connection.
std::optional<MessageType> ControlCarrier(size_t size, bool controlOnly);
// Whether a data message read on a connection that carries no data is a control message: a text
// message too long for a ping. Anything else there is dropped.
bool IsLongControl(MessageType type, size_t size);

// How one direction of a stream ended.
enum class EndKind {
  Eof,         // the peer ended the stream cleanly (a WebSocket without its close handshake too)
  Reset,       // the peer reset the connection
  Timeout,     // a read deadline passed
  Closed,      // we closed it (Close, or the other side of a session ending)
  CloseFrame,  // the peer sent a close frame
  Failure,     // anything else
};

struct StreamEnd {
  EndKind kind = EndKind::Failure;
  std::string text;  // the reason, as a log line gives it
};

[[noreturn]] void throw_exception_from_error(const StreamEnd& e, const boost::source_location&);

template <class T>
using Read = boost::system::result<T, StreamEnd>;

class ControlTally;

class WSocket : public std::enable_shared_from_this<WSocket> {
 public:
  // Receives the payload of each non-empty ping, on the connection's executor, in arrival order.
  using ControlSink = std::function<void(std::string payload)>;

  virtual ~WSocket() = default;

  // Writes one message: binary data, or a ping carrying a control message (at most 125 bytes).
  virtual Task<Result<>> WriteMessage(MessageType type, boost::asio::const_buffer data) = 0;
  Task<Result<>> WriteMessage(MessageType type, std::string_view data) {
    return WriteMessage(type, boost::asio::buffer(data.data(), data.size()));
  }
  // Queues a control message (a ping) behind the writes in progress and returns at once; callable
  // from any thread, messages leave in the order queued. A failed send goes to the error log;
  // sentLine, when not empty, is logged once the message is written.
  virtual void PostControl(std::string message, std::string sentLine = {}) = 0;
  // Reads the next data message whole. The view stays valid until the next read on this socket.
  virtual Task<Read<std::string_view>> ReadMessage() = 0;
  // Reads until the connection ends, the reader of a connection that only carries control messages:
  // a text message too long for a ping goes to the control sink, other data messages are dropped.
  Task<StreamEnd> Drain();
  // Marks a connection that carries no data: a control message too long for a ping is sent as a
  // text message.
  void CarryControlOnly() { controlOnly_ = true; }

  // Set before the connection is read.
  void SetControlSink(ControlSink sink);
  // Counts the control messages that arrive and leave from now on; set before the connection is
  // read or written.
  void CountControl(std::shared_ptr<ControlTally> tally) { tally_ = std::move(tally); }
  // From now on every pong moves the read deadline to now + timeout and is noted as the last pong;
  // before the first pong the connection has no read deadline. peer names it in the debug log.
  void WatchPongs(std::string peer, std::chrono::milliseconds timeout);
  std::chrono::system_clock::time_point LastPong() const { return lastPong_.load(); }
  // From now on the connection ends (its read fails with a timeout) once nothing at all (data,
  // ping, pong) has arrived on it for `silence`, counted from now at first. With probeAfter, a connection silent that long is
  // probed once with an empty ping, which any live peer answers.
  virtual void WatchSilence(std::chrono::milliseconds silence, std::chrono::milliseconds probeAfter = {}) = 0;
  // How long nothing has arrived on the connection.
  std::chrono::steady_clock::duration SilentFor() const {
    return std::chrono::steady_clock::now() - std::chrono::steady_clock::time_point(lastHeard_.load());
  }

  // Levels -2 to 9; the level in effect is negotiated when the connection opens.
  Result<> SetCompressionLevel(int level);
  int CompressionLevel() const { return level_; }
  // The read fails with a timeout once the deadline passes; max() clears it.
  virtual void SetReadDeadline(std::chrono::steady_clock::time_point t) = 0;
  // Closes the network connection at once, without a close frame; pending reads and writes fail.
  virtual void Close() = 0;
  // Closes it the same way, and the pending or next read ends with this reason (a role refusing
  // what the peer sent).
  void Abort(std::string reason);
  bool closed() const { return closed_.load(); }
  const std::string& RemoteAddr() const { return remote_; }
  const Executor& executor() const { return executor_; }

 protected:
  WSocket(Executor ex, std::string remote, int level) : executor_(ex), remote_(std::move(remote)), level_(level) {}
  // Called on the reading task for every ping and pong frame.
  void onPing(std::string_view payload);
  void onPong();
  // Something arrived from the peer.
  void heard() { lastHeard_ = std::chrono::steady_clock::now().time_since_epoch(); }
  StreamEnd endOf(const boost::system::error_code& ec, int closeCode, std::string_view closeText);

  Executor executor_;
  std::string remote_;
  int level_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> controlOnly_{false};
  bool timedOut_ = false;  // on the executor
  std::shared_ptr<ControlTally> tally_;
  // The type of the message the last read returned, on the executor.
  virtual bool lastWasText() const = 0;

 private:
  std::mutex mu_;  // guards the three below against a role setting them from another thread
  ControlSink sink_;
  std::string peer_;
  std::chrono::milliseconds pongTimeout_{0};
  std::optional<std::string> aborted_;
  std::atomic<std::chrono::system_clock::time_point> lastPong_{};

 protected:
  // When something last arrived from the peer (steady clock, since its epoch).
  std::atomic<std::chrono::steady_clock::duration> lastHeard_{std::chrono::steady_clock::now().time_since_epoch()};
};

using WSocketPtr = std::shared_ptr<WSocket>;

// Accepts the WebSocket upgrade of an HTTP request, taking its connection over, and moves the
// connection onto `onto` (plain connections; a TLS one stays where it is). The compression level is
// the one the peer declared; permessage-deflate is negotiated when the peer offers it.
Task<Result<WSocketPtr>> AcceptWebSocket(net::HttpExchange& ex, int compressionLevel, Executor onto);

// The answer of a gateway that refused the opening handshake.
struct HandshakeRefusal {
  int status = 0;
  std::string body;
  std::string reason;  // its refusal header as sent (tunnel/refusal.hpp reads it)
};

struct DialOptions {
  std::map<std::string, std::string> headers;
  int compressionLevel = 0;
  std::string proxy;  // proxy URL for a CONNECT tunnel; empty: direct
  // A wss dial trusts the system store and BN_CA_FILE; this adds the deployment root.
  bool trustDeploymentRoot = false;
};

// Dials a ws, wss, http or https URL on ex. A refused handshake fills refusal (when given).
Task<Result<WSocketPtr>> DialWebSocket(Executor ex, const std::string& url, const DialOptions& opt,
                                       HandshakeRefusal* refusal = nullptr);

// Validates a compression level: "websocket: invalid compression level" outside -2..9.
Result<> ValidCompressionLevel(std::int64_t level);

}  // namespace bn::tunnel
