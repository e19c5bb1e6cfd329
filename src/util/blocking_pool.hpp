#pragma once
// Threads for blocking work (service calls, console dialogues, starting programs). A job never waits
// for a thread while fewer than the limit are busy: a thread is started when every one is busy, and
// a thread idle for a while ends. So a few calls hanging on a dead service cannot hold up the others.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace bn::util {

class BlockingPool {
 public:
  explicit BlockingPool(unsigned maxThreads = 128,
                        std::chrono::milliseconds idleLimit = std::chrono::seconds(30));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs the job on a pool thread. After stop() the job is dropped.
  void post(std::function<void()> job);
  // Runs the jobs already queued, then joins every thread.
  void stop();
  // Threads alive now.
  unsigned threads();

 private:
  void work();
  void reapLocked(std::vector<std::thread>& out);

  const unsigned max_;
  const std::chrono::milliseconds idleLimit_;
  std::mutex m_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::map<std::thread::id, std::thread> live_;
  std::vector<std::thread::id> ended_;
  unsigned idle_ = 0;
  bool stopping_ = false;
};

}  // namespace bn::util
