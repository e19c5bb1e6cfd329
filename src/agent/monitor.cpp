#include "agent/monitor.hpp"

#include <chrono>

#include "util/error.hpp"
#include "util/interrupt.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace bn::agent {
namespace {
constexpr std::chrono::milliseconds kDrainLimit{2000};
}  // namespace

void WaitInterrupt(const std::vector<util::Mode*>& modes, util::Runtime& rt) {
  (void)util::AwaitInterrupt();
  // Running sessions get their grace first; a second interrupt ends the process at once.
  for (util::Mode* m : modes) {
    util::waitFor(rt.io().get_executor(), m->Wind());
  }
  for (util::Mode* m : modes) {
    m->Stop();
  }
  // A bounded drain: what the modes were doing ends, or is left behind after the limit.
  for (util::Mode* m : modes) {
    (void)util::waitFor(rt.io().get_executor(), m->Drain(kDrainLimit));
  }
  throw Failure("system interrupted.");
}

}  // namespace bn::agent
