#pragma once
// SIGINT and SIGTERM for the whole process. One watcher thread takes them (they are blocked in every
// other thread). Until a running role waits for them, an interrupt ends the process at once, with the
// given line and status 1, after undoing what the registered cleanups undo (a terminal left without
// echo). Once the role waits, the first interrupt is handed to it to drain; a second one ends the
// process at once.
#include <functional>
#include <string>

namespace bn::util {

// The first line of main: blocks the signals in the calling thread (so in every thread started after
// it) and starts the watcher. exitLine is printed when an interrupt ends the process.
void WatchInterrupts(std::string exitLine);

// Blocks until an interrupt arrives and hands it to the caller: the signal number.
int AwaitInterrupt();

// Runs its action if the process ends on an interrupt while the guard lives.
class InterruptCleanup {
 public:
  explicit InterruptCleanup(std::function<void()> undo);
  ~InterruptCleanup();
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;

 private:
  unsigned id_;
};

}  // namespace bn::util
