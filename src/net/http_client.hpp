#pragma once
// Outgoing HTTP(S) on libcurl, with the proxy of our own choice and TLS checked against the one
// outgoing trust (net/trust.hpp). Two ways to make an exchange:
// - SendHttp blocks: one handle per thread, reset per request, with caches shared by all. For the
//   blocking pool and the main thread only, never an I/O thread.
// - SendHttpAsync runs on the awaiting coroutine's own I/O thread through libcurl's multi interface:
//   no thread hop, connections to the service kept open per I/O thread, and any number of calls in
//   flight at once, so a slow call never holds up another.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace bn::net {

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST" (with body), or any other verb such as "DELETE"
  std::string url;
  // Sent as given; an empty value is sent as an empty header. A POST without "Content-Type" here
  // carries no content type.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // POST only
  std::string proxy;  // proxy URL; "" connects directly
  // A local socket to talk over instead of TCP (a container engine's API); the URL's host is then
  // only the Host header.
  std::string unixSocket;
};

struct HttpAnswer {
  long status = 0;
  std::string body;  // the whole body, unless a sink took it
};

// Takes the body of a 2xx answer chunk by chunk; false ends the transfer.
using BodySink = std::function<bool(std::string_view chunk)>;

// One exchange. A transport failure (or an unparsable URL) is the error; any status is an answer.
// The connection must be made within 10 s and some byte must move at least every 30 s
// (BN_HTTP_CONNECT_TIMEOUT_MS, BN_HTTP_STALL_TIMEOUT_MS); a failure names the URL without its password.
// With a sink, the body of a 2xx answer goes to the sink and the body of any other answer is kept.
Result<HttpAnswer> SendHttp(const HttpRequest& req, const BodySink& sink = {});

// A service or provider call: statuses up to 210 succeed and give the body. Transport failures and
// the body of a refused answer are logged at error level; the error is then the short reason.
Result<std::string> ServiceReq(const HttpRequest& req);

// SendHttp without a sink, on the calling coroutine's io_context and without blocking it. The same
// time-outs and failures; a cancelled coroutine ends its exchange.
boost::asio::awaitable<Result<HttpAnswer>> SendHttpAsync(HttpRequest req);

// What a service or provider call makes of an exchange, as ServiceReq does.
Result<std::string> ServiceAnswer(Result<HttpAnswer> answer);

// ServiceReq over SendHttpAsync.
boost::asio::awaitable<Result<std::string>> ServiceReqAsync(HttpRequest req);

// Ends every running and later exchange with a failure within about a second: the process is ending.
void AbortTransfers();

}  // namespace bn::net
