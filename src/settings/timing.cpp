#include "settings/timing.hpp"

#include <initializer_list>
#include <utility>

#include "util/clock.hpp"

namespace bn::settings {

Timing Timing::FromEnvironment() {
  Timing t;
  for (auto [name, period] : {std::pair{"KEEPALIVE_DUR", &t.KEEPALIVE_DUR}, {"PONG_TIMEOUT", &t.PONG_TIMEOUT},
                              {"PAIRING_TIMEOUT", &t.PAIRING_TIMEOUT}, {"REPORT_DUR", &t.REPORT_DUR},
                              {"GATEWAY_LIST_VALIDATE", &t.GATEWAY_LIST_VALIDATE},
                              {"PENDING_TIMEOUT", &t.PENDING_TIMEOUT}, {"HEADER_TIMEOUT", &t.HEADER_TIMEOUT}}) {
    util::PeriodFromEnvironment(name, *period);
  }
  return t;
}

}  // namespace bn::settings
