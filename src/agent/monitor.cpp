#include "agent/monitor.hpp"

#include <csignal>

#include "util/error.hpp"

namespace bn::agent {
namespace {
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
  throw Failure("system interrupted.");
}

}  // namespace bn::agent
