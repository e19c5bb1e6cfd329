/*
 * Computes randomised, growing waits between dials. next() draws a fraction, lets RedialWait scale
 * it to the current range and then widens that range; up() and down() bracket a connection's life,
 * and down() decides whether the range starts over.
 */
#include "tunnel/redial.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace bn::tunnel {

RedialPeriod RedialWait(RedialPeriod base, RedialPeriod cap, unsigned attempt, double u) {
  if (base.count() <= 0 || cap.count() <= 0) {
    return RedialPeriod::zero();
  }
  // base x 2^attempt without overflow: past the cap, doubling changes nothing.
  RedialPeriod bound = std::min(base, cap);
  for (unsigned i = 0; i < attempt && bound < cap; ++i) {
    // Comparing with half the cap avoids overshooting: base 1000 and cap 5000 give 1000, 2000,
    // 4000, then 5000.
    bound = bound > cap / 2 ? cap : bound * 2;
  }
  u = std::clamp(u, 0.0, 1.0);
  const auto ms = static_cast<RedialPeriod::rep>(u * static_cast<double>(bound.count()));
  // A draw of 1.0 would land on the bound itself, so the result stops one millisecond short of it.
  return RedialPeriod(std::min(ms, bound.count() > 0 ? bound.count() - 1 : 0));
}

std::uint64_t RedialSeed() {
  static const std::uint64_t process = [] {
    std::random_device rd;
    std::uint64_t s = (std::uint64_t(rd()) << 32) ^ rd();
    s ^= std::uint64_t(::getpid()) << 17;
    s ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return s;
  }();
  static std::atomic<std::uint64_t> count{0};
  // splitmix64 of the process seed and a counter: each policy draws its own sequence
  std::uint64_t z = process + 0x9e3779b97f4a7c15ULL * (count.fetch_add(1) + 1);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

Redial::Redial(RedialPeriod base, RedialPeriod cap, std::uint64_t seed) : base_(base), cap_(cap), rng_(seed) {}

RedialPeriod Redial::next() {
  const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
  const RedialPeriod wait = RedialWait(base_, cap_, attempt_, u);
  // By 64 doublings the range has reached the cap, and stopping there keeps the counter from
  // wrapping to 0.
  if (attempt_ < 64) {
    ++attempt_;
  }
  return wait;
}

void Redial::up(TimePoint at) {
  upSince_ = at;
  isUp_ = true;
}

void Redial::down(TimePoint at) {
  // With a cap of 30 s, a connection lost after 10 s keeps its widened range.
  if (isUp_ && at - upSince_ >= cap_) {
    attempt_ = 0;
  }
  isUp_ = false;
}

}  // namespace bn::tunnel
