/*
 * Starts from the default periods and lets the environment replace them one by one; the loop pairs
 * each variable name with a pointer to its field, so a new period needs its own row there.
 */
#include "settings/timing.hpp"

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "util/clock.hpp"

namespace bn::settings {

Timing Timing::FromEnvironment() {
  Timing t;
  for (auto [name, period] : {std::pair{"KEEPALIVE_DUR", &t.KEEPALIVE_DUR}, {"PONG_TIMEOUT", &t.PONG_TIMEOUT},
                              {"PAIRING_TIMEOUT", &t.PAIRING_TIMEOUT}, {"REPORT_DUR", &t.REPORT_DUR},
                              {"GATEWAY_LIST_VALIDATE", &t.GATEWAY_LIST_VALIDATE},
                              {"PENDING_TIMEOUT", &t.PENDING_TIMEOUT}, {"HEADER_TIMEOUT", &t.HEADER_TIMEOUT},
                              {"PROBE_AFTER", &t.PROBE_AFTER}, {"REDIAL_BASE", &t.REDIAL_BASE},
                              {"REDIAL_CAP", &t.REDIAL_CAP}, {"DRAIN_GRACE", &t.DRAIN_GRACE},
                              {"READY_PROBE", &t.READY_PROBE}, {"SERVICE_FRESH", &t.SERVICE_FRESH},
                              {"GATEWAY_PROBE", &t.GATEWAY_PROBE}}) {
    util::PeriodFromEnvironment(name, *period);
  }
  if (const char* v = std::getenv("BN_MAX_SESSIONS")) {
    // a positive count; anything else keeps the default
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it, so an older error would reject a good
    // count.
    errno = 0;
    const unsigned long long n = std::strtoull(v, &end, 10);
    // The first-digit test refuses the blanks and signs strtoull accepts; "-1" would wrap to a
    // huge number. "200" is taken, while "50x", "0" and "1000001" keep 50.
    if (*v >= '0' && *v <= '9' && errno == 0 && *end == '\0' && n > 0 && n <= 1000000) {
      t.MAX_SESSIONS = static_cast<size_t>(n);
    }
  }
  return t;
}

}  // namespace bn::settings
