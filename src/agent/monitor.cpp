#include "agent/monitor.hpp"

#include <chrono>
#include <csignal>

#include "util/error.hpp"

namespace bn::agent {
namespace {
constexpr std::chrono::milliseconds kDrainLimit{2000};

sigset_t interruptSet() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  return s;
}
}  // namespace

void BlockInterrupts() {
  sigset_t s = interruptSet();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

void WaitInterrupt(const std::vector<core::KillObjIntr*>& objects) {
  sigset_t s = interruptSet();
  int sig = 0;
  while (sigwait(&s, &sig) != 0) {
  }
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
