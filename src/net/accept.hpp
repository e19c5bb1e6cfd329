#pragma once
// Accepting connections through a shortage of descriptors or memory. A pending connection keeps the
// listening socket readable while every accept fails, so a loop that retries at once spins.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <chrono>

namespace bn::net {

// EMFILE, ENFILE, ENOBUFS, ENOMEM: the process or the host is short of something that closing
// connections gives back. Every other accept failure is not waited out.
bool IsShortage(const boost::system::error_code& ec);

// The waits of one accept loop through a shortage: 100 ms before the first retry, doubling to 1 s.
class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{100};
  static constexpr std::chrono::milliseconds kMost{1000};

  bool starved() const { return wait_.count() != 0; }
  // An accept failed with a shortage: the wait before the next try.
  std::chrono::milliseconds failed();
  // An accept worked; the number of failed tries of the shortage it ends (0 when there was none).
  int accepted();

 private:
  std::chrono::milliseconds wait_{0};
  int failures_ = 0;
};

// Accepts the next connection onto a socket of ex. Shortages are waited out with the back-off, with
// one error line when one starts and one info line when accepting works again; any other failure is
// returned (operation_aborted also when the wait is cancelled or the acceptor closed meanwhile).
boost::asio::awaitable<boost::system::result<boost::asio::ip::tcp::socket>> Accept(
    boost::asio::ip::tcp::acceptor& acceptor, boost::asio::any_io_executor ex, AcceptBackoff& backoff);

}  // namespace bn::net
