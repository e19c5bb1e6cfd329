// The re-dial policy: full jitter between zero and a bound that doubles up to the cap.
#include "tunnel/redial.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

using bn::tunnel::Redial;
using bn::tunnel::RedialWait;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

TEST(RedialWait, DrawsBelowABoundThatDoublesUpToTheCap) {
  struct Case {
    ms base, cap;
    unsigned attempt;
    double u;
    ms want;
  };
  const Case cases[] = {
      // the draw's ends: nothing at 0, just under the bound at the top
      {1s, 30s, 0, 0.0, 0ms},
      {1s, 30s, 0, 0.5, 500ms},
      {1s, 30s, 0, 0.999999, 999ms},
      {1s, 30s, 1, 0.5, 1s},
      {1s, 30s, 2, 0.5, 2s},
      {1s, 30s, 3, 0.5, 4s},
      {1s, 30s, 4, 0.5, 8s},
      // 32 s would pass the cap
      {1s, 30s, 5, 0.5, 15s},
      {1s, 30s, 6, 0.999999, 29999ms},
      // doubling that would overflow stays at the cap
      {1s, 30s, 63, 0.5, 15s},
      {1s, 30s, 4000000000u, 0.5, 15s},
      // a base above the cap is held to it
      {60s, 30s, 0, 0.5, 15s},
      // a draw outside [0, 1) is taken at its nearest end
      {1s, 30s, 0, -3.0, 0ms},
      {1s, 30s, 0, 7.0, 999ms},
      // the short periods of tests
      {50ms, 400ms, 2, 0.5, 100ms},
      {50ms, 400ms, 9, 0.5, 200ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedialWait(c.base, c.cap, c.attempt, c.u), c.want)
        << c.base.count() << "/" << c.cap.count() << " attempt " << c.attempt << " u " << c.u;
  }
}

TEST(Redial, WaitsStayUnderTheirGrowingBoundAndSpreadOverIt) {
  Redial r(1s, 30s, 42);
  const ms bounds[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  for (ms bound : bounds) {
    ms w = r.next();
    EXPECT_GE(w, 0ms);
    EXPECT_LT(w, bound);
  }
  // At the cap, a thousand draws cover the range rather than clustering.
  int low = 0, high = 0;
  for (int i = 0; i < 1000; ++i) {
    ms w = r.next();
    ASSERT_LT(w, 30s);
    low += w < 10s;
    high += w >= 20s;
  }
  EXPECT_GT(low, 200);
  EXPECT_GT(high, 200);
}

TEST(Redial, StartsOverOnlyAfterAConnectionHeldForOneCap) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0{};
  struct Case {
    const char* name;
    Clock::duration uptime;
    bool startsOver;
  };
  const Case cases[] = {
      {"a connection that dropped at once", 0s, false},
      {"one that held just under the cap", 29s, false},
      {"one that held the cap", 30s, true},
      {"one that held longer", 10min, true},
  };
  for (const Case& c : cases) {
    Redial r(1s, 30s, 7);
    for (int i = 0; i < 6; ++i) {
      (void)r.next();
    }
    r.up(t0);
    r.down(t0 + c.uptime);
    EXPECT_EQ(r.attempts(), c.startsOver ? 0u : 6u) << c.name;
  }
  // A loss without a connection changes nothing.
  Redial r(1s, 30s, 7);
  (void)r.next();
  r.down(t0 + 1h);
  EXPECT_EQ(r.attempts(), 1u);
}

TEST(Redial, EveryPolicyDrawsItsOwnSequence) {
  // Agents that lost a gateway together must not come back in step: no fixed seed.
  std::set<std::vector<long>> sequences;
  for (int p = 0; p < 8; ++p) {
    Redial r(1s, 30s);
    std::vector<long> waits;
    for (int i = 0; i < 8; ++i) {
      waits.push_back(static_cast<long>(r.next().count()));
    }
    sequences.insert(waits);
  }
  EXPECT_EQ(sequences.size(), 8u);
  EXPECT_NE(bn::tunnel::RedialSeed(), bn::tunnel::RedialSeed());
}

}  // namespace
