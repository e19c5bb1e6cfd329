#include "util/interrupt.hpp"

#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "util/log.hpp"

namespace bn::util {
namespace {

struct Watch {
  std::mutex m;
  std::condition_variable handed;
  bool roleWaits = false;
  int pending = 0;
  std::string exitLine;
  std::map<unsigned, std::function<void()>> cleanups;
  unsigned nextId = 0;
};

Watch& watch() {
  // Never destroyed: the watcher thread may use it while the process exits.
  static Watch* w = new Watch;
  return *w;
}

sigset_t interruptSet() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  return s;
}

[[noreturn]] void endNow() {
  Watch& w = watch();
  std::map<unsigned, std::function<void()>> cleanups;
  std::string line;
  {
    std::lock_guard l(w.m);
    cleanups.swap(w.cleanups);
    line = w.exitLine;
  }
  for (auto& [id, undo] : cleanups) {
    undo();
  }
  PlainOut(line + "\n");
  std::_Exit(1);
}

void watchLoop() {
  const sigset_t s = interruptSet();
  Watch& w = watch();
  while (true) {
    int sig = 0;
    if (sigwait(&s, &sig) != 0) {
      continue;
    }
    std::unique_lock l(w.m);
    if (w.roleWaits && w.pending == 0) {
      w.pending = sig;
      w.handed.notify_all();
      continue;
    }
    l.unlock();
    endNow();
  }
}

}  // namespace

void WatchInterrupts(std::string exitLine) {
  const sigset_t s = interruptSet();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
  watch().exitLine = std::move(exitLine);
  std::thread(watchLoop).detach();
}

int AwaitInterrupt() {
  Watch& w = watch();
  std::unique_lock l(w.m);
  w.roleWaits = true;
  w.handed.wait(l, [&] { return w.pending != 0; });
  return w.pending;
}

InterruptCleanup::InterruptCleanup(std::function<void()> undo) {
  Watch& w = watch();
  std::lock_guard l(w.m);
  id_ = w.nextId++;
  w.cleanups.emplace(id_, std::move(undo));
}

InterruptCleanup::~InterruptCleanup() {
  Watch& w = watch();
  std::lock_guard l(w.m);
  w.cleanups.erase(id_);
}

}  // namespace bn::util
