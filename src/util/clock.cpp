#include "util/clock.hpp"

#include <mutex>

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
    f = clockFn();
  }
  return f ? f() : std::chrono::system_clock::now();
}

void SetClock(std::function<SysTime()> now) {
  std::lock_guard lk(clockMutex());
  clockFn() = std::move(now);
}

}  // namespace bn::util
