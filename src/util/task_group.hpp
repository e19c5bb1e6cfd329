#pragma once
// A cancellable group of tasks, one per running role: every task of the role is spawned into it,
// stop() cancels those still running (on each task's own executor) and refuses new ones, and a
// drain waits, for a bounded time, until all have ended.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/handover.hpp"
#include "util/log.hpp"
#include "util/oneslot.hpp"

namespace bn::util {

class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
 public:
  static std::shared_ptr<TaskGroup> Create() { return std::shared_ptr<TaskGroup>(new TaskGroup()); }

  // task: an awaitable, or a function object returning one (see spawnTask). A failure ends the
  // task alone and is logged through PanicRecovery; the cancellation of a stopping group is not a
  // failure. Returns false (and starts nothing) once the group is stopped.
  template <class Executor, class Awaitable>
  bool spawn(Executor ex, Awaitable&& task, const char* fn = __builtin_FUNCTION(), const char* file = __builtin_FILE(),
             unsigned line = __builtin_LINE()) {
    auto entry = std::make_shared<Entry>(boost::asio::any_io_executor(ex));
    std::uint64_t id;
    {
      std::lock_guard lk(mu_);
      if (stopped_) {
        return false;
      }
      id = nextId_++;
      live_.emplace(id, entry);
    }
    CountHandover(file, line);
    boost::asio::co_spawn(
        ex, std::forward<Awaitable>(task),
        boost::asio::bind_cancellation_slot(
            entry->signal.slot(), [self = shared_from_this(), id, caller = TheCaller(fn)](std::exception_ptr e) {
              if (e && !self->cancelled(e)) {
                PanicRecovery(e, caller);
              }
              self->finished(id);
            }));
    return true;
  }

  // Cancels every running task and refuses new ones. Safe from any thread, any number of times.
  void stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    for (auto& [id, e] : live_) {
      boost::asio::post(e->ex, [e = e] { e->signal.emit(boost::asio::cancellation_type::terminal); });
    }
  }

  bool stopped() const {
    std::lock_guard lk(mu_);
    return stopped_;
  }

  size_t size() const {
    std::lock_guard lk(mu_);
    return live_.size();
  }

  // Blocks the calling thread (never an I/O thread) until every task has ended or the limit passed;
  // true when the group is empty.
  bool drain(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return idle_.wait_for(lk, limit, [this] { return live_.empty(); });
  }

  // The same wait for a coroutine: suspends it, never its thread, so an I/O thread may await it.
  boost::asio::awaitable<bool> drained(std::chrono::milliseconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto ex = co_await boost::asio::this_coro::executor;
    auto idle = std::make_shared<OneSlot<bool>>(ex);
    if (!addIdleWaiter(idle)) {
      co_return true;
    }
    boost::asio::steady_timer deadline(ex, limit);
    (void)co_await (idle->receive() || deadline.async_wait(boost::asio::use_awaitable));
    co_return removeIdleWaiter(idle);
  }

 private:
  struct Entry {
    explicit Entry(boost::asio::any_io_executor e) : ex(std::move(e)) {}
    boost::asio::any_io_executor ex;
    boost::asio::cancellation_signal signal;
  };

  TaskGroup() = default;

  bool cancelled(const std::exception_ptr& e) const {
    if (!stopped()) {
      return false;
    }
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
      return se.code() == boost::asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }

  // false when the group is already empty (and nobody needs waking).
  bool addIdleWaiter(const std::shared_ptr<OneSlot<bool>>& w) {
    std::lock_guard lk(mu_);
    if (live_.empty()) {
      return false;
    }
    idleWaiters_.push_back(w);
    return true;
  }
  // Whether the group is empty now.
  bool removeIdleWaiter(const std::shared_ptr<OneSlot<bool>>& w) {
    std::lock_guard lk(mu_);
    std::erase(idleWaiters_, w);
    return live_.empty();
  }

  void finished(std::uint64_t id) {
    std::lock_guard lk(mu_);
    live_.erase(id);
    if (live_.empty()) {
      idle_.notify_all();
      for (const auto& w : idleWaiters_) {
        w->trySend(true);
      }
    }
  }

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::vector<std::shared_ptr<OneSlot<bool>>> idleWaiters_;  // coroutines awaiting drained()
  std::map<std::uint64_t, std::shared_ptr<Entry>> live_;
  std::uint64_t nextId_ = 0;
  bool stopped_ = false;
};

using TaskGroupPtr = std::shared_ptr<TaskGroup>;

}  // namespace bn::util
