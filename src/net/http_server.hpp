#pragma once
// The HTTP server every role and mode uses: a listener (plain or TLS) serving a request router with
// the matching rules of a standard multiplexer, one coroutine per connection, keep-alive.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "net/endpoint.hpp"
#include "net/tls_stream.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/task_group.hpp"

namespace bn::net {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using HttpsStream = TlsStream<boost::beast::tcp_stream>;

// The connection a request arrived on. A handler may take its stream over (a WebSocket upgrade).
class HttpConn {
 public:
  using Stream = std::variant<boost::beast::tcp_stream, HttpsStream>;
  explicit HttpConn(Stream s) : stream_(std::move(s)) {}
  Stream& stream() { return stream_; }
  boost::beast::flat_buffer& buffer() { return buffer_; }
  bool tls() const { return stream_.index() == 1; }

 private:
  Stream stream_;
  boost::beast::flat_buffer buffer_;
};

struct HttpExchange {
  Request& req;
  std::string remote;  // the peer's address, host and port
  HttpConn& conn;
  Response res;
  bool taken = false;  // the handler took the stream over; no response is written
};

using Handler = std::function<boost::asio::awaitable<void>(HttpExchange&)>;

// Patterns are exact paths, or subtrees when they end in "/"; the longest match wins.
class Router {
 public:
  void handle(const std::string& pattern, Handler h);
  std::optional<Handler> match(std::string_view path) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Handler> routes_;
};

// The process-wide router.
Router& DefaultRouter();

struct ServeOptions {
  // From the connection's start or the previous answer to a request's whole header (the TLS
  // handshake included), and again from the header's end to the whole body: idle and slow peers
  // give their socket back.
  std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(30);
  // Room for bearer tokens and the base64 settings header of connect requests. A larger header is
  // answered 431 and the connection ends.
  std::size_t headerLimit = 64 * 1024;
  // When set, the deadline of reading a request's body and of writing its answer, each.
  std::optional<std::chrono::steady_clock::duration> ioTimeout;
  // When set, the executor each accepted connection lives on (spreading connections over the I/O
  // threads); else a strand of the acceptor's own thread.
  std::function<boost::asio::any_io_executor()> connectionExecutor;
};

// Sets the server's header and body limits on a request parser.
void LimitRequestParser(http::request_parser<http::string_body>& parser, const ServeOptions& options);

// Serves HTTP on the acceptor until it fails; each connection runs as its own task.
boost::asio::awaitable<void> Serve(boost::asio::ip::tcp::acceptor acceptor, Router& router,
                                   std::shared_ptr<boost::asio::ssl::context> tls = nullptr, ServeOptions options = {});

// Listens on the port (every interface) and serves the router as a task of the group until the
// group stops. With tls, connections get a 60 s I/O time-out (against idle peers holding a TLS
// listener's slots). owner is held while the listener serves (the router belongs to it). failure
// starts the error of a listener that cannot open and the log line of one that fails later.
// Returns the bound port.
Result<unsigned short> ServeInGroup(util::TaskGroup& tasks, const boost::asio::any_io_executor& ex,
                                    const std::string& port, std::shared_ptr<void> owner, Router& router,
                                    std::shared_ptr<boost::asio::ssl::context> tls, const std::string& failure);

// Helpers for handlers.
struct BasicCredentials {
  std::string user;
  std::string password;
  std::string raw;  // the base64 text after "Basic "
};
std::optional<BasicCredentials> BasicAuth(const Request& req);
std::optional<std::string> Cookie(const Request& req, std::string_view name);
void Reply(Response& res, http::status status, std::string body, std::string_view contentType = "application/json");
void Redirect(Response& res, std::string_view location, http::status status = http::status::found);
// Serves a file below root for the request path after prefix; never leaves root.
void ServeFile(Response& res, const std::string& root, std::string_view relPath);
// The error answer: {"err":...,"reason":...} (JSON-escaped), logged as an error line.
void ErrResponse(Response& res, http::status status, const std::string& error, const std::string& reason);
// Compares two secrets in constant time.
bool SecretEquals(std::string_view a, std::string_view b);

}  // namespace bn::net
