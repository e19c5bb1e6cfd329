#include "util/clock.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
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
    f = clockFn();
  }
  return f ? f() : std::chrono::system_clock::now();
}

void SetClock(std::function<SysTime()> now) {
  std::lock_guard lk(clockMutex());
  clockFn() = std::move(now);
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
      std::from_chars(text.data(), text.data() + text.size(), offset);
    }
    return std::chrono::system_clock::now() + std::chrono::seconds(offset);
  });
}

}  // namespace bn::util
