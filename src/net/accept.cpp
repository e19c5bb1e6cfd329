/*
 * Turns one asynchronous accept into a loop that outlasts resource shortages. Accept hands each
 * failure to IsShortage: on a shortage it sleeps for the time AcceptBackoff gives and tries again,
 * while other errors go straight to the caller. The back-off object belongs to the caller, and a
 * successful accept resets it.
 */
#include "net/accept.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <string>

#include "net/endpoint.hpp"
#include "util/log.hpp"

namespace bn::net {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace errc = boost::system::errc;

bool IsShortage(const boost::system::error_code& ec) {
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system || ec == errc::no_buffer_space ||
         ec == errc::not_enough_memory;
}

std::chrono::milliseconds AcceptBackoff::failed() {
  // A wait_ of zero means no shortage is under way, so successive failures wait 100, 200, 400,
  // 800, 1000 and again 1000 ms.
  wait_ = starved() ? std::min(wait_ * 2, kMost) : kFirst;
  ++failures_;
  return wait_;
}

int AcceptBackoff::accepted() {
  int n = failures_;
  wait_ = std::chrono::milliseconds(0);
  failures_ = 0;
  return n;
}

asio::awaitable<boost::system::result<tcp::socket>> Accept(tcp::acceptor& acceptor, asio::any_io_executor ex,
                                                           AcceptBackoff& backoff) {
  asio::steady_timer timer(acceptor.get_executor());
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(ex, asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    if (!ec) {
      if (int tries = backoff.accepted()) {
        util::InfoLog("accepting connections on " + EndpointText(acceptor.local_endpoint(ignored)) + " again after " +
                      std::to_string(tries) + " failed tries");
      }
      co_return std::move(sock);
    }
    if (!IsShortage(ec)) {
      co_return ec;
    }
    // Tested before failed() makes the wait non-zero, so only the first failure of a shortage is
    // logged.
    if (!backoff.starved()) {
      util::ErrLog("cannot accept connections on " + EndpointText(acceptor.local_endpoint(ignored)) + ": " +
                   ec.message() + "; retrying until descriptors or memory free up");
    }
    timer.expires_after(backoff.failed());
    auto [wec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Closing the acceptor does not cancel this separate timer, so a normal expiry must still
    // check for it.
    if (wec || !acceptor.is_open()) {
      co_return asio::error::operation_aborted;
    }
  }
}

}  // namespace bn::net
