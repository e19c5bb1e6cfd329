/*
 * Runs an HTTP server as coroutines and gives handlers the helpers to build answers. Serve accepts
 * sockets and starts a serveConn task for each, which does the TLS handshake if asked to and then
 * runs session: read a request, find its handler in the Router, await it, write the response,
 * repeat. An HttpExchange carries request, connection and response between session and handler;
 * the handler fills ex.res, or sets ex.taken when it keeps the stream. The connections of one
 * Serve call share its Router by reference, so the Router must outlive them.
 */
#include "net/http_server.hpp"

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <fstream>
#include <sstream>

#include "net/accept.hpp"
#include "util/log.hpp"
#include "util/task.hpp"

namespace bn::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

// Locks exclusively, since match may be walking the map on another thread. Registering a pattern
// again replaces its handler. The pattern must not be empty, because match calls back() on it.
void Router::handle(const std::string& pattern, Handler h) {
  std::unique_lock lk(mu_);
  routes_[pattern] = std::move(h);
}

std::optional<Handler> Router::match(std::string_view path) const {
  std::shared_lock lk(mu_);
  const Handler* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [pattern, h] : routes_) {
    // With "/", "/api/" and "/api/x" registered, the path "/api/x" hits all three and the
    // 6-character exact pattern wins. "/api/y" goes to "/api/", while "/api" lacks the final slash
    // and falls to "/".
    bool hit = pattern.back() == '/' ? path.substr(0, pattern.size()) == pattern : path == pattern;
    if (hit && (!best || pattern.size() > bestLen)) {
      best = &h;
      bestLen = pattern.size();
    }
  }
  if (!best) {
    return std::nullopt;
  }
  // The copy is made under the lock, so the caller can go on running the handler while handle()
  // replaces the route.
  return *best;
}

Router& DefaultRouter() {
  static Router r;
  return r;
}

namespace {

// 8 MiB: the largest request body accepted, and also the point at which refuseHeader stops
// draining.
constexpr size_t kBodyLimit = 8 * 1024 * 1024;

// Answers 431 and ends the connection. The rest of the header is read and dropped for a moment, so
// that closing with unread data (a reset) does not wipe the answer before the peer reads it.
template <class Stream>
asio::awaitable<void> refuseHeader(Stream& stream, const std::string& remote, const ServeOptions& opt) {
  util::ErrLog("http: request header from " + remote + " exceeds " + std::to_string(opt.headerLimit) +
               " bytes; answered 431");
  Response res{http::status::request_header_fields_too_large, 11};
  Reply(res, res.result(), "431 Request Header Fields Too Large", "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.prepare_payload();
  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(opt.headerTimeout);
  auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
  if (wec) {
    co_return;
  }
  boost::system::error_code ec;
  lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
  // Set once, ahead of the loop, so the deadline covers the whole drain and not each read. With
  // the default headerTimeout of 30 s the minimum is 1 s.
  lowest.expires_after(std::min<std::chrono::steady_clock::duration>(opt.headerTimeout, std::chrono::seconds(1)));
  std::array<char, 16 * 1024> sink;
  // Reads from the lowest layer, because bytes that are thrown away need no TLS decoding. The loop
  // ends when the peer closes, the deadline passes or 8 MiB are dropped.
  for (size_t dropped = 0; dropped < kBodyLimit;) {
    auto [rec, n] = co_await lowest.async_read_some(asio::buffer(sink), asio::as_tuple(use_awaitable));
    if (rec) {
      break;
    }
    dropped += n;
  }
}

template <class Stream>
asio::awaitable<void> session(HttpConn& conn, Stream& stream, Router& router, std::string remote,
                              const ServeOptions& opt) {
  auto& lowest = beast::get_lowest_layer(stream);
  for (;;) {
    // Request and parser are new in each round, but the connection's buffer stays: it may already
    // hold the start of a pipelined next request.
    Request req;
    http::request_parser<http::string_body> parser;
    LimitRequestParser(parser, opt);
    lowest.expires_after(opt.headerTimeout);
    auto [ec, n] = co_await http::async_read_header(stream, conn.buffer(), parser, asio::as_tuple(use_awaitable));
    if (ec == http::error::header_limit) {
      co_await refuseHeader(stream, remote, opt);
      co_return;
    }
    if (!ec && !parser.is_done()) {
      // The body gets its own deadline, the header's unless asked otherwise: a peer trickling it in
      // gives its socket back as well.
      lowest.expires_after(opt.ioTimeout.value_or(opt.headerTimeout));
      std::tie(ec, n) = co_await http::async_read(stream, conn.buffer(), parser, asio::as_tuple(use_awaitable));
    }
    lowest.expires_never();  // whatever a handler does with the stream has no such deadline
    if (ec) {
      co_return;  // end of stream, timeout or a malformed request: the connection ends
    }
    req = parser.release();
    // ex refers to req and conn, which both outlive the handler's await. The response starts as an
    // empty 200, so a handler that sets nothing still yields a valid answer.
    HttpExchange ex{req, remote, conn, Response{}, false};
    ex.res.version(req.version());
    std::string_view target = req.target();
    // "/a?b=1" is routed as "/a". Without a '?' find returns npos and substr keeps the whole
    // target.
    std::string_view path = target.substr(0, target.find('?'));
    if (auto h = router.match(path)) {
      try {
        co_await (*h)(ex);
      } catch (...) {
        util::PanicRecovery(std::current_exception(), "http.handler");
        // Once the stream is taken, session writes nothing more to it, so no 500 is prepared
        // either.
        if (!ex.taken) {
          Reply(ex.res, http::status::internal_server_error, "internal error\n", "text/plain; charset=utf-8");
        }
      }
    } else {
      Reply(ex.res, http::status::not_found, "404 page not found\n", "text/plain; charset=utf-8");
    }
    // Returning lets serveConn destroy conn, so a handler that takes the stream must have finished
    // with it, or moved it out, before its coroutine ends.
    if (ex.taken) {
      co_return;
    }
    // Follows the request's wish, and line by line needs the version set above, which decides how
    // keep-alive is expressed. prepare_payload derives Content-Length from the body, so it has to
    // come after the handler.
    ex.res.keep_alive(req.keep_alive());
    ex.res.prepare_payload();
    if (opt.ioTimeout) {
      lowest.expires_after(*opt.ioTimeout);
    }
    auto [wec, wn] = co_await http::async_write(stream, ex.res, asio::as_tuple(use_awaitable));
    if (wec || !ex.res.keep_alive()) {
      co_return;
    }
  }
}

// The coroutine's frame owns the socket, the options and a share of the TLS context, so they last
// as long as the connection. session only borrows them, which works because it is awaited here.
asio::awaitable<void> serveConn(tcp::socket sock, Router& router, std::shared_ptr<asio::ssl::context> tls,
                                ServeOptions opt) {
  boost::system::error_code ec;
  // Fails without throwing when the peer has already gone; remote is then empty.
  auto ep = sock.remote_endpoint(ec);
  std::string remote = ec ? std::string() : EndpointText(ep);
  sock.set_option(tcp::no_delay(true), ec);
  if (!tls) {
    auto conn = std::make_unique<HttpConn>(beast::tcp_stream(std::move(sock)));
    co_await session(*conn, std::get<0>(conn->stream()), router, remote, opt);
    if (conn->stream().index() == 0) {
      std::get<0>(conn->stream()).socket().shutdown(tcp::socket::shutdown_send, ec);
    }
    co_return;
  }
  auto conn = std::make_unique<HttpConn>(HttpsStream(beast::tcp_stream(std::move(sock)), *tls));
  auto& s = std::get<1>(conn->stream());
  // Bounds the handshake, so that a peer which connects and stays silent is dropped after
  // headerTimeout.
  beast::get_lowest_layer(s).expires_after(opt.headerTimeout);
  auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(use_awaitable));
  if (hec) {
    co_return;
  }
  co_await session(*conn, s, router, remote, opt);
}

}  // namespace

void LimitRequestParser(http::request_parser<http::string_body>& parser, const ServeOptions& options) {
  parser.header_limit(static_cast<std::uint32_t>(options.headerLimit));
  parser.body_limit(kBodyLimit);
}

asio::awaitable<void> Serve(tcp::acceptor acceptor, Router& router, std::shared_ptr<asio::ssl::context> tls,
                            ServeOptions options) {
  // Each connection gets a strand of its own (the WebSocket layer relies on it).
  auto& io = static_cast<asio::io_context&>(asio::query(acceptor.get_executor(), asio::execution::context));
  AcceptBackoff backoff;
  for (;;) {
    // (chosen outside the co_await: g++ 12 mishandles a conditional inside one)
    asio::any_io_executor onto = asio::make_strand(io);
    if (options.connectionExecutor) {
      onto = options.connectionExecutor();
    }
    auto sock = co_await Accept(acceptor, onto, backoff);
    if (!sock) {
      // An aborted accept means the acceptor was cancelled or closed, which is a normal end. Other
      // errors are thrown to whoever awaits Serve; ServeInGroup logs them.
      if (sock.error() == asio::error::operation_aborted) {
        co_return;
      }
      throw boost::system::system_error(sock.error());
    }
    // Fetched in a statement of its own: inside the call below, the socket could be moved from
    // before its executor is read, as argument order is unspecified.
    auto ex = sock->get_executor();
    util::spawnTask(ex, serveConn(std::move(*sock), router, tls, options));
  }
}

// Listens before it spawns anything, so a port that cannot be opened is returned to the caller as
// an error, while later failures can reach only the log.
Result<unsigned short> ServeInGroup(util::TaskGroup& tasks, const asio::any_io_executor& ex, const std::string& port,
                                    std::shared_ptr<void> owner, Router& router,
                                    std::shared_ptr<asio::ssl::context> tls, const std::string& failure) {
  ServeOptions options;
  if (tls) {
    options.ioTimeout = std::chrono::seconds(60);
  }
  auto acc = Listen(ex, ":" + port);
  if (!acc) {
    return err(failure + acc.error().msg);
  }
  // Has to be read before the acceptor is moved into the task.
  const unsigned short bound = acc->local_endpoint().port();
  tasks.spawn(ex, [&tasks, &router, owner = std::move(owner), a = std::move(*acc), tls, options,
                   failure]() mutable -> asio::awaitable<void> {
    try {
      co_await Serve(std::move(a), router, tls, options);
    } catch (const std::exception& x) {
      // Errors that surface while the group is stopping belong to the shutdown and are not logged.
      if (!tasks.stopped()) {
        util::ErrLog(failure + x.what());
      }
    }
  });
  return bound;
}

// "Basic YTpi" decodes to "a:b" and gives user "a", password "b" and raw "YTpi". A missing header,
// another scheme, bad base64 or a missing colon all give nullopt, so callers cannot tell them
// apart.
std::optional<BasicCredentials> BasicAuth(const Request& req) {
  auto it = req.find(http::field::authorization);
  if (it == req.end()) {
    return std::nullopt;
  }
  std::string_view v = it->value();
  constexpr std::string_view prefix = "Basic ";
  if (v.size() < prefix.size()) {
    return std::nullopt;
  }
  for (size_t i = 0; i < prefix.size(); ++i) {
    // The scheme name is case-insensitive in HTTP. The casts matter because tolower is undefined
    // for negative char values.
    if (std::tolower(static_cast<unsigned char>(v[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return std::nullopt;
    }
  }
  std::string raw(v.substr(prefix.size()));
  auto decoded = util::Base64Decode(raw);
  if (!decoded) {
    return std::nullopt;
  }
  // Splits at the first colon, so a password may contain colons but a user name cannot.
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) {
    return std::nullopt;
  }
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1), raw};
}

std::optional<std::string> Cookie(const Request& req, std::string_view name) {
  // Walks repeated Cookie headers too; Beast keeps fields of the same name next to each other, so
  // the first other name ends the search.
  for (auto it = req.find(http::field::cookie); it != req.end() && it->name() == http::field::cookie; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      size_t semi = v.find(';');
      std::string_view part = v.substr(0, semi);
      while (!part.empty() && part.front() == ' ') {
        part.remove_prefix(1);
      }
      size_t eq = part.find('=');
      // For "a=1; b=2" and name "b", the first part fails, the second loses its leading space and
      // "2" is returned. Names compare case-sensitively, the first match wins, and a value keeps
      // any further '='.
      if (eq != std::string_view::npos && part.substr(0, eq) == name) {
        return std::string(part.substr(eq + 1));
      }
      if (semi == std::string_view::npos) {
        break;
      }
      v.remove_prefix(semi + 1);
    }
  }
  return std::nullopt;
}

// Replaces status, content type and body but leaves other headers alone. Content-Length is not set
// here; session does that through prepare_payload.
void Reply(Response& res, http::status status, std::string body, std::string_view contentType) {
  res.result(status);
  res.set(http::field::content_type, contentType);
  res.body() = std::move(body);
}

void Redirect(Response& res, std::string_view location, http::status status) {
  res.result(status);
  res.set(http::field::location, location);
  res.body().clear();
}

void ServeFile(Response& res, const std::string& root, std::string_view relPath) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path base = fs::weakly_canonical(root, ec);
  // relative_path() strips a leading slash, as base / "/x" would otherwise discard base. Both
  // paths are canonical, with ".." and existing symlinks resolved, so they can be compared by
  // their components.
  fs::path full = fs::weakly_canonical(base / fs::path(std::string(relPath)).relative_path(), ec);
  // With root /srv/www, "../etc/x" becomes /srv/etc/x, whose relative form "../etc/x" starts with
  // ".." and is answered 404.
  auto rel = full.lexically_relative(base);
  if (ec || rel.empty() || *rel.begin() == "..") {
    Reply(res, http::status::not_found, "404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  if (fs::is_directory(full, ec)) {
    full /= "index.html";
  }
  std::ifstream in(full, std::ios::binary);
  if (!in) {
    Reply(res, http::status::not_found, "404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  std::ostringstream ss;
  // Reads the whole file into memory. An empty file gives an empty body and still a 200.
  ss << in.rdbuf();
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".png", "image/png"}, {".svg", "image/svg+xml"}, {".ico", "image/x-icon"}};
  std::string type = "application/octet-stream";
  for (const auto& [ext, t] : kTypes) {
    // The comparison is case-sensitive, so ".HTML" keeps the octet-stream default.
    if (full.extension() == ext) {
      type = t;
    }
  }
  Reply(res, http::status::ok, ss.str(), type);
}

void ErrResponse(Response& res, http::status status, const std::string& error, const std::string& reason) {
  util::ErrLog("err: " + error + ", reason: " + reason);
  nlohmann::ordered_json j;
  j["err"] = error;
  j["reason"] = reason;
  // dump() throws on text that is not valid UTF-8, in which case res is still untouched.
  Reply(res, status, j.dump());
}

bool SecretEquals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so unequal lengths must be ruled out
  // first. Its running time does not depend on where the bytes differ, as that of == may.
  if (a.size() != b.size()) {
    return false;
  }
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace bn::net
