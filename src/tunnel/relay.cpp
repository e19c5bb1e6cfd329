/*
 * Supplies the TCP side of the relay: dialling, reading, writing, closing, and logging how a
 * direction ended. DialTcp splits an address, resolves it through ResolveTcp and connects;
 * TcpSource and TcpSink then wrap such sockets for the pump, and TcpEnd turns their error codes
 * into the ends and texts that LogRelayEnd prints. Resolved names sit in one process-wide map
 * behind a mutex, which is taken only inside two small helpers and so is never held across a
 * co_await.
 */
#include "tunnel/relay.hpp"

#include "net/endpoint.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "util/handover.hpp"
#include "util/log.hpp"

namespace bn::tunnel {
namespace asio = boost::asio;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

// The end of a TCP read or write, in the words a log line uses.
StreamEnd TcpEnd(const boost::system::error_code& ec, bool closedByUs) {
  // Tested first, so an operation that fails after the socket was closed on this side reads as
  // Closed, even if the code itself says reset or end of file.
  if (closedByUs || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return {EndKind::Closed, "use of closed network connection"};
  }
  if (ec == asio::error::eof) {
    return {EndKind::Eof, "EOF"};
  }
  if (ec == asio::error::connection_reset) {
    return {EndKind::Reset, "connection reset by peer"};
  }
  if (ec == asio::error::broken_pipe) {
    return {EndKind::Reset, "broken pipe"};
  }
  return {EndKind::Failure, ec.message()};
}

// Names resolved lately: a role dials the same gateway or resource again and again, and each lookup
// costs the resolver's thread and a netlink query. A name is looked up again after a minute.
constexpr std::chrono::seconds kResolvedFor{60};
struct Resolved {
  tcp::resolver::results_type results;
  std::chrono::steady_clock::time_point at;
};
std::mutex resolvedMu;
std::map<std::string, Resolved> resolvedNames;

// Hands out a copy made under the lock, so a dial can go on using its results while another one
// replaces or clears the entry. An expired entry is only passed over here; it stays in the map
// until it is overwritten or the map is cleared.
std::optional<tcp::resolver::results_type> resolved(const std::string& key) {
  std::lock_guard lk(resolvedMu);
  auto it = resolvedNames.find(key);
  if (it == resolvedNames.end() || std::chrono::steady_clock::now() - it->second.at >= kResolvedFor) {
    return std::nullopt;
  }
  return it->second.results;
}

void remember(const std::string& key, const tcp::resolver::results_type& results) {
  std::lock_guard lk(resolvedMu);
  // Bounds the map at 256 names by dropping them all at once. The cost is one fresh lookup for
  // each name that is still in use.
  if (resolvedNames.size() >= 256) {
    resolvedNames.clear();
  }
  resolvedNames[key] = Resolved{results, std::chrono::steady_clock::now()};
}

}  // namespace

Task<Read<std::string_view>> TcpSource::read() {
  if (pending_) {
    // The exchange empties the slot, so a stored end is reported once.
    co_return *std::exchange(pending_, std::nullopt);
  }
  auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf_.get(), RELAY_READ_SIZE), asio::as_tuple(use_awaitable));
  if (ec) {
    StreamEnd end = TcpEnd(ec, !s_.is_open());
    if (n > 0) {
      // Returning the end at once would lose the last n bytes, since a read result carries either
      // data or an end.
      pending_ = std::move(end);  // deliver the bytes first, the end on the next read
      co_return std::string_view(buf_.get(), n);
    }
    co_return end;
  }
  // The view points into buf_, which the next read overwrites, so the caller has to finish with
  // the bytes before reading again.
  co_return std::string_view(buf_.get(), n);
}

Task<Result<>> TcpSink::write(std::string_view data) {
  // async_write completes once all bytes are written or an error occurs, so a short write never
  // counts as success. The caller keeps data alive until then.
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data.data(), data.size()), asio::as_tuple(use_awaitable));
  if (ec) {
    co_return err(TcpEnd(ec, !s.is_open()).text);
  }
  co_return ok();
}

namespace relay {
const RelayTexts GatewayFromClient{
    Level::Info, "EOF occurred in client reading. (session#{s} bind#{b})",
    Level::Error, "exception occurred in client reading. err:{err} (session#{s} bind#{b})",
    Level::Error, "exception occurred in client writing. err:{err} (session#{s} bind#{b})"};
const RelayTexts GatewayFromServer{
    Level::Info, "EOF occurred in server reading. (session#{s}bind#{b})",
    Level::Error, "exception occurred in server reading. err:{err} (session#{s} bind#{b})",
    Level::Error, "exception occurred in client writing. err:{err} (session#{s} bind#{b})"};
const RelayTexts ServerToResource{
    Level::Info, "EOF occurred in wsocket client reading. (session#{s} bind#{b})",
    Level::Error, "exception occurred in wsocket client reading. err:{err} (session#{s} bind#{b})",
    Level::Error, "exception occurred in tcp server writing. err:{err} (session#{s} bind#{b})"};
const RelayTexts ServerToGateway{
    Level::Info, "EOF occurred in tcp server reading. (session#{s} bind#{b})",
    Level::Error, "exception occurred in tcp server reading. err:{err} (session#{s} bind#{b})",
    Level::Error, "exception occurred in wsocket client writing. err:{err} (session#{s} bind#{b})"};
const RelayTexts ClientToLocal{
    Level::Debug, "EOF received whilst reading from the gateway.",
    Level::Debug, "exception occurred whilst reading from the gateway. mType: 2 err: {err}",
    Level::Error, "exception occurred whilst writing to the requestor. err: {err}"};
const RelayTexts ClientToGateway{
    Level::Debug, "EOF occurred whilst reading from the requestor. (session#{s} bind#{b})",
    Level::Debug, "exception occurred whilst reading from the requestor. err:{err} (session#{s} bind#{b})",
    Level::Debug, "exception occurred whilst writing to the gateway. err:{err} (session#{s} bind#{b})"};
}  // namespace relay

// Fills the placeholders in a single pass. Inserted values are not scanned again, so an error text
// that happens to contain {s} is printed as it is, and a brace that starts no known placeholder is
// copied like any other character.
void LogRelayLine(Level level, const char* format, const std::string& error, const std::string& sessionId,
                  const std::string& bindId) {
  std::string line;
  for (const char* p = format; *p;) {
    std::string_view rest(p);
    if (rest.rfind("{s}", 0) == 0) {
      line += sessionId;
      p += 3;
    } else if (rest.rfind("{b}", 0) == 0) {
      line += bindId;
      p += 3;
    } else if (rest.rfind("{err}", 0) == 0) {
      line += error;
      p += 5;
    } else {
      line += *p++;
    }
  }
  switch (level) {
    case Level::Debug:
      util::DbgLog(line);
      break;
    case Level::Info:
      util::InfoLog(line);
      break;
    case Level::Error:
      util::ErrLog(line);
      break;
  }
}

void LogRelayEnd(const RelayTexts& t, const PumpEnd& e, const std::string& sessionId, const std::string& bindId) {
  // A failed write is settled before the kind is looked at, because the kind picks a line only for
  // ends met while reading.
  if (!e.atRead) {
    LogRelayLine(t.writeLevel, t.write, e.end.text, sessionId, bindId);
  } else if (e.end.kind == EndKind::Eof) {
    LogRelayLine(t.eofLevel, t.eof, e.end.text, sessionId, bindId);
  } else {
    LogRelayLine(t.readLevel, t.read, e.end.text, sessionId, bindId);
  }
}

void CloseSocket(const TcpSocketPtr& s) {
  if (!s) {
    return;
  }
  // The target is null when the socket's executor is of another type; that counts as a handover
  // too, as does a call from a thread not running the executor.
  if (const auto* io = s->get_executor().target<util::IoExecutor>(); !io || !io->running_in_this_thread()) {
    util::CountHandover();
  }
  // dispatch runs the closure at once when already on the socket's executor and queues it
  // otherwise. The captured pointer keeps the socket alive until then. Errors are dropped, so
  // close still runs when shutdown fails.
  asio::dispatch(s->get_executor(), [s] {
    boost::system::error_code ec;
    s->shutdown(tcp::socket::shutdown_both, ec);
    s->close(ec);
  });
}

// Tries the cheapest way first: a literal address with a numeric port, then a remembered name,
// then the resolver. Host and port are references, so the caller keeps both alive until the task
// ends.
Task<std::tuple<boost::system::error_code, tcp::resolver::results_type>> ResolveTcp(Executor ex,
                                                                                   const std::string& host,
                                                                                   const std::string& port) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  // At most five digits reach stoul, so it can neither throw nor overflow. A port such as 99999
  // passes here but fails the 65535 test below and goes on to the resolver.
  const bool numericPort = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  const unsigned long number = numericPort ? std::stoul(port) : 0;
  if (!ec && numericPort && number <= 65535) {
    tcp::endpoint ep(address, static_cast<unsigned short>(number));
    co_return std::tuple{boost::system::error_code{}, tcp::resolver::results_type::create(ep, host, port)};
  }
  // The separator keeps pairs apart: host a1 with port 2 and host a with port 12 would otherwise
  // share the key a12.
  const std::string key = host + '\n' + port;
  if (auto known = resolved(key)) {
    co_return std::tuple{boost::system::error_code{}, std::move(*known)};
  }
  tcp::resolver resolver(ex);
  util::CountHandover();  // the resolver's own thread
  auto [rec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(use_awaitable));
  // Failures are not remembered, so the next dial of that name asks again.
  if (!rec) {
    remember(key, results);
  }
  co_return std::tuple{rec, std::move(results)};
}

Task<Result<TcpSocketPtr>> DialTcp(Executor ex, const std::string& address) {
  // The last colon separates the port, since an IPv6 host has colons of its own: [::1]:443 splits
  // into [::1] and 443, and the brackets are then stripped to leave ::1.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    co_return err("dial tcp " + address + ": missing port in address");
  }
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto [rec, results] = co_await ResolveTcp(ex, host, port);
  if (rec) {
    co_return err("dial tcp " + address + ": " + rec.message());
  }
  auto sock = std::make_shared<TcpSocket>(ex);
  // Tries the resolved endpoints in turn until one connects; an error here means that none did.
  auto [cec, ep] = co_await asio::async_connect(*sock, results, asio::as_tuple(use_awaitable));
  if (cec) {
    co_return err("dial tcp " + address + ": connect: " + cec.message());
  }
  boost::system::error_code ignored;
  // A refused option does not fail the dial, as the connection works without it.
  sock->set_option(tcp::no_delay(true), ignored);
  net::KeepAliveOptions(*sock);
  co_return sock;
}

}  // namespace bn::tunnel
