#pragma once
// Tasks: coroutines started with co_spawn whose failures end only themselves, logged through
// PanicRecovery.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "util/blocking_pool.hpp"
#include "util/handover.hpp"
#include "util/log.hpp"

namespace bn::util {

// task: an awaitable, or a function object returning one. Pass a capturing coroutine lambda as the
// function object, never called: co_spawn keeps it alive, while a called temporary would leave the
// coroutine with dangling captures.
template <class Executor, class Awaitable>
void spawnTask(Executor ex, Awaitable&& task, const char* fn = __builtin_FUNCTION(), const char* file = __builtin_FILE(),
               unsigned line = __builtin_LINE()) {
  CountHandover(file, line);
  boost::asio::co_spawn(ex, std::forward<Awaitable>(task), [caller = TheCaller(fn)](std::exception_ptr e) {
    if (e) {
      PanicRecovery(e, caller);
    }
  });
}

// Runs fn on the blocking pool and resumes the awaiting coroutine on its own executor with fn's
// result, or fn's exception. Deliberately not a coroutine itself: g++ 12 may destroy temporaries of a
// co_await expression twice.
template <class Fn>
auto runBlocking(BlockingPool& pool, Fn fn) -> boost::asio::awaitable<decltype(fn())> {
  using R = decltype(fn());
  static_assert(std::is_default_constructible_v<R>, "a blocking job's result must be default-constructible");
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
      [&pool](auto handler, Fn job) {
        using Handler = decltype(handler);
        struct Call {
          Handler handler;
          Fn job;
        };
        auto call = std::make_shared<Call>(Call{std::move(handler), std::move(job)});
        CountHandover();
        pool.post([call] {
          std::exception_ptr e;
          R r{};
          try {
            r = call->job();
          } catch (...) {
            e = std::current_exception();
          }
          auto ex = boost::asio::get_associated_executor(call->handler);
          CountHandover();
          // The exception moves too: the awaiting side then holds its only reference.
          boost::asio::post(ex, [call, e = std::move(e), r = std::move(r)]() mutable { call->handler(e, std::move(r)); });
        });
      },
      boost::asio::use_awaitable, std::move(fn));
}

// Runs an awaitable on the executor and blocks the calling thread for its result. Only for threads
// that are not I/O threads: the main thread during start-up, tests.
template <class Executor, class T>
T waitFor(Executor ex, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future).get();
}

}  // namespace bn::util
