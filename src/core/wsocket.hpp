#pragma once
// WSocket: one WebSocket connection shared by several tasks. Data messages and control messages
// (pings with a payload) share one write queue; ping, pong and close frames are handed to their
// handlers on the task that reads the connection. Every operation runs on the connection's strand.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace bn::net {
struct HttpExchange;
}

namespace bn::core {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
template <class T>
using Task = boost::asio::awaitable<T>;

enum class MessageType { Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

inline constexpr size_t MAX_CONTROL_PAYLOAD = 125;

class WSocket : public std::enable_shared_from_this<WSocket> {
 public:
  using PingHandler = std::function<Result<>(std::string_view payload)>;
  using CloseHandler = std::function<Result<>(int code, std::string_view text)>;

  virtual ~WSocket() = default;

  // Writes one message: binary data, or a ping carrying a control message (at most 125 bytes).
  virtual Task<Result<>> WriteMessage(MessageType type, boost::asio::const_buffer data) = 0;
  Task<Result<>> WriteMessage(MessageType type, std::string_view data) {
    return WriteMessage(type, boost::asio::buffer(data.data(), data.size()));
  }
  // Writes one control frame (a pong) beside the write queue.
  virtual Task<Result<>> WriteControl(MessageType type, std::string_view data) = 0;
  // Reads the next data message whole. The view stays valid until the next read on this socket.
  virtual Task<Result<std::string_view>> ReadMessage(MessageType* type = nullptr) = 0;
  // Reads and discards the next data message (a loop of it keeps the handlers running).
  Task<Result<>> NextReader();

  void SetPingHandler(PingHandler h);
  void SetPongHandler(PingHandler h);
  void SetCloseHandler(CloseHandler h);
  // Levels -2 to 9; the level in effect is negotiated when the connection opens.
  Result<> SetCompressionLevel(int level);
  int CompressionLevel() const { return level_; }
  // The read fails with a timeout once the deadline passes; max() clears it.
  virtual void SetReadDeadline(std::chrono::steady_clock::time_point t) = 0;
  // Closes the network connection at once, without a close frame; pending reads and writes fail.
  virtual void Close() = 0;
  bool closed() const { return closed_.load(); }
  const std::string& RemoteAddr() const { return remote_; }
  const Strand& strand() const { return strand_; }

 protected:
  WSocket(Strand strand, std::string remote, int level) : strand_(std::move(strand)), remote_(std::move(remote)), level_(level) {}
  // Called on the reading task for control frames; a handler error ends the connection.
  void onControl(MessageType kind, std::string_view payload, int closeCode);
  Strand strand_;
  std::string remote_;
  int level_;
  std::atomic<bool> closed_{false};
  std::optional<Error> handlerError_;

 private:
  std::mutex handlersMu_;
  PingHandler ping_;
  PingHandler pong_;
  CloseHandler close_;
};

using WSocketPtr = std::shared_ptr<WSocket>;

// Accepts the WebSocket upgrade of an HTTP request, taking its connection over. The compression
// level is the one the peer declared; permessage-deflate is negotiated when the peer offers it.
Task<Result<WSocketPtr>> AcceptWebSocket(net::HttpExchange& ex, int compressionLevel);

// The answer of a gateway that refused the opening handshake.
struct HandshakeRefusal {
  int status = 0;
  std::string body;
};

struct DialOptions {
  std::map<std::string, std::string> headers;
  int compressionLevel = 0;
  std::string proxy;  // proxy URL for a CONNECT tunnel; empty: direct
};

// Dials a ws, wss, http or https URL. A refused handshake fills refusal (when given).
Task<Result<WSocketPtr>> DialWebSocket(Strand strand, const std::string& url, const DialOptions& opt,
                                       HandshakeRefusal* refusal = nullptr);

// Validates a compression level: "websocket: invalid compression level" outside -2..9.
Result<> ValidCompressionLevel(std::int64_t level);

}  // namespace bn::core
