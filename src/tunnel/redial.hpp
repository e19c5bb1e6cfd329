#pragma once
// When to dial a lost connection again. Full jitter: the wait before attempt n is drawn uniformly
// from [0, min(cap, base x 2^n)), so a fleet that lost one gateway (or one service) together does
// not come back together, and a peer that stays away is tried at most once per cap. A connection
// that stayed up for one cap starts the waits over.
#include <chrono>
#include <cstdint>
#include <random>

namespace bn::tunnel {

using RedialPeriod = std::chrono::milliseconds;

// The wait before attempt n (0 for the first re-dial) for a draw u in [0, 1).
RedialPeriod RedialWait(RedialPeriod base, RedialPeriod cap, unsigned attempt, double u);

// A seed no two processes (nor two policies of one process) share.
std::uint64_t RedialSeed();

class Redial {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  Redial(RedialPeriod base, RedialPeriod cap, std::uint64_t seed = RedialSeed());

  // The wait before the next dial; every call widens the range of the one after, up to the cap.
  RedialPeriod next();
  // The connection came up.
  void up(TimePoint at);
  // It ended: after one cap of uptime the waits start over.
  void down(TimePoint at);
  unsigned attempts() const { return attempt_; }

 private:
  RedialPeriod base_, cap_;
  std::mt19937_64 rng_;
  unsigned attempt_ = 0;
  TimePoint upSince_{};
  bool isUp_ = false;
};

}  // namespace bn::tunnel
