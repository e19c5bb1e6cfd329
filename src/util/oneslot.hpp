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

#include "util/handover.hpp"
#include "util/parked_waits.hpp"

namespace bn::util {

template <class T>
class OneSlot {
 public:
  template <class Executor>
  explicit OneSlot(Executor ex) : state_(std::make_shared<State>(boost::asio::any_io_executor(ex))) {
    ParkedWaits::track(state_->ex, state_);
  }

  // Puts a value when the slot is free; returns false (and drops the value) when it is full or closed.
  // A value accepted here is received exactly once.
  bool trySend(T v) {
    std::unique_lock lk(state_->mu);
    if (state_->value || state_->closed) {
      return false;
    }
    state_->value = std::move(v);
    std::shared_ptr<Waiter> w = state_->waiter;
    if (!w || w->claimed) {
      return true;
    }
    w->claimed = true;
    lk.unlock();
    CountHandover();
    boost::asio::post(w->ex, [st = state_, w] { deliver(st, w); });
    return true;
  }

  // Waits for the value; nullopt once the slot is closed or the wait is cancelled. One receiver at a
  // time.
  boost::asio::awaitable<std::optional<T>> receive() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::optional<T>)>(
        [st = state_](auto handler) { start(st, std::move(handler)); }, boost::asio::use_awaitable);
  }

  // Wakes a waiting receiver with nothing (a value already sent is still received); later sends fail.
  void close() {
    std::unique_lock lk(state_->mu);
    state_->closed = true;
    std::shared_ptr<Waiter> w = state_->waiter;
    if (!w || w->claimed) {
      return;
    }
    state_->waiter.reset();
    lk.unlock();
    boost::asio::post(w->ex, [w] { w->complete(std::nullopt); });
  }

 private:
  // The value leaves the slot only inside deliver, on the receiver's executor, so a cancellation that
  // wins the race (the timer of `receive() || timer` fired first) leaves it for the next receive.
  struct Waiter {
    boost::asio::any_io_executor ex;
    std::function<void(std::optional<T>)> complete;  // runs the handler; call on ex
    bool claimed = false;                            // a delivery is posted
    bool cancelled = false;                          // the delivery completes with nothing
  };
  struct State : Parkable {
    explicit State(boost::asio::any_io_executor e) : ex(std::move(e)) {}
    void releaseParked() override {
      std::shared_ptr<Waiter> w;
      {
        std::lock_guard lk(mu);
        closed = true;
        w.swap(waiter);
      }
      // The handler goes with w, outside the lock; a delivery already posted still holds w, and the
      // context's queue destroys it next.
    }
    boost::asio::any_io_executor ex;
    std::mutex mu;
    std::optional<T> value;
    bool closed = false;
    std::shared_ptr<Waiter> waiter;
  };

  static void deliver(const std::shared_ptr<State>& st, const std::shared_ptr<Waiter>& w) {
    std::unique_lock lk(st->mu);
    if (st->waiter != w) {
      return;
    }
    st->waiter.reset();
    std::optional<T> v;
    if (!w->cancelled) {
      v = std::move(st->value);
      st->value.reset();
    }
    lk.unlock();
    w->complete(std::move(v));
  }

  template <class Handler>
  static void start(const std::shared_ptr<State>& st, Handler handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto w = std::make_shared<Waiter>();
    w->ex = boost::asio::get_associated_executor(handler, st->ex);
    w->complete = [h = std::make_shared<Handler>(std::move(handler))](std::optional<T> v) {
      std::move(*h)(std::move(v));
    };
    std::unique_lock lk(st->mu);
    st->waiter = w;
    w->claimed = st->value || st->closed;
    // Assigned under the lock: no delivery can run before the slot holds our handler.
    if (slot.is_connected()) {
      slot.assign([st, weak = std::weak_ptr<Waiter>(w)](boost::asio::cancellation_type) {
        std::unique_lock lk2(st->mu);
        auto mine = weak.lock();
        if (!mine || st->waiter != mine) {
          return;  // already completed
        }
        if (mine->claimed) {
          mine->cancelled = true;  // the posted delivery completes with nothing
          return;
        }
        st->waiter.reset();
        lk2.unlock();
        boost::asio::post(mine->ex, [mine] { mine->complete(std::nullopt); });
      });
    }
    if (w->claimed) {
      lk.unlock();
      CountHandover();
      boost::asio::post(w->ex, [st, w] { deliver(st, w); });
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace bn::util
