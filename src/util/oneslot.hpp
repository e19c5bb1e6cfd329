#pragma once
// A channel with room for one value: a sender never blocks, a receiver awaits.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace bn::util {

template <class T>
class OneSlot {
 public:
  template <class Executor>
  explicit OneSlot(Executor ex) : ch_(ex, 1) {}

  // Puts a value when the slot is free; returns false (and drops the value) when it is full or closed.
  bool trySend(T v) { return ch_.try_send(boost::system::error_code{}, std::move(v)); }

  // Waits for the value; nullopt once the slot is closed.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto [ec, v] = co_await ch_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) {
      co_return std::nullopt;
    }
    co_return std::optional<T>(std::move(v));
  }

  void close() { ch_.close(); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)> ch_;
};

}  // namespace bn::util
