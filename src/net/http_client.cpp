#include "net/http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>

#include "util/clock.hpp"
#include "util/helpers.hpp"
#include "util/log.hpp"
#include "net/trust.hpp"

namespace bn::net {
namespace {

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

// One connection cache, DNS cache and TLS session cache for every thread's handle: a call reuses
// an open connection to the service whichever thread makes it.
std::mutex shareLocks[CURL_LOCK_DATA_LAST];
void lockShare(CURL*, curl_lock_data data, curl_lock_access, void*) { shareLocks[data].lock(); }
void unlockShare(CURL*, curl_lock_data data, void*) { shareLocks[data].unlock(); }

CURLSH* globalInit() {
  static CURLSH* share = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURLSH* sh = curl_share_init();
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &lockShare);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &unlockShare);
    for (curl_lock_data d : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
      curl_share_setopt(sh, CURLSHOPT_SHARE, d);
    }
    return sh;
  }();
  return share;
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
};

int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (aborting.load(std::memory_order_relaxed)) {
    return 1;
  }
  const auto now = Clock::now();
  // Until the connection (TLS included) is made, the connect time-out is the one that counts.
  curl_off_t ready = 0;
  if (curl_easy_getinfo(t->curl, CURLINFO_PRETRANSFER_TIME_T, &ready) != CURLE_OK || ready == 0) {
    t->lastProgress = now;
    return 0;
  }
  if (dlnow + ulnow != t->moved) {
    t->moved = dlnow + ulnow;
    t->lastProgress = now;
  } else if (now - t->lastProgress >= t->limits.stall) {
    t->stalled = true;
    return 1;
  }
  return 0;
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
  if (auto r = AddExtraCAs(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx))); !r) {
    t->trustError = r.error();
    return CURLE_ABORTED_BY_CALLBACK;
  }
  return CURLE_OK;
}

// libcurl fails every HTTPS call when its built-in CA bundle or folder is missing, as in a
// container without a certificate store; there the trust is only what BN_CA_FILE adds.
void skipMissingSystemStore(CURL* c) {
  auto missing = [c](CURLINFO what) {
    char* path = nullptr;
    return curl_easy_getinfo(c, what, &path) == CURLE_OK && path && ::access(path, R_OK) != 0;
  };
  static const bool noBundle = missing(CURLINFO_CAINFO);
  static const bool noFolder = missing(CURLINFO_CAPATH);
  if (noBundle) {
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  }
  if (noFolder) {
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// One handle per thread, reset before each request (the caches live in the share).
CURL* threadHandle() {
  thread_local std::unique_ptr<CURL, EasyFree> handle(curl_easy_init());
  if (handle) {
    curl_easy_reset(handle.get());
  }
  return handle.get();
}

}  // namespace

Result<HttpAnswer> SendHttp(const HttpRequest& req, const BodySink& sink) {
  const size_t sep = req.url.find("://");
  const std::string scheme = sep == std::string::npos ? "" : req.url.substr(0, sep);
  if (strcasecmp(scheme.c_str(), "http") != 0 && strcasecmp(scheme.c_str(), "https") != 0) {
    return err("unsupported protocol scheme \"" + scheme + "\"");
  }
  CURLSH* share = globalInit();
  CURL* c = threadHandle();
  if (!c) {
    return err("cannot create an HTTP client");
  }
  Transfer t;
  t.limits = timeouts();
  t.curl = c;
  t.sink = &sink;

  // The caller's choice only: an explicit (possibly empty) proxy and an empty no-proxy list keep
  // libcurl from reading the proxy variables itself.
  curl_easy_setopt(c, CURLOPT_PROXY, req.proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SHARE, share);
  // A dead or hung peer costs a bounded time: the connection (TCP and TLS) within the connect
  // time-out, then some byte moving at least once per no-progress period. libcurl calls the
  // progress function about once a second even when nothing moves.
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
  skipMissingSystemStore(c);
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
  std::unique_ptr<curl_slist, SlistFree> headers(raw);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(c);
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
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.answer.status);
  return std::move(t.answer);
}

void AbortTransfers() { aborting.store(true); }

Result<std::string> ServiceReq(const HttpRequest& req) {
  auto answer = SendHttp(req);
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

}  // namespace bn::net
