#pragma once
// Tasks: coroutines started with co_spawn whose failures end only themselves, logged through
// PanicRecovery.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <utility>

#include "util/log.hpp"

namespace bn::util {

// task: an awaitable, or a function object returning one. Pass a capturing coroutine lambda as the
// function object, never called: co_spawn keeps it alive, while a called temporary would leave the
// coroutine with dangling captures.
template <class Executor, class Awaitable>
void spawnTask(Executor ex, Awaitable&& task, const char* fn = __builtin_FUNCTION()) {
  boost::asio::co_spawn(ex, std::forward<Awaitable>(task), [caller = TheCaller(fn)](std::exception_ptr e) {
    if (e) {
      PanicRecovery(e, caller);
    }
  });
}

// Runs fn on the blocking pool and resumes the awaiting coroutine with its result. Deliberately not a
// coroutine itself: g++ 12 may destroy temporaries of a co_await expression twice.
template <class Fn>
auto runBlocking(boost::asio::thread_pool& pool, Fn fn) -> boost::asio::awaitable<decltype(fn())> {
  using R = decltype(fn());
  return boost::asio::co_spawn(
      pool.get_executor(), [fn = std::move(fn)]() mutable -> boost::asio::awaitable<R> { co_return fn(); },
      boost::asio::use_awaitable);
}

// Runs an awaitable on the executor and blocks the calling thread for its result. Only for threads
// that are not I/O threads: the main thread during start-up, tests.
template <class Executor, class T>
T waitFor(Executor ex, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future).get();
}

}  // namespace bn::util
