// The blocking pool: hung jobs never hold up a new one, idle threads end, stop runs what was queued.
#include "util/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "util/runtime.hpp"
#include "util/task.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using bn::util::BlockingPool;

TEST(BlockingPool, JobsBlockedForeverDoNotHoldUpTheNextOne) {
  BlockingPool pool(64, 200ms);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < 16; ++i) {
    pool.post([&, released] {
      ++started;
      released.wait();
    });
  }
  // Every hung job holds a thread of its own...
  ASSERT_TRUE(bn::test::eventually([&] { return started == 16; }, 10s)) << started << " of 16 started";
  // ...and the next job still runs.
  std::promise<void> ran;
  pool.post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  release.set_value();
  // Idle threads end after the idle limit.
  EXPECT_TRUE(bn::test::eventually([&] { return pool.threads() == 0; }, 10s)) << pool.threads() << " threads left";
}

TEST(BlockingPool, AtTheLimitJobsQueueAndStopRunsThem) {
  BlockingPool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i) {
    pool.post([&, released] {
      released.wait();
      ++done;
    });
  }
  EXPECT_EQ(pool.threads(), 2u);
  release.set_value();
  pool.stop();
  EXPECT_EQ(done.load(), 6);
  pool.post([&] { ++done; });  // dropped: the pool has stopped
  EXPECT_EQ(done.load(), 6);
}

// A coroutine awaiting a blocking job resumes on its own executor with the result or the exception.
TEST(BlockingPool, RunBlockingHandsBackResultsAndExceptions) {
  bn::util::Runtime rt(1);
  rt.start();
  auto task = [&]() -> boost::asio::awaitable<std::string> {
    const auto me = std::this_thread::get_id();
    std::string got = co_await bn::util::runBlocking(rt.blocking(), [] { return std::string("result"); });
    EXPECT_EQ(std::this_thread::get_id(), me);
    try {
      co_await bn::util::runBlocking(rt.blocking(), []() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      got += std::string(",") + e.what();
    }
    co_return got;
  };
  EXPECT_EQ(bn::util::waitFor(rt.io().get_executor(), task()), "result,boom");
}

}  // namespace
