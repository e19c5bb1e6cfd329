/*
 * Supplies the current time from a replaceable function kept behind a mutex. SetClock() swaps that
 * function, Now() copies and calls it, and ClockFromEnvironment() installs one that adds an offset
 * read from a file. PeriodFromEnvironment() stands apart and touches only the caller's period.
 */
#include "util/clock.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

namespace bn::util {
namespace {
std::mutex& clockMutex() {
  static std::mutex m;
  return m;
}
std::function<SysTime()>& clockFn() {
  static std::function<SysTime()> f;
  return f;
}
}  // namespace

SysTime Now() {
  std::function<SysTime()> f;
  {
    std::lock_guard lk(clockMutex());
    // Copied so that the call below runs without the lock: a clock function may then be slow, or
    // call SetClock() itself, without a deadlock.
    f = clockFn();
  }
  return f ? f() : std::chrono::system_clock::now();
}

void SetClock(std::function<SysTime()> now) {
  std::lock_guard lk(clockMutex());
  clockFn() = std::move(now);
}

void PeriodFromEnvironment(const char* name, std::chrono::milliseconds& period) {
  // Milliseconds that still fit the timers' nanosecond count.
  constexpr std::int64_t kMaxMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration::max()).count();
  const char* v = std::getenv((std::string("BN_") + name + "_MS").c_str());
  if (!v) {
    return;
  }
  const char* end = v + std::strlen(v);
  std::int64_t ms = 0;
  auto [at, ec] = std::from_chars(v, end, ms);
  // The number must fill the whole text: "250" is taken, while "250ms" stops short of the end and
  // "0" is not positive, so both keep the default.
  if (ec == std::errc() && at == end && ms > 0 && ms <= kMaxMs) {
    period = std::chrono::milliseconds(ms);
  }
}

void ClockFromEnvironment() {
  const char* file = std::getenv("BN_CLOCK_OFFSET_FILE");
  if (!file || !*file) {
    return;
  }
  SetClock([path = std::string(file)] {
    std::int64_t offset = 0;
    std::ifstream in(path);
    std::string text;
    if (in >> text) {
      // Text that does not begin with a number leaves offset at 0.
      std::from_chars(text.data(), text.data() + text.size(), offset);
    }
    return std::chrono::system_clock::now() + std::chrono::seconds(offset);
  });
}

}  // namespace bn::util
