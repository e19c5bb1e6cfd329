// The event queue of a loop and the task group of a role.
#include "util/event_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <vector>

#include "util/runtime.hpp"
#include "util/task_group.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using bn::util::EventQueue;

namespace {

TEST(EventQueueTest, EventsComeInOrderAndCloseEndsTheLoopAfterThem) {
  asio::io_context io;
  EventQueue<int> q(io.get_executor(), 3);
  EXPECT_TRUE(q.push(1));
  EXPECT_TRUE(q.push(2));
  EXPECT_TRUE(q.push(3));
  EXPECT_FALSE(q.push(4)) << "a full queue refuses";
  q.close();
  EXPECT_FALSE(q.push(5)) << "a closed queue refuses";
  auto got = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> seen;
        while (auto v = co_await q.next()) {
          seen.push_back(*v);
        }
        co_return seen;
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(got.get(), (std::vector<int>{1, 2, 3}));
}

// A loop that races every wait against a short timer, while another thread pushes: whatever the
// timing, each event pushed is taken exactly once and in order.
TEST(EventQueueTest, AWaitLosingARaceToATimerLosesNoEvent) {
  bn::util::Runtime rt(1);
  rt.start();
  auto& io = rt.io();
  constexpr int kEvents = 20000;
  EventQueue<int> q(io.get_executor(), kEvents);
  auto got = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> seen;
        asio::steady_timer t(io);
        while (seen.size() < static_cast<size_t>(kEvents)) {
          t.expires_after(1us);
          auto which = co_await (q.next() || t.async_wait(asio::use_awaitable));
          if (which.index() == 0 && std::get<0>(which)) {
            seen.push_back(*std::get<0>(which));
          }
        }
        co_return seen;
      },
      asio::use_future);
  std::thread pusher([&] {
    for (int i = 0; i < kEvents; ++i) {
      ASSERT_TRUE(q.push(i));
      if (i % 64 == 0) {
        std::this_thread::yield();
      }
    }
  });
  pusher.join();
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready) << "events were lost";
  std::vector<int> seen = got.get();
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_EQ(seen[i], i);
  }
}

// A loop waiting on the queue it alone holds is destroyed with its context instead of keeping
// itself alive.
TEST(EventQueueTest, TheContextsEndDestroysALoopWaitingOnItsOwnQueue) {
  std::weak_ptr<EventQueue<int>> held;
  {
    asio::io_context io;
    auto events = std::make_shared<EventQueue<int>>(io.get_executor());
    auto loop = [](std::shared_ptr<EventQueue<int>> q) -> asio::awaitable<void> { co_await q->next(); };
    asio::co_spawn(io, loop(events), asio::detached);
    io.poll();
    held = events;
    events.reset();
    ASSERT_FALSE(held.expired()) << "the waiting loop holds the queue";
  }
  EXPECT_TRUE(held.expired());
}

TEST(TaskGroupTest, StopCancelsWaitingTasksAndRefusesNewOnes) {
  bn::util::Runtime rt(2);
  rt.start();
  auto group = bn::util::TaskGroup::Create();
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i) {
    auto& io = rt.next();
    group->spawn(io.get_executor(), [&io, &ended]() -> asio::awaitable<void> {
      struct Count {
        std::atomic<int>& n;
        ~Count() { ++n; }
      } count{ended};
      asio::steady_timer t(io, 1h);
      co_await t.async_wait(asio::use_awaitable);
    });
  }
  EXPECT_EQ(group->size(), 4u);
  EXPECT_FALSE(group->drain(50ms));
  group->stop();
  EXPECT_TRUE(group->drain(5s));
  EXPECT_EQ(ended, 4);
  EXPECT_FALSE(group->spawn(rt.io().get_executor(), []() -> asio::awaitable<void> { co_return; }));
}

}  // namespace
