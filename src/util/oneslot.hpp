#pragma once
// A channel with room for one value: a sender never blocks, a receiver awaits. A waiting receive
// can be cancelled (it then yields nothing), so it combines with timers through `||`.
//
// Not built on asio::experimental::channel: in Boost 1.81 a cancelled receive leaves a buffered
// channel refusing every later try_send.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace bn::util {

template <class T>
class OneSlot {
 public:
  template <class Executor>
  explicit OneSlot(Executor ex) : state_(std::make_shared<State>(boost::asio::any_io_executor(ex))) {}

  // Puts a value when the slot is free; returns false (and drops the value) when it is full or closed.
  bool trySend(T v) {
    std::unique_lock lk(state_->mu);
    if (state_->value || state_->closed) {
      return false;
    }
    if (auto w = std::move(state_->waiter)) {
      state_->waiter.reset();
      lk.unlock();
      w->fire(std::optional<T>(std::move(v)));
      return true;
    }
    state_->value = std::move(v);
    return true;
  }

  // Waits for the value; nullopt once the slot is closed or the wait is cancelled.
  boost::asio::awaitable<std::optional<T>> receive() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::optional<T>)>(
        [st = state_](auto handler) { start(st, std::move(handler)); }, boost::asio::use_awaitable);
  }

  // Wakes a waiting receiver with nothing; later sends fail.
  void close() {
    std::unique_lock lk(state_->mu);
    state_->closed = true;
    auto w = std::move(state_->waiter);
    state_->waiter.reset();
    lk.unlock();
    if (w) {
      w->fire(std::nullopt);
    }
  }

 private:
  struct Waiter {
    std::function<void(std::optional<T>)> fire;
  };
  struct State {
    explicit State(boost::asio::any_io_executor e) : ex(std::move(e)) {}
    boost::asio::any_io_executor ex;
    std::mutex mu;
    std::optional<T> value;
    bool closed = false;
    std::shared_ptr<Waiter> waiter;
  };

  template <class Handler>
  static void start(const std::shared_ptr<State>& st, Handler handler) {
    auto ex = boost::asio::get_associated_executor(handler, st->ex);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    std::unique_lock lk(st->mu);
    if (st->value || st->closed) {
      std::optional<T> v = std::move(st->value);
      st->value.reset();
      lk.unlock();
      boost::asio::post(ex, [h = std::move(handler), v = std::move(v)]() mutable { std::move(h)(std::move(v)); });
      return;
    }
    auto h = std::make_shared<Handler>(std::move(handler));
    auto w = std::make_shared<Waiter>();
    w->fire = [h, ex](std::optional<T> v) {
      boost::asio::post(ex, [h, v = std::move(v)]() mutable { std::move(*h)(std::move(v)); });
    };
    st->waiter = w;
    lk.unlock();
    if (slot.is_connected()) {
      slot.assign([st, weak = std::weak_ptr<Waiter>(w)](boost::asio::cancellation_type) {
        std::unique_lock lk2(st->mu);
        auto mine = weak.lock();
        if (!mine || st->waiter != mine) {
          return;  // already completed
        }
        st->waiter.reset();
        lk2.unlock();
        mine->fire(std::nullopt);
      });
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace bn::util
