#include "util/oneslot.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using bn::util::OneSlot;

namespace {

TEST(OneSlotTest, SenderNeverBlocksAndTheSlotHoldsOneValue) {
  asio::io_context io;
  OneSlot<int> s(io.get_executor());
  EXPECT_TRUE(s.trySend(1));
  EXPECT_FALSE(s.trySend(2));
  auto got = asio::co_spawn(io, s.receive(), asio::use_future);
  io.run();
  EXPECT_EQ(got.get(), 1);
  EXPECT_TRUE(s.trySend(3));
}

TEST(OneSlotTest, AWaitCancelledByATimerLeavesTheSlotUsable) {
  asio::io_context io;
  OneSlot<bool> stop(io.get_executor());
  auto loop = [&]() -> asio::awaitable<int> {
    int ticks = 0;
    asio::steady_timer t(io);
    for (;;) {
      t.expires_after(std::chrono::milliseconds(5));
      auto which = co_await (t.async_wait(asio::use_awaitable) || stop.receive());
      if (which.index() == 1) {
        co_return ticks;
      }
      if (++ticks == 3) {
        EXPECT_TRUE(stop.trySend(true));  // after cancelled receives, a send still goes through
      }
    }
  };
  auto f = asio::co_spawn(io, loop(), asio::use_future);
  io.run();
  EXPECT_EQ(f.get(), 3);
}

TEST(OneSlotTest, WakesAReceiverOnAnotherThreadAndClose) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  OneSlot<std::string> s(io.get_executor());
  auto got = asio::co_spawn(io, s.receive(), asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(s.trySend("session"));
  EXPECT_EQ(got.get(), "session");
  auto closed = asio::co_spawn(io, s.receive(), asio::use_future);
  s.close();
  EXPECT_EQ(closed.get(), std::nullopt);
  EXPECT_FALSE(s.trySend("late"));
  guard.reset();
  t.join();
}

// A send racing with the timer that cancels the receive: whichever wins, a value the sender was told
// went through reaches the receiver, once.
TEST(OneSlotTest, NoValueIsLostWhenASendMeetsACancelledReceive) {
  constexpr int kValues = 20000;
  asio::io_context io;
  OneSlot<int> s(io.get_executor());
  std::vector<int> got;
  auto receiver = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io);
    for (int spin = 0;; ++spin) {
      t.expires_after(std::chrono::microseconds(spin % 7));
      auto r = co_await (s.receive() || t.async_wait(asio::use_awaitable));
      if (r.index() == 0) {
        auto v = std::get<0>(r);
        if (!v) {
          co_return;  // closed and drained
        }
        got.push_back(*v);
      }
    }
  };
  auto done = asio::co_spawn(io, receiver(), asio::use_future);
  std::thread ioThread([&] { io.run(); });
  for (int i = 0; i < kValues; ++i) {
    while (!s.trySend(i)) {
      std::this_thread::yield();
    }
  }
  s.close();
  done.get();
  ioThread.join();
  ASSERT_EQ(got.size(), size_t(kValues));
  for (int i = 0; i < kValues; ++i) {
    ASSERT_EQ(got[i], i);
  }
}

// A coroutine waiting on a slot it alone holds, next to a timer as the background loop waits, is
// destroyed with its context: whether nothing was sent or a delivery was still queued at the end.
TEST(OneSlotTest, TheContextsEndDestroysAWaitOnASlotItHolds) {
  for (bool sent : {false, true}) {
    std::weak_ptr<OneSlot<bool>> held;
    {
      asio::io_context io;
      auto slot = std::make_shared<OneSlot<bool>>(io.get_executor());
      auto loop = [](std::shared_ptr<OneSlot<bool>> s) -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await (t.async_wait(asio::use_awaitable) || s->receive());
      };
      asio::co_spawn(io, loop(slot), asio::detached);
      io.poll();
      if (sent) {
        ASSERT_TRUE(slot->trySend(true));
      }
      held = slot;
      slot.reset();
      ASSERT_FALSE(held.expired()) << "the waiting coroutine holds the slot";
    }
    EXPECT_TRUE(held.expired()) << (sent ? "with a delivery queued" : "with nothing sent");
  }
}

}  // namespace
