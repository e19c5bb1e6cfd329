#include "agent/monitor.hpp"

#include <chrono>

#include "util/error.hpp"
#include "util/interrupt.hpp"

namespace bn::agent {
namespace {
constexpr std::chrono::milliseconds kDrainLimit{2000};
}  // namespace

void WaitInterrupt(const std::vector<core::KillObjIntr*>& objects) {
  (void)util::AwaitInterrupt();
  for (core::KillObjIntr* o : objects) {
    o->Stop();
  }
  // A bounded drain: what the roles were doing ends, or is left behind after the limit.
  for (core::KillObjIntr* o : objects) {
    o->Drain(kDrainLimit);
  }
  throw Failure("system interrupted.");
}

}  // namespace bn::agent
