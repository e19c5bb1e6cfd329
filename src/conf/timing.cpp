/*
 * Builds a Timing record from its defaults and lets environment variables named BN_<name>_MS
 * replace single periods, each given in whole milliseconds.
 */
#include "conf/timing.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace bn::conf {
namespace {

// Milliseconds that still fit the timers' nanosecond count.
constexpr std::int64_t kMaxMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration::max()).count();

void fromEnvironment(const char* name, Timing::Period& period) {
  const char* v = std::getenv((std::string("BN_") + name + "_MS").c_str());
  if (!v) {
    return;
  }
  const char* end = v + std::strlen(v);
  std::int64_t ms = 0;
  auto [at, ec] = std::from_chars(v, end, ms);
  // The number must fill the whole text and lie between 1 and kMaxMs: "1500" is taken, while
  // "1500ms", " 1500", "0" and "" leave the default in place without a message.
  if (ec == std::errc() && at == end && ms > 0 && ms <= kMaxMs) {
    period = Timing::Period(ms);
  }
}

}  // namespace

Timing Timing::FromEnvironment() {
  Timing t;
  fromEnvironment("KEEPALIVE_DUR", t.KEEPALIVE_DUR);
  fromEnvironment("PONG_TIMEOUT", t.PONG_TIMEOUT);
  fromEnvironment("PAIRING_TIMEOUT", t.PAIRING_TIMEOUT);
  fromEnvironment("REPORT_DUR", t.REPORT_DUR);
  fromEnvironment("GATEWAY_LIST_VALIDATE", t.GATEWAY_LIST_VALIDATE);
  fromEnvironment("PENDING_TIMEOUT", t.PENDING_TIMEOUT);
  fromEnvironment("HEADER_TIMEOUT", t.HEADER_TIMEOUT);
  return t;
}

}  // namespace bn::conf
