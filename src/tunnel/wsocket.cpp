#include "tunnel/wsocket.hpp"

#include "tunnel/refusal.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <deque>
#include <limits>
#include <unistd.h>

#include "tunnel/control.hpp"
#include "tunnel/metrics.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/ws_stream.hpp"
#include "net/endpoint.hpp"
#include "net/http_server.hpp"
#include "net/tls_stream.hpp"
#include "net/trust.hpp"
#include "schema/url.hpp"
#include "util/handover.hpp"
#include "util/log.hpp"
#include "util/task.hpp"

namespace bn::tunnel {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

void throw_exception_from_error(const StreamEnd& e, const boost::source_location&) { throw Failure(e.text); }

namespace {

// A dial gives up after this long without a TCP connection, and after the second without an
// upgraded WebSocket (TLS and the upgrade included).
constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// A closed connection stays open this long below the WebSocket, so that the peer reads all we
// sent before our end of stream even while it still answers our last pings.
constexpr auto kCloseLinger = std::chrono::seconds(2);

// The rate policy of a TCP stream without limits, as a type of our own: it gives the plain
// WebSocket streams the ending below.
class PlainPolicy {
  friend class beast::rate_policy_access;
  static constexpr size_t kAll = std::numeric_limits<size_t>::max();
  size_t available_read_bytes() const noexcept { return kAll; }
  size_t available_write_bytes() const noexcept { return kAll; }
  void transfer_read_bytes(size_t) const noexcept {}
  void transfer_write_bytes(size_t) const noexcept {}
  void on_timer() const noexcept {}
};

using PlainStream = beast::basic_stream<tcp, asio::any_io_executor, PlainPolicy>;
using TlsStream = net::TlsStream<PlainStream>;

// The last step of a WebSocket ending (after a close frame, or a frame that breaks the protocol),
// found by argument-dependent lookup. The WebSocket layer's own reads until the peer closes, with
// no time limit, so a peer that never closes would keep its connection, its read pending and its
// role's entries for ever. Ours ends the connection at once.
template <class TeardownHandler>
void async_teardown(beast::role_type, PlainStream& stream, TeardownHandler&& handler) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  asio::post(stream.get_executor(),
             beast::bind_front_handler(std::forward<TeardownHandler>(handler), boost::system::error_code{}));
}

// A one-slot semaphore on the connection's executor: the write queue of a socket.
class WriteLock {
 public:
  explicit WriteLock(const Executor& ex) : ch_(ex, 1) {}
  Task<void> lock() {
    if (ch_.try_send(boost::system::error_code{})) {
      co_return;
    }
    co_await ch_.async_send(boost::system::error_code{}, use_awaitable);
  }
  bool tryLock() { return ch_.try_send(boost::system::error_code{}); }
  void unlock() {
    ch_.try_receive([](boost::system::error_code) {});
  }

 private:
  asio::experimental::channel<Executor, void(boost::system::error_code)> ch_;
};

struct Unlocker {
  WriteLock& l;
  ~Unlocker() { l.unlock(); }
};

template <class NextLayer>
class WsImpl final : public WSocket {
 public:
  WsImpl(websocket::stream<NextLayer> ws, Executor ex, std::string remote, int level)
      : WSocket(ex, std::move(remote), level), ws_(std::move(ws)), timer_(ex), silence_(ex), lock_(ex) {
    ConfigureStream(ws_);
    net::KeepAliveOptions(beast::get_lowest_layer(ws_).socket());
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      heard();
      if (kind == websocket::frame_type::ping) {
        onPing(std::string_view(payload.data(), payload.size()));
      } else if (kind == websocket::frame_type::pong) {
        onPong();
      }
    });
  }

  Task<Result<>> WriteMessage(MessageType type, asio::const_buffer data) override {
    if (!executor_.running_in_this_thread()) {
      util::CountHandover();
      co_return co_await asio::co_spawn(executor_, writeMessage(type, data), use_awaitable);
    }
    co_return co_await writeMessage(type, data);
  }

  void PostControl(std::string message, std::string sentLine) override {
    if (!executor_.running_in_this_thread()) {
      util::CountHandover();
      asio::dispatch(executor_, [self = shared(), m = std::move(message), l = std::move(sentLine)]() mutable {
        self->PostControl(std::move(m), std::move(l));
      });
      return;
    }
    outbox_.push_back({std::move(message), std::move(sentLine)});
    if (!flushing_) {
      flushOutbox();
    }
  }

  Task<Read<std::string_view>> ReadMessage() override {
    if (!executor_.running_in_this_thread()) {
      util::CountHandover();
      co_return co_await asio::co_spawn(executor_, readMessage(), use_awaitable);
    }
    co_return co_await readMessage();
  }

  void SetReadDeadline(std::chrono::steady_clock::time_point t) override {
    countHop();
    asio::dispatch(executor_, [self = std::static_pointer_cast<WsImpl>(shared_from_this()), t] {
      if (t == std::chrono::steady_clock::time_point::max()) {
        self->timer_.cancel();
        return;
      }
      self->timer_.expires_at(t);
      self->timer_.async_wait([weak = std::weak_ptr<WsImpl>(self)](boost::system::error_code ec) {
        auto s = weak.lock();
        if (!ec && s) {
          s->timedOut_ = true;
          s->closeNow();
        }
      });
    });
  }

  void WatchSilence(std::chrono::milliseconds silence, std::chrono::milliseconds probeAfter) override {
    countHop();
    asio::dispatch(executor_, [self = shared(), silence, probeAfter] {
      self->heard();  // counted from the start of the watch
      self->silenceLimit_ = silence;
      self->probeAfter_ = probeAfter;
      self->armSilence();
    });
  }

  void Close() override {
    closed_ = true;
    countHop();
    asio::dispatch(executor_, [self = std::static_pointer_cast<WsImpl>(shared_from_this())] { self->closeNow(); });
  }

 private:
  struct Outgoing {
    std::string message, sentLine;
  };

  std::shared_ptr<WsImpl> shared() { return std::static_pointer_cast<WsImpl>(shared_from_this()); }

  // The silence watch, on the executor: wakes when the peer has been silent for the probe time or
  // the limit, counted from the last thing heard, and looks again.
  void armSilence() {
    if (closed_ || silenceLimit_.count() <= 0) {
      return;
    }
    const auto last = std::chrono::steady_clock::time_point(lastHeard_.load());
    if (last != probedAt_) {
      probed_ = false;  // heard from since the last probe
    }
    const bool probe = probeAfter_.count() > 0 && probeAfter_ < silenceLimit_ && !probed_;
    silence_.expires_at(last + (probe ? probeAfter_ : silenceLimit_));
    silence_.async_wait([weak = std::weak_ptr<WsImpl>(shared())](boost::system::error_code ec) {
      auto s = weak.lock();
      if (ec || !s || s->closed_) {
        return;
      }
      const auto last = std::chrono::steady_clock::time_point(s->lastHeard_.load());
      const auto silent = std::chrono::steady_clock::now() - last;
      if (silent >= s->silenceLimit_) {
        s->timedOut_ = true;
        s->closeNow();
        return;
      }
      if (s->probeAfter_.count() > 0 && silent >= s->probeAfter_ && !s->probed_) {
        s->probed_ = true;
        s->probedAt_ = last;
        s->PostControl(std::string(), std::string());
      }
      s->armSilence();
    });
  }

  // Writes the queued control messages one after the other. A free socket takes the first at once,
  // with no task of its own; behind a write in progress a task waits its turn for the rest.
  void flushOutbox() {
    flushing_ = true;
    if (outbox_.empty()) {
      flushing_ = false;
      return;
    }
    // A message too long for a ping goes as text, through the writer.
    if (outbox_.front().message.size() > MAX_CONTROL_PAYLOAD || !lock_.tryLock()) {
      util::spawnTask(executor_, [self = shared()]() -> Task<void> {
        while (!self->outbox_.empty()) {
          Outgoing o = std::move(self->outbox_.front());
          self->outbox_.pop_front();
          ReportControlSend(co_await self->writeMessage(MessageType::Ping, asio::buffer(o.message)), o.sentLine);
        }
        self->flushing_ = false;
      });
      return;
    }
    Outgoing o = std::move(outbox_.front());
    outbox_.pop_front();
    if (auto r = writable(MessageType::Ping, o.message.size()); !r) {
      lock_.unlock();
      ReportControlSend(r, o.sentLine);
      flushOutbox();
      return;
    }
    websocket::ping_data p(o.message.data(), o.message.size());
    ws_.async_ping(p, [self = shared(), o = std::move(o)](boost::system::error_code ec) {
      self->lock_.unlock();
      ReportControlSend(self->written(ec), o.sentLine);
      self->flushOutbox();
    });
  }

  // A dispatch is a hand-over only when it leaves the calling thread.
  void countHop() const {
    if (!executor_.running_in_this_thread()) {
      util::CountHandover();
    }
  }

  // Why a write cannot start: a control message over its limit, or a socket closed already.
  Result<> writable(MessageType type, size_t size) const {
    if (type == MessageType::Ping && !ControlCarrier(size, controlOnly_)) {
      return err("websocket: invalid control frame");
    }
    if (closed_) {
      return err("use of closed network connection");
    }
    return ok();
  }
  // How a write ended: one that failed because the socket was closed under it says so.
  Result<> written(const boost::system::error_code& ec) const {
    if (ec) {
      return err(closed_ ? "use of closed network connection" : ec.message());
    }
    return ok();
  }

  Task<Result<>> writeMessage(MessageType type, asio::const_buffer data) {
    co_await lock_.lock();
    Unlocker unlock{lock_};
    if (auto r = writable(type, data.size()); !r) {
      co_return r;
    }
    boost::system::error_code ec;
    const bool control = type == MessageType::Ping;
    if (type == MessageType::Ping && ControlCarrier(data.size(), controlOnly_) == MessageType::Text) {
      type = MessageType::Text;
    }
    if (type == MessageType::Ping) {
      websocket::ping_data p(static_cast<const char*>(data.data()), data.size());
      std::tie(ec) = co_await ws_.async_ping(p, asio::as_tuple(use_awaitable));
    } else {
      ws_.binary(type != MessageType::Text);
      size_t n = 0;
      std::tie(ec, n) = co_await ws_.async_write(data, asio::as_tuple(use_awaitable));
    }
    if (control && !ec && tally_ && data.size() > 0) {
      tally_->out(std::string_view(static_cast<const char*>(data.data()), data.size()));
    }
    co_return written(ec);
  }

  Task<Read<std::string_view>> readMessage() {
    buf_.consume(buf_.size());
    auto [ec, n] = co_await ws_.async_read(buf_, asio::as_tuple(use_awaitable));
    if (!ec) {
      heard();
    }
    if (ec) {
      co_return endOf(ec, ws_.reason().code, std::string_view(ws_.reason().reason.data(), ws_.reason().reason.size()));
    }
    lastText_ = ws_.got_text();
    auto d = buf_.data();
    co_return std::string_view(static_cast<const char*>(d.data()), d.size());
  }

  void closeNow() {
    closed_ = true;
    net::CloseLingering(beast::get_lowest_layer(ws_).socket(), kCloseLinger);
    timer_.cancel();
    silence_.cancel();
  }

  bool lastWasText() const override { return lastText_; }

  websocket::stream<NextLayer> ws_;
  bool lastText_ = false;
  // Never grows past the message limit: a compressed frame may declare any length, and the reader
  // sizes its next read by it; beyond the limit the read fails instead of allocating that much.
  beast::flat_buffer buf_{WS_READ_MESSAGE_MAX};
  asio::steady_timer timer_;
  asio::steady_timer silence_;
  std::chrono::milliseconds silenceLimit_{0}, probeAfter_{0};  // on the executor
  bool probed_ = false;
  std::chrono::steady_clock::time_point probedAt_{};  // the last thing heard when the probe went
  WriteLock lock_;
  std::deque<Outgoing> outbox_;  // control messages to send, on the executor
  bool flushing_ = false;
};

// Opens a CONNECT tunnel through an HTTP proxy to host:port.
Task<Result<>> proxyConnect(PlainStream& s, const schema::Url& proxy, const std::string& authority) {
  http::request<http::empty_body> req(http::verb::connect, authority, 11);
  req.set(http::field::host, authority);
  if (proxy.User) {
    std::string cred = proxy.User->username + ":" + proxy.User->password.value_or("");
    req.set(http::field::proxy_authorization, "Basic " + util::Base64Encode(cred));
  }
  auto [wec, wn] = co_await http::async_write(s, req, asio::as_tuple(use_awaitable));
  if (wec) {
    co_return err("proxy: " + wec.message());
  }
  beast::flat_buffer b;
  http::response_parser<http::empty_body> p;
  p.skip(true);  // a CONNECT answer has no body
  auto [rec, rn] = co_await http::async_read_header(s, b, p, asio::as_tuple(use_awaitable));
  if (rec) {
    co_return err("proxy: " + rec.message());
  }
  if (p.get().result_int() / 100 != 2) {
    co_return err("proxy: " + std::string(p.get().reason()));
  }
  co_return ok();
}

// The client side of the opening handshake on a connected stream (plain or TLS).
template <class Stream>
Task<Result<WSocketPtr>> handshakeOn(Stream s, Executor ex, const std::string& remote, const DialOptions& opt,
                                     const std::string& hostHeader, const std::string& target,
                                     HandshakeRefusal* refusal) {
  websocket::stream<Stream> ws(std::move(s));
  ws.set_option(websocket::stream_base::decorator([h = opt.headers](websocket::request_type& req) {
    req.set(http::field::user_agent, "bn-agent");
    for (const auto& [k, v] : h) {
      req.set(k, v);
    }
  }));
  ws.set_option(deflateOption(opt.compressionLevel, opt.compressionLevel != 0));
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, hostHeader, target, asio::as_tuple(use_awaitable));
  if (ec) {
    if (res.result_int() != 0 && res.result_int() != 101) {
      if (refusal) {
        refusal->status = static_cast<int>(res.result_int());
        refusal->body = res.body();
        refusal->reason = std::string(res[kRefusalHeader]);
      }
      co_return err("websocket: bad handshake");
    }
    co_return err(ec.message());
  }
  beast::get_lowest_layer(ws).expires_never();
  co_return std::make_shared<WsImpl<Stream>>(std::move(ws), ex, remote, opt.compressionLevel);
}

// The server side: takes an accepted stream over and answers the upgrade.
template <class Stream>
Task<Result<WSocketPtr>> acceptOn(Stream s, Executor ex, net::HttpExchange& hx, int level, int declaredLevel) {
  beast::get_lowest_layer(s).expires_never();
  websocket::stream<Stream> ws(std::move(s));
  ws.set_option(deflateOption(level, false));
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "bn-agent"); }));
  auto [ec] = co_await ws.async_accept(hx.req, asio::as_tuple(use_awaitable));
  if (ec) {
    co_return err("websocket: " + ec.message());
  }
  co_return std::make_shared<WsImpl<Stream>>(std::move(ws), ex, hx.remote, declaredLevel);
}

// The accepted socket under the executor onto: the same one when it is there already, else its
// descriptor re-registered there.
Result<tcp::socket> socketOn(tcp::socket& raw, const Executor& onto) {
  if (const Executor* here = raw.get_executor().target<Executor>(); here && *here == onto) {
    return tcp::socket(std::move(raw));
  }
  boost::system::error_code ec;
  const auto protocol = raw.local_endpoint(ec).protocol();
  if (ec) {
    return err("websocket: " + ec.message());
  }
  const auto fd = raw.release(ec);
  if (ec) {
    return err("websocket: " + ec.message());
  }
  tcp::socket moved(onto);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return err("websocket: " + ec.message());
  }
  return moved;
}

}  // namespace

void WSocket::onPing(std::string_view payload) {
  if (payload.empty()) {
    return;  // a keep-alive: the WebSocket layer answers it
  }
  if (tally_) {
    tally_->in(payload);
  }
  ControlSink sink;
  {
    std::lock_guard lk(mu_);
    sink = sink_;
  }
  if (sink) {
    sink(std::string(payload));
  }
}

void WSocket::onPong() {
  std::string peer;
  std::chrono::milliseconds timeout{0};
  {
    std::lock_guard lk(mu_);
    peer = peer_;
    timeout = pongTimeout_;
  }
  if (timeout.count() == 0) {
    return;
  }
  util::DbgLog("receive pong. reset the ping timeout for agent#", peer);
  SetReadDeadline(std::chrono::steady_clock::now() + timeout);
  lastPong_ = std::chrono::system_clock::now();
}

StreamEnd WSocket::endOf(const boost::system::error_code& ec, int closeCode, std::string_view closeText) {
  {
    std::lock_guard lk(mu_);
    if (aborted_) {
      return {EndKind::Failure, *aborted_};
    }
  }
  if (timedOut_) {
    return {EndKind::Timeout, "read tcp " + remote_ + ": i/o timeout"};
  }
  if (closed_) {
    return {EndKind::Closed, "use of closed network connection"};
  }
  if (ec == beast::websocket::error::closed) {
    return {EndKind::CloseFrame, "websocket: close " + std::to_string(closeCode) + " " + std::string(closeText)};
  }
  if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == asio::ssl::error::stream_truncated) {
    return {EndKind::Eof, "unexpected EOF"};
  }
  if (ec == asio::error::connection_reset) {
    return {EndKind::Reset, "read tcp " + remote_ + ": connection reset by peer"};
  }
  return {EndKind::Failure, ec.message()};
}

std::optional<MessageType> ControlCarrier(size_t size, bool controlOnly) {
  if (size <= MAX_CONTROL_PAYLOAD) {
    return MessageType::Ping;
  }
  if (controlOnly) {
    return MessageType::Text;
  }
  return std::nullopt;
}

bool IsLongControl(MessageType type, size_t size) { return type == MessageType::Text && size > MAX_CONTROL_PAYLOAD; }

Task<StreamEnd> WSocket::Drain() {
  for (;;) {
    auto r = co_await ReadMessage();
    if (!r) {
      co_return r.error();
    }
    if (IsLongControl(lastWasText() ? MessageType::Text : MessageType::Binary, r->size())) {
      onPing(*r);
    }
  }
}

void WSocket::SetControlSink(ControlSink sink) {
  std::lock_guard lk(mu_);
  sink_ = std::move(sink);
}

void WSocket::WatchPongs(std::string peer, std::chrono::milliseconds timeout) {
  std::lock_guard lk(mu_);
  peer_ = std::move(peer);
  pongTimeout_ = timeout;
}

void WSocket::Abort(std::string reason) {
  {
    std::lock_guard lk(mu_);
    aborted_ = std::move(reason);
  }
  Close();
}

Result<> ValidCompressionLevel(std::int64_t level) {
  if (level < -2 || level > 9) {
    return err("websocket: invalid compression level");
  }
  return ok();
}

Result<> WSocket::SetCompressionLevel(int level) {
  if (auto r = ValidCompressionLevel(level); !r) {
    return r;
  }
  level_ = level;
  return ok();
}

// An accepted connection, TLS or not, moves to the thread of the connections it will work with;
// the upgrade answer still leaves from here, every later operation runs on that thread.
Task<Result<WSocketPtr>> AcceptWebSocket(net::HttpExchange& hx, int compressionLevel, Executor onto) {
  const int level = ValidCompressionLevel(compressionLevel) ? compressionLevel : 0;
  hx.taken = true;
  auto& stream = hx.conn.stream();
  if (stream.index() == 1) {
    auto& ts = std::get<1>(stream);
    auto sock = socketOn(beast::get_lowest_layer(ts).socket(), onto);
    if (!sock) {
      co_return sock.error();
    }
    co_return co_await acceptOn(TlsStream(PlainStream(std::move(*sock)), std::move(ts)), onto, hx, level,
                                compressionLevel);
  }
  auto sock = socketOn(std::get<0>(stream).socket(), onto);
  if (!sock) {
    co_return sock.error();
  }
  co_return co_await acceptOn(PlainStream(std::move(*sock)), onto, hx, level, compressionLevel);
}

Task<Result<WSocketPtr>> DialWebSocket(Executor ex, const std::string& rawUrl, const DialOptions& opt,
                                       HandshakeRefusal* refusal) {
  if (auto r = ValidCompressionLevel(opt.compressionLevel); !r) {
    co_return r.error();
  }
  auto url = schema::ParseUrl(rawUrl);
  if (!url) {
    co_return url.error();
  }
  bool tls;
  if (url->Scheme == "ws" || url->Scheme == "http") {
    tls = false;
  } else if (url->Scheme == "wss" || url->Scheme == "https") {
    tls = true;
  } else {
    co_return err("malformed ws or wss URL");
  }
  std::string host = url->Hostname();
  std::string port = url->Port().empty() ? (tls ? "443" : "80") : url->Port();
  std::string authority = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  std::string target = url->RawPath.empty() ? url->Path : url->RawPath;
  if (target.empty()) {
    target = "/";
  }
  if (!url->RawQuery.empty()) {
    target += "?" + url->RawQuery;
  }

  // Trust is settled before any connection: a bad CA file fails every TLS dial the same way.
  Result<std::shared_ptr<asio::ssl::context>> tlsContext;
  if (tls) {
    tlsContext = net::ClientTlsContext(net::TrustOptions{opt.trustDeploymentRoot});
    if (!tlsContext) {
      co_return tlsContext.error();
    }
  }

  std::string dialHost = host, dialPort = port;
  std::optional<schema::Url> proxy;
  if (!opt.proxy.empty()) {
    auto p = schema::ParseUrl(opt.proxy);
    if (!p) {
      co_return p.error();
    }
    proxy = *p;
    dialHost = p->Hostname();
    dialPort = p->Port().empty() ? (p->Scheme == "https" ? "443" : "80") : p->Port();
  }

  PlainStream s(ex);
  auto [rec, results] = co_await ResolveTcp(ex, dialHost, dialPort);
  if (rec) {
    co_return err("dial tcp: lookup " + dialHost + ": " + rec.message());
  }
  s.expires_after(kConnectTimeout);
  auto [cec, ep] = co_await s.async_connect(results, asio::as_tuple(use_awaitable));
  if (cec) {
    co_return err("dial tcp " + dialHost + ":" + dialPort + ": connect: " + cec.message());
  }
  s.expires_after(kHandshakeTimeout);
  s.socket().set_option(tcp::no_delay(true));
  std::string remote = net::EndpointText(ep);
  if (proxy) {
    if (auto r = co_await proxyConnect(s, *proxy, authority); !r) {
      co_return r.error();
    }
  }
  std::string hostHeader = url->Host;
  if (!tls) {
    co_return co_await handshakeOn(std::move(s), ex, remote, opt, hostHeader, target, refusal);
  }
  TlsStream ts(std::move(s), **tlsContext);
  if (!SSL_set_tlsext_host_name(ts.native_handle(), host.c_str())) {
    co_return err("tls: cannot set the server name");
  }
  if (!ts.set_host_name_check(host)) {
    co_return err("tls: cannot set the server name");
  }
  auto [hec] = co_await ts.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(use_awaitable));
  if (hec) {
    co_return err("tls: " + hec.message());
  }
  co_return co_await handshakeOn(std::move(ts), ex, remote, opt, hostHeader, target, refusal);
}

}  // namespace bn::tunnel
