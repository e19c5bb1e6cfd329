#include "net/http_client.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "net/trust.hpp"
#include "util/clock.hpp"
#include "util/helpers.hpp"
#include "util/log.hpp"

namespace bn::net {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::atomic<bool> aborting{false};

struct Timeouts {
  std::chrono::milliseconds connect = std::chrono::seconds(10);
  std::chrono::milliseconds stall = std::chrono::seconds(30);
};

// Read per exchange: cheap next to the exchange, and a test may change them.
Timeouts timeouts() {
  Timeouts t;
  util::PeriodFromEnvironment("HTTP_CONNECT_TIMEOUT", t.connect);
  util::PeriodFromEnvironment("HTTP_STALL_TIMEOUT", t.stall);
  return t;
}

std::string describe(std::chrono::milliseconds p) {
  return p.count() % 1000 == 0 ? std::to_string(p.count() / 1000) + " s" : std::to_string(p.count()) + " ms";
}

std::mutex shareLocks[CURL_LOCK_DATA_LAST];
void lockShare(CURL*, curl_lock_data data, curl_lock_access, void*) { shareLocks[data].lock(); }
void unlockShare(CURL*, curl_lock_data data, void*) { shareLocks[data].unlock(); }

CURLSH* makeShare(std::initializer_list<curl_lock_data> what) {
  CURLSH* sh = curl_share_init();
  curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &lockShare);
  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &unlockShare);
  for (curl_lock_data d : what) {
    curl_share_setopt(sh, CURLSHOPT_SHARE, d);
  }
  return sh;
}

struct Shares {
  // The blocking handles share one connection cache: a call reuses an open connection to the
  // service whichever pool thread makes it.
  CURLSH* blocking;
  // Each I/O thread's multi keeps its own connections (a socket is watched by one thread only);
  // names and TLS sessions are shared by all.
  CURLSH* async;
};

const Shares& globalInit() {
  static const Shares shares = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return Shares{makeShare({CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}),
                  makeShare({CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})};
  }();
  return shares;
}

struct Transfer {
  CURL* curl = nullptr;
  const BodySink* sink = nullptr;
  HttpAnswer answer;
  bool toSink = false;
  bool decided = false;
  bool sinkStopped = false;
  std::optional<Error> trustError;
  // The no-progress watch: bytes moved so far and when they last grew.
  curl_off_t moved = 0;
  Clock::time_point lastProgress = Clock::now();
  bool stalled = false;
  Timeouts limits;

  // Until the connection (TLS included) is made, the connect time-out is the one that counts.
  bool connected() const {
    curl_off_t ready = 0;
    return curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &ready) == CURLE_OK && ready != 0;
  }
  // True when the exchange must end now: the process is ending, or nothing moved for too long.
  bool mustEnd(curl_off_t nowMoved) {
    if (aborting.load(std::memory_order_relaxed)) {
      return true;
    }
    const auto now = Clock::now();
    if (!connected()) {
      lastProgress = now;
    } else if (nowMoved != moved) {
      moved = nowMoved;
      lastProgress = now;
    } else if (now - lastProgress >= limits.stall) {
      stalled = true;
    }
    return stalled;
  }
};

int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  return static_cast<Transfer*>(user)->mustEnd(dlnow + ulnow) ? 1 : 0;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->decided) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    t->toSink = t->sink && *t->sink && status >= 200 && status < 300;
    t->decided = true;
  }
  if (t->toSink) {
    if (!(*t->sink)(std::string_view(data, len))) {
      t->sinkStopped = true;
      return 0;
    }
    return len;
  }
  t->answer.body.append(data, len);
  return len;
}

CURLcode onSslContext(CURL*, void* sslctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (auto r = UseTrust(static_cast<SSL_CTX*>(sslctx)); !r) {
    t->trustError = r.error();
    return CURLE_ABORTED_BY_CALLBACK;
  }
  return CURLE_OK;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;
struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

Result<> checkScheme(const HttpRequest& req) {
  const size_t sep = req.url.find("://");
  const std::string scheme = sep == std::string::npos ? "" : req.url.substr(0, sep);
  if (strcasecmp(scheme.c_str(), "http") != 0 && strcasecmp(scheme.c_str(), "https") != 0) {
    return err("unsupported protocol scheme \"" + scheme + "\"");
  }
  return ok();
}

// Everything of an exchange but how it is driven. The request and t must outlive the transfer.
Slist configure(CURL* c, CURLSH* share, const HttpRequest& req, Transfer& t) {
  t.limits = timeouts();
  t.curl = c;

  // The caller's choice only: an explicit (possibly empty) proxy and an empty no-proxy list keep
  // libcurl from reading the proxy variables itself.
  curl_easy_setopt(c, CURLOPT_PROXY, req.proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  if (!req.unixSocket.empty()) {
    curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, req.unixSocket.c_str());
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SHARE, share);
  // A dead or hung peer costs a bounded time: the connection (TCP and TLS) within the connect
  // time-out, then some byte moving at least once per no-progress period.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.limits.connect.count()));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The trust is ours alone (the store it builds holds the system's): libcurl loads no bundle of
  // its own, which also spares a host without one a failure on every call.
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  curl_slist* raw = nullptr;
  bool hasContentType = false;
  for (const auto& [name, value] : req.headers) {
    // "Name;" is libcurl's form of a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    raw = curl_slist_append(raw, line.c_str());
    if (strcasecmp(name.c_str(), "Content-Type") == 0) {
      hasContentType = true;
    }
  }
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (!hasContentType) {
      raw = curl_slist_append(raw, "Content-Type:");  // libcurl would add a form content type
    }
    raw = curl_slist_append(raw, "Expect:");
  } else if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  Slist headers(raw);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  return headers;
}

Result<HttpAnswer> finish(CURLcode rc, const HttpRequest& req, Transfer& t) {
  if (t.trustError) {
    return *t.trustError;
  }
  if (rc != CURLE_OK && !t.sinkStopped) {
    const std::string what = t.stalled ? "no progress for " + describe(t.limits.stall)
                             : rc == CURLE_OPERATION_TIMEDOUT
                                 ? "no connection within " + describe(t.limits.connect)
                                 : curl_easy_strerror(rc);
    return err(std::string(req.method) + " \"" + util::RedactUrl(req.url) + "\": " + what);
  }
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.answer.status);
  return std::move(t.answer);
}

}  // namespace

Result<std::string> ServiceAnswer(Result<HttpAnswer> answer) {
  if (!answer) {
    util::ErrLog(answer.error());
    return answer.error();
  }
  if (answer->status > 210) {
    util::ErrLog(answer->body);
    return err("status " + std::to_string(answer->status));
  }
  return std::move(answer->body);
}

namespace {

// One handle per thread, reset before each request (the caches live in the share).
CURL* threadHandle() {
  thread_local Easy handle(curl_easy_init());
  if (handle) {
    curl_easy_reset(handle.get());
  }
  return handle.get();
}

// An exchange of the multi interface: its transfer, and how its coroutine learns the end.
struct AsyncTransfer {
  Transfer t;
  asio::steady_timer wake;  // the next look for a stall
  std::function<void()> resume;  // set while the coroutine waits: resumes it where it is called
  CURLcode rc = CURLE_OK;
  bool done = false;
  explicit AsyncTransfer(const asio::any_io_executor& ex) : wake(ex) {}
};

// Waits for the transfer's end, which resumes the coroutine at once on the I/O thread that saw it,
// or for the next look (a clean completion too), or for cancellation (operation_aborted).
template <class Token>
auto awaitTransfer(AsyncTransfer& a, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [&a](auto handler) {
        using Handler = decltype(handler);
        using Held = std::shared_ptr<std::optional<Handler>>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The look's timer owns the handler (and so the coroutine) while it waits, as any Asio
        // operation does, so the I/O context's end destroys both; `resume` only refers to it.
        Held held = std::make_shared<std::optional<Handler>>(std::move(handler));
        // Completes once; later calls (the look's timer after the end) do nothing and touch no `a`.
        auto complete = [slot](const Held& h, boost::system::error_code ec) mutable {
          if (!*h) {
            return;
          }
          if (slot.is_connected()) {
            slot.clear();
          }
          Handler done = std::move(**h);
          h->reset();
          std::move(done)(ec);
        };
        if (slot.is_connected()) {
          slot.assign([&a](asio::cancellation_type) { a.wake.cancel(); });
        }
        a.resume = [complete, weak = std::weak_ptr(held)]() mutable {
          if (Held h = weak.lock()) {
            complete(h, {});
          }
        };
        a.wake.async_wait([complete, held](boost::system::error_code ec) mutable { complete(held, ec); });
      },
      token);
}

// libcurl's multi interface on one io_context: its sockets are watched by the io_context's reactor
// and its timer is an Asio timer, so transfers run on that I/O thread between other work. One per
// io_context (an Asio service), so it ends with it.
class CurlMulti final : public asio::execution_context::service {
 public:
  using key_type = CurlMulti;
  static inline asio::execution_context::id id;

  explicit CurlMulti(asio::io_context& io) : service(io), io_(io), timer_(io), multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  ~CurlMulti() override { shutdown(); }

  bool add(AsyncTransfer& a) {
    curl_easy_setopt(a.t.curl, CURLOPT_PRIVATE, &a);
    if (!multi_ || curl_multi_add_handle(multi_, a.t.curl) != CURLM_OK) {
      return false;
    }
    live_.insert(&a);
    return true;
  }
  // Takes a transfer out before it ends on its own (stalled, aborted, or its coroutine is gone).
  void remove(AsyncTransfer& a) {
    if (live_.erase(&a) > 0) {
      curl_multi_remove_handle(multi_, a.t.curl);
    }
  }

 private:
  struct Watch {
    explicit Watch(asio::io_context& io) : d(io) {}
    asio::posix::stream_descriptor d;
    int what = 0;  // CURL_POLL_IN / CURL_POLL_OUT wanted now
    bool reading = false, writing = false;
  };

  void shutdown() override {
    if (!multi_) {
      return;
    }
    timer_.cancel();
    // The io_context ends, and with it the coroutines that wait here.
    for (AsyncTransfer* a : live_) {
      curl_multi_remove_handle(multi_, a->t.curl);
      a->rc = CURLE_ABORTED_BY_CALLBACK;
      a->done = true;
    }
    live_.clear();
    for (auto& [fd, w] : watches_) {
      w->d.release();  // libcurl owns and closes the sockets
    }
    watches_.clear();
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }

  static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    static_cast<CurlMulti*>(self)->watch(fd, what);
    return 0;
  }
  static int onTimer(CURLM*, long ms, void* self) {
    static_cast<CurlMulti*>(self)->schedule(ms);
    return 0;
  }

  void schedule(long ms) {
    if (ms < 0) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(std::chrono::milliseconds(ms));
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) {
        act(CURL_SOCKET_TIMEOUT, 0);
      }
    });
  }

  void watch(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      // Called before libcurl closes the socket: the reactor lets go of it first.
      if (auto it = watches_.find(fd); it != watches_.end()) {
        it->second->what = 0;
        it->second->d.release();
        watches_.erase(it);
      }
      return;
    }
    auto& w = watches_[fd];
    if (!w) {
      w = std::make_shared<Watch>(io_);
      boost::system::error_code ec;
      w->d.assign(fd, ec);
      if (ec) {
        watches_.erase(fd);
        return;
      }
    }
    w->what = what;
    arm(w, fd);
  }

  void arm(const std::shared_ptr<Watch>& w, curl_socket_t fd) {
    if ((w->what & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->d.async_wait(asio::posix::stream_descriptor::wait_read, [this, w, fd](boost::system::error_code ec) {
        w->reading = false;
        ready(w, fd, ec, CURL_POLL_IN, CURL_CSELECT_IN);
      });
    }
    if ((w->what & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->d.async_wait(asio::posix::stream_descriptor::wait_write, [this, w, fd](boost::system::error_code ec) {
        w->writing = false;
        ready(w, fd, ec, CURL_POLL_OUT, CURL_CSELECT_OUT);
      });
    }
  }

  void ready(const std::shared_ptr<Watch>& w, curl_socket_t fd, boost::system::error_code ec, int wanted, int event) {
    auto current = [&] {
      auto it = watches_.find(fd);
      return it != watches_.end() && it->second == w;
    };
    if (ec || !current() || !(w->what & wanted)) {
      return;
    }
    act(fd, event);
    if (current()) {
      arm(w, fd);
    }
  }

  void act(curl_socket_t fd, int events) {
    if (!multi_) {
      return;
    }
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    int left = 0;
    std::vector<std::function<void()>> ended;  // resumed after the loop, outside libcurl's queue
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) {
        continue;
      }
      CURL* easy = m->easy_handle;
      const CURLcode rc = m->data.result;
      AsyncTransfer* a = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &a);
      curl_multi_remove_handle(multi_, easy);
      if (a && live_.erase(a) > 0) {
        a->rc = rc;
        a->done = true;
        if (a->resume) {
          ended.push_back(std::exchange(a->resume, nullptr));
        }
        a->wake.cancel();
      }
    }
    for (auto& resume : ended) {
      resume();
    }
  }

  asio::io_context& io_;
  asio::steady_timer timer_;
  CURLM* multi_;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::set<AsyncTransfer*> live_;
};

}  // namespace

Result<HttpAnswer> SendHttp(const HttpRequest& req, const BodySink& sink) {
  if (auto r = checkScheme(req); !r) {
    return r.error();
  }
  CURLSH* share = globalInit().blocking;
  CURL* c = threadHandle();
  if (!c) {
    return err("cannot create an HTTP client");
  }
  Transfer t;
  t.sink = &sink;
  Slist headers = configure(c, share, req, t);
  return finish(curl_easy_perform(c), req, t);
}

asio::awaitable<Result<HttpAnswer>> SendHttpAsync(HttpRequest req) {
  if (auto r = checkScheme(req); !r) {
    co_return r.error();
  }
  CURLSH* share = globalInit().async;
  auto ex = co_await asio::this_coro::executor;
  asio::io_context* io = nullptr;
  if (auto* plain = ex.target<asio::io_context::executor_type>()) {
    io = &plain->context();
  } else if (auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    io = &strand->get_inner_executor().context();
  }
  Easy easy(curl_easy_init());
  if (!io || !easy) {
    co_return err("cannot create an HTTP client");
  }
  CurlMulti& multi = asio::use_service<CurlMulti>(*io);
  AsyncTransfer a(ex);
  Slist headers = configure(easy.get(), share, req, a.t);
  if (!multi.add(a)) {
    co_return err("cannot create an HTTP client");
  }
  // Taken out of the multi on every way out: the end, a stall, or this coroutine destroyed.
  struct Leave {
    CurlMulti& multi;
    AsyncTransfer& a;
    ~Leave() {
      if (!a.done) {
        multi.remove(a);
      }
    }
  } leave{multi, a};

  // Waits for the end, looking at least once a second for a stall or the process ending (libcurl
  // calls the progress function only when something happens).
  const auto look = std::min<std::chrono::milliseconds>(a.t.limits.stall, std::chrono::seconds(1));
  while (!a.done) {
    a.wake.expires_after(look);
    auto [ec] = co_await awaitTransfer(a, asio::as_tuple(asio::use_awaitable));
    a.resume = nullptr;
    if (a.done) {
      break;
    }
    if (ec == asio::error::operation_aborted) {
      co_return err(std::string(req.method) + " \"" + util::RedactUrl(req.url) + "\": cancelled");
    }
    if (a.t.mustEnd(a.t.moved)) {
      multi.remove(a);  // before done: Leave skips a finished transfer
      a.done = true;
      a.rc = CURLE_ABORTED_BY_CALLBACK;
    }
  }
  co_return finish(a.rc, req, a.t);
}

void AbortTransfers() { aborting.store(true); }

Result<std::string> ServiceReq(const HttpRequest& req) { return ServiceAnswer(SendHttp(req)); }

asio::awaitable<Result<std::string>> ServiceReqAsync(HttpRequest req) {
  auto answer = co_await SendHttpAsync(std::move(req));
  co_return ServiceAnswer(std::move(answer));
}

}  // namespace bn::net
