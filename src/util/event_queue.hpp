#pragma once
// The events of one loop, in arrival order: anyone may push (from any thread), one coroutine takes
// them with next(). A loop waits here for control messages, dial results and timer ends alike.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "util/handover.hpp"
#include "util/parked_waits.hpp"

namespace bn::util {

template <class T>
class EventQueue {
 public:
  // limit: events held at most; a push beyond it is refused (a peer flooding control messages
  // cannot grow memory without bound).
  template <class Executor>
  explicit EventQueue(Executor ex, size_t limit = 1024)
      : state_(std::make_shared<State>(boost::asio::any_io_executor(ex), limit)) {
    ParkedWaits::track(state_->ex, state_);
  }

  // False (and the event dropped) once the queue is closed or full.
  bool push(T v) {
    std::unique_lock lk(state_->mu);
    if (state_->closed || state_->events.size() >= state_->limit) {
      return false;
    }
    if (state_->waiter) {
      auto w = std::move(state_->waiter);
      state_->waiter = nullptr;
      state_->waiting = nullptr;
      lk.unlock();
      w(std::optional<T>(std::move(v)));
      return true;
    }
    state_->events.push_back(std::move(v));
    return true;
  }

  // Events already queued are still taken; then next() yields nothing.
  void close() {
    std::unique_lock lk(state_->mu);
    state_->closed = true;
    if (state_->waiter && state_->events.empty()) {
      auto w = std::move(state_->waiter);
      state_->waiter = nullptr;
      state_->waiting = nullptr;
      lk.unlock();
      w(std::nullopt);
    }
  }

  bool closed() const {
    std::lock_guard lk(state_->mu);
    return state_->closed;
  }

  // The next event; nullopt once the queue is closed and empty, or when the wait is cancelled.
  boost::asio::awaitable<std::optional<T>> next() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::optional<T>)>(
        [st = state_](auto handler) { start(st, std::move(handler)); }, boost::asio::use_awaitable);
  }

 private:
  struct State : Parkable {
    State(boost::asio::any_io_executor e, size_t l) : ex(std::move(e)), limit(l) {}
    void releaseParked() override {
      std::function<void(std::optional<T>)> w;
      {
        std::lock_guard lk(mu);
        closed = true;
        w.swap(waiter);
        waiting = nullptr;
      }
      // The handler goes with w, outside the lock.
    }
    boost::asio::any_io_executor ex;
    size_t limit;
    std::mutex mu;
    std::deque<T> events;
    bool closed = false;
    std::function<void(std::optional<T>)> waiter;  // fires at most once; set only while empty
    const void* waiting = nullptr;                 // the Wait behind waiter
  };

  // A waiting next(): completed once, either by a push (on the waiter's executor) or by its
  // cancellation. An event that reaches a wait cancelled in the meantime goes back to the front of
  // the queue, so no event is lost to a `||` that has already taken its other branch.
  template <class Handler>
  struct Wait {
    Wait(Handler h, boost::asio::any_io_executor e) : handler(std::move(h)), ex(std::move(e)) {}
    Handler handler;
    boost::asio::any_io_executor ex;
    bool cancelled = false;  // touched on ex only
  };

  template <class Handler>
  static void start(const std::shared_ptr<State>& st, Handler handler) {
    auto ex = boost::asio::get_associated_executor(handler, st->ex);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    std::unique_lock lk(st->mu);
    if (!st->events.empty() || st->closed) {
      std::optional<T> v;
      if (!st->events.empty()) {
        v = std::move(st->events.front());
        st->events.pop_front();
      }
      lk.unlock();
      CountHandover();
      boost::asio::post(ex, [h = std::move(handler), v = std::move(v)]() mutable { std::move(h)(std::move(v)); });
      return;
    }
    auto w = std::make_shared<Wait<Handler>>(std::move(handler), ex);
    st->waiter = [st, w](std::optional<T> v) {
      CountHandover();
      boost::asio::post(w->ex, [st, w, v = std::move(v)]() mutable {
        if (w->cancelled && v) {
          std::lock_guard lk2(st->mu);
          st->events.push_front(std::move(*v));
          v.reset();
        }
        std::move(w->handler)(std::move(v));
      });
    };
    st->waiting = w.get();
    lk.unlock();
    if (slot.is_connected()) {
      slot.assign([st, weak = std::weak_ptr<Wait<Handler>>(w)](boost::asio::cancellation_type) {
        auto w2 = weak.lock();
        if (!w2) {
          return;  // already completed
        }
        w2->cancelled = true;
        std::unique_lock lk2(st->mu);
        if (!st->waiter || st->waiting != w2.get()) {
          return;  // a push took the wait: its delivery sees the flag
        }
        st->waiter = nullptr;
        st->waiting = nullptr;
        lk2.unlock();
        boost::asio::post(w2->ex, [w2] { std::move(w2->handler)(std::nullopt); });
      });
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace bn::util
