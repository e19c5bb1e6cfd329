/*
 * Accepts HTTP and, when asked, TCP connections and passes them to instances from a configured
 * id-to-address map. Start parses the map, opens the listeners and spawns an accept loop for each;
 * the loops spawn a coroutine per connection. An HTTP request gets its instance from the shared
 * Ratings table and an upstream connection of its own, and a failed exchange is answered with 502.
 * A TCP connection gets two pumps, one for each direction. Stop sets a flag and closes the
 * listeners, which ends the accept loops.
 */
#include "watcher/proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>

#include "util/branding.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"
#include "watcher/deploy.hpp"

namespace bn::watcher {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so each caller must look at it.
constexpr auto noThrow = asio::as_tuple(use_awaitable);

constexpr int64_t kRatingCeiling = 999999999;
// 64 MiB, for request and response bodies alike, since each body is held in memory whole before it
// is passed on.
constexpr uint64_t kBodyLimit = 64ull << 20;

// ":57991" -> 0.0.0.0:57991; "127.0.0.1:80" as given.
Result<tcp::endpoint> listenAddress(const std::string& addr) {
  size_t c = addr.rfind(':');
  if (c == std::string::npos) {
    return err("address without a port: " + addr);
  }
  boost::system::error_code ec;
  std::string host = addr.substr(0, c);
  // An empty host leaves ec clear, so the check below then depends on the port alone.
  auto ip = host.empty() ? asio::ip::address_v4::any() : asio::ip::make_address(host, ec);
  // atoi gives 0 for text that is not a number, which the range check rejects together with a
  // literal 0.
  int port = std::atoi(addr.c_str() + c + 1);
  if (ec || port <= 0 || port > 65535) {
    return err("bad address: " + addr);
  }
  return tcp::endpoint(ip, static_cast<unsigned short>(port));
}

std::string portPart(const std::string& addr) {
  size_t c = addr.rfind(':');
  return c == std::string::npos ? addr : addr.substr(c);
}

}  // namespace

std::string getTheLowestRatingHost(const std::map<std::string, int64_t>& rating) {
  std::string best;
  int64_t lowest = kRatingCeiling;
  for (const auto& [id, n] : rating) {
    // The strict comparison lets the first id in map order win a tie: {a:2, b:1, c:1} gives b.
    if (n < lowest) {
      lowest = n;
      best = id;
    }
  }
  return best;
}

// Gives each id a counter of 0, so that both maps hold the same keys; Choose relies on this when
// it looks up the address of a balanced id.
Ratings::Ratings(const std::map<std::string, std::string>& ips) : ips_(ips) {
  for (const auto& [id, addr] : ips_) {
    rating_[id] = 0;
  }
}

std::pair<std::string, std::string> Ratings::Choose(const std::optional<std::string_view>& header) {
  std::lock_guard lk(mu_);
  if (header) {
    std::string_view v = *header;
    size_t c = v.rfind(':');
    // "a:b:inst1" gives "inst1"; a value without a colon is taken whole. An id that is not in the
    // map falls through to balancing rather than failing the request.
    std::string id(c == std::string_view::npos ? v : v.substr(c + 1));
    if (auto it = ips_.find(id); it != ips_.end()) {
      // The counter is increased inside the log call's arguments, so removing this line would also
      // stop the counting. The same holds for the balanced case below.
      util::DbgLog("is,rating[is]", id, ++rating_[id]);
      return {id, it->second};
    }
    util::DbgLog("no instance found. asked:", id);
  } else {
    util::DbgLog("no header found. wanted:", util::Branding().HEADER_INST);
  }
  util::DbgLog("the request is being load-balanced.");
  std::string id = getTheLowestRatingHost(rating_);
  if (id.empty()) {
    return {};
  }
  util::DbgLog("inst,rating[inst]", id, ++rating_[id]);
  return {id, ips_[id]};
}

// Returns a copy made under the lock, so the caller can read it while requests go on counting.
std::map<std::string, int64_t> Ratings::Snapshot() const {
  std::lock_guard lk(mu_);
  return rating_;
}

namespace {

// Must be owned by a shared_ptr: the accept loops and the handler posted by Stop call
// shared_from_this to keep the object alive while they run.
class Proxy final : public util::Mode, public std::enable_shared_from_this<Proxy> {
 public:
  Proxy(util::Runtime& rt, ProxySettings p) : rt_(rt), p_(std::move(p)) {}

  // Fills ratings_ and tcpIps_ before the accept loops that read them are spawned. A listener that
  // cannot be opened is only logged, so the other one may still serve and the result is ok in
  // either case.
  awaitable<Result<>> Start() override {
    std::string trimmed = p_.lbip;
    // For blank text the search gives npos and the erase removes everything, which leads to the
    // "empty" error below.
    trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n"));
    auto ips = trimmed.empty() ? Result<std::map<std::string, std::string>>(err("empty"))
                               : ParseIPMap(trimmed);
    if (!ips) {
      // The process stays up without proxies: it is a container that would else restart forever.
      util::ErrLog("load balancer bypassed; ip list invalid");
      co_return ok();
    }
    util::InfoLog("instances", *ips);
    ratings_ = std::make_unique<Ratings>(*ips);
    tcpIps_ = *ips;
    auto httpAt = listenAddress(p_.httpPort);
    if (!httpAt) {
      util::ErrLog("watcher failed during launching the proxy service. err:", httpAt.error());
    } else {
      http_ = open(*httpAt);
      if (http_) {
        util::InfoLog("watcher is proxying http request on port:", p_.httpPort);
        util::spawnTask(rt_.io().get_executor(), acceptHttp());
      } else {
        util::ErrLog("watcher failed during launching the proxy service. err:", lastError_);
      }
    }
    if (p_.tcp) {
      auto tcpAt = listenAddress(p_.tcpPort);
      if (tcpAt) {
        tcp_ = open(*tcpAt);
      }
      if (tcp_) {
        util::InfoLog("watcher is proxying tcp request on port", p_.tcpPort);
        util::spawnTask(rt_.io().get_executor(), acceptTcp());
      } else {
        util::ErrLog("watcher failed during launching the tcp proxy. err:", tcpAt ? lastError_ : tcpAt.error().msg);
      }
    }
    co_return ok();
  }

  void Stop() override {
    // Set before the close, so that an accept woken by it finds the flag and ends without logging
    // an error. The close itself is posted to the io context instead of touching the acceptors
    // from the calling thread.
    stopped_ = true;
    asio::post(rt_.io(), [self = shared_from_this()] {
      boost::system::error_code ec;
      if (self->http_) {
        self->http_->close(ec);
      }
      if (self->tcp_) {
        self->tcp_->close(ec);
      }
    });
  }
  awaitable<bool> Drain(std::chrono::milliseconds) override { co_return true; }

  // Null until Start has parsed a valid instance list.
  const Ratings* ratings() const { return ratings_.get(); }

 private:
  // Returns null on failure and leaves the reason in lastError_, which Start logs before the next
  // open can overwrite it.
  std::unique_ptr<tcp::acceptor> open(const tcp::endpoint& at) {
    auto a = std::make_unique<tcp::acceptor>(rt_.io());
    boost::system::error_code ec;
    a->open(at.protocol(), ec);
    if (!ec) {
      // Has to come before bind to take effect; it lets a restarted process bind while old
      // connections on the port are still winding down.
      a->set_option(tcp::acceptor::reuse_address(true), ec);
      a->bind(at, ec);
    }
    if (!ec) {
      a->listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      lastError_ = ec.message();
      return nullptr;
    }
    return a;
  }

  awaitable<void> acceptHttp() {
    auto self = shared_from_this();
    while (!stopped_) {
      // The new socket is tied to the executor from rt_.next(), and its connection is then served
      // on that same executor.
      auto [ec, s] = co_await http_->async_accept(rt_.next(), noThrow);
      if (ec) {
        if (!stopped_) {
          util::ErrLog("watcher failed during launching the proxy service. err:", ec.message());
        }
        co_return;
      }
      // Fetched before the lambda moves the socket away; within one call the order of the two
      // would not be certain.
      auto ex = s.get_executor();
      util::spawnTask(ex, [self, s = std::move(s)]() mutable { return self->serveHttp(std::move(s)); });
    }
  }

  awaitable<void> serveHttp(tcp::socket down) {
    // Lives across the loop because a read may take in bytes of the client's next request, which
    // the next round must still find. The parser is good for one message and is made anew.
    boost::beast::flat_buffer buf;
    while (true) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      auto [ec, n] = co_await http::async_read(down, buf, parser, noThrow);
      // Also the normal end, when the client closes an idle connection; a body over the limit ends
      // here too, without a response.
      if (ec) {
        co_return;
      }
      http::request<http::string_body> req = parser.release();
      // Read now because forward turns keep-alive off in the same request object.
      const bool keep = req.keep_alive();
      std::optional<std::string_view> header;
      const std::string& name = util::Branding().HEADER_INST;
      if (auto it = req.find(name); it != req.end()) {
        // A view into req, not a copy; it is used before req is changed.
        header = std::string_view(it->value().data(), it->value().size());
      }
      util::DbgLog("the request is being proxied based on the header:", name, " instance:",
                   header ? std::string(*header) : std::string());
      auto [id, ip] = ratings_->Choose(header);
      http::response<http::string_body> res;
      bool answered = false;
      // An empty address means that no instance could be chosen, and the client gets the 502
      // below.
      if (!ip.empty()) {
        util::DbgLog("proxy to target req.URL.Host", ip + portPart(p_.httpPort));
        answered = co_await forward(req, ip, res);
      }
      if (!answered) {
        res = {};
        res.version(req.version());
        res.result(http::status::bad_gateway);
        res.prepare_payload();
      }
      // The instance was asked to close its connection, so its answer may say so; the client's own
      // wish is put back here.
      res.keep_alive(keep);
      auto [wec, wn] = co_await http::async_write(down, res, noThrow);
      if (wec || !keep) {
        co_return;
      }
    }
  }

  // One exchange with the instance on a connection of its own.
  awaitable<bool> forward(http::request<http::string_body>& req, const std::string& ip,
                          http::response<http::string_body>& res) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket up(ex);
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(ip, ec);
    auto at = listenAddress(p_.httpPort);
    if (ec || !at) {
      co_return false;
    }
    auto [cec] = co_await up.async_connect(tcp::endpoint(addr, at->port()), noThrow);
    if (cec) {
      util::DbgLog("proxy error:", cec.message());
      co_return false;
    }
    // This connection carries a single exchange, so the instance is told not to hold it open.
    req.keep_alive(false);
    auto [wec, wn] = co_await http::async_write(up, req, noThrow);
    if (wec) {
      co_return false;
    }
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    auto [rec, rn] = co_await http::async_read(up, buf, parser, noThrow);
    if (rec) {
      util::DbgLog("proxy error:", rec.message());
      co_return false;
    }
    // The caller's response is assigned only here, after a complete read, so a broken answer is
    // never passed on in part.
    res = parser.release();
    co_return true;
  }

  awaitable<void> acceptTcp() {
    auto self = shared_from_this();
    // Never increased: any connection may go to any instance.
    std::map<std::string, int64_t> rating;
    for (const auto& [id, addr] : tcpIps_) {
      rating[id] = 0;
    }
    while (!stopped_) {
      auto [ec, s] = co_await tcp_->async_accept(rt_.next(), noThrow);
      if (ec) {
        if (!stopped_) {
          util::ErrLog("watcher tcp proxy accept failed:", ec.message());
        }
        co_return;
      }
      boost::system::error_code e1, e2;
      // The error-code forms keep a client that has already gone from ending the accept loop with
      // an exception.
      util::InfoLog("the request from", s.remote_endpoint(e1), "to", s.local_endpoint(e2), "is being load-balanced.");
      std::string id = getTheLowestRatingHost(rating);
      if (id.empty() || tcpIps_[id].empty()) {
        util::InfoLog("no host identified. continue listening.");
        // The accepted socket is destroyed at the end of this round, which closes the connection.
        continue;
      }
      auto ex = s.get_executor();
      util::spawnTask(ex, [self, s = std::move(s), ip = tcpIps_[id]]() mutable {
        return self->serveTcp(std::move(s), ip);
      });
    }
  }

  awaitable<void> serveTcp(tcp::socket down, std::string ip) {
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(ip, ec);
    auto at = listenAddress(p_.tcpPort);
    if (ec || !at) {
      co_return;
    }
    const tcp::endpoint target(addr, at->port());
    tcp::socket up(ex);
    // Bounded, with a growing pause: an instance that never comes costs a few seconds, not a loop.
    std::chrono::milliseconds pause = p_.firstPause;
    bool connected = false;
    for (int attempt = 0; attempt < p_.connectAttempts && !stopped_; ++attempt) {
      auto [cec] = co_await up.async_connect(target, noThrow);
      if (!cec) {
        connected = true;
        break;
      }
      util::DbgLog("dial", target, "failed:", cec.message());
      // A fresh socket for the next attempt, as the state of one whose connect failed is not to be
      // relied on.
      up = tcp::socket(ex);
      asio::steady_timer t(ex, pause);
      co_await t.async_wait(noThrow);
      pause = std::min(pause * 2, std::chrono::milliseconds(2000));
    }
    if (!connected) {
      util::ErrLog("instance", target, "did not accept; connection closed.");
      co_return;
    }
    util::InfoLog("Connected to localhost", target);
    // Shared because both pumps use both sockets; the sockets are freed when the later of the two
    // ends.
    auto a = std::make_shared<tcp::socket>(std::move(down));
    auto b = std::make_shared<tcp::socket>(std::move(up));
    auto self = shared_from_this();
    util::spawnTask(ex, [a, b]() { return pump(a, b); });
    co_await pump(b, a);
  }

  // Copies from one to the other; at the end of either direction both close.
  static awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::vector<char> buf(64 * 1024);
    while (true) {
      auto [rec, n] = co_await from->async_read_some(asio::buffer(buf), noThrow);
      if (rec) {
        break;
      }
      // Writes just the n bytes read, and reads again only when they are out, so a slow receiver
      // holds back the sender and the buffer never grows.
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), noThrow);
      if (wec) {
        break;
      }
    }
    boost::system::error_code ec;
    // Closing both also ends the other pump, whose pending read or write then fails.
    from->close(ec);
    to->close(ec);
  }

  util::Runtime& rt_;
  ProxySettings p_;
  std::unique_ptr<Ratings> ratings_;
  // Set in Start before acceptTcp is spawned and used by that loop alone, hence without a lock.
  std::map<std::string, std::string> tcpIps_;
  std::unique_ptr<tcp::acceptor> http_;
  std::unique_ptr<tcp::acceptor> tcp_;
  std::string lastError_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

Result<std::shared_ptr<util::Mode>> NewProxy(util::Runtime& rt, const ProxySettings& p) {
  // make_shared is needed here, since shared_from_this fails on an object that no shared_ptr owns.
  return std::shared_ptr<util::Mode>(std::make_shared<Proxy>(rt, p));
}

}  // namespace bn::watcher
