/*
 * Runs posted jobs on threads started on demand, up to a limit. post() queues a job and starts a
 * thread when the waiting ones cannot cover the queue; a thread takes jobs in order and ends after
 * idling too long. One mutex guards the queue, the counters and the thread lists.
 */
#include "util/blocking_pool.hpp"

#include "util/log.hpp"

namespace bn::util {

BlockingPool::BlockingPool(unsigned maxThreads, std::chrono::milliseconds idleLimit)
    : max_(maxThreads ? maxThreads : 1), idleLimit_(idleLimit) {}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::post(std::function<void()> job) {
  std::vector<std::thread> ended;
  {
    std::lock_guard l(m_);
    if (stopping_) {
      return;
    }
    reapLocked(ended);
    jobs_.push_back(std::move(job));
    // With 2 jobs queued and 1 thread idle, another starts. At the limit, a busy thread picks the
    // job up when it loops.
    if (jobs_.size() > idle_ && live_.size() < max_) {
      std::thread t([this] { work(); });
      live_.emplace(t.get_id(), std::move(t));
    } else {
      wake_.notify_one();
    }
  }
  for (auto& t : ended) {
    t.join();
  }
}

void BlockingPool::stop() {
  std::vector<std::thread> all;
  {
    std::lock_guard l(m_);
    stopping_ = true;
    for (auto& [id, t] : live_) {
      all.push_back(std::move(t));
    }
    live_.clear();
    ended_.clear();
    wake_.notify_all();
  }
  // Workers need the mutex to finish, so joining under it would deadlock. They empty the queue
  // before leaving, so this waits for jobs already posted.
  for (auto& t : all) {
    t.join();
  }
}

unsigned BlockingPool::threads() {
  std::lock_guard l(m_);
  return static_cast<unsigned>(live_.size() - ended_.size());
}

// Threads that ended on their own are joined by the next post (a thread cannot join itself).
void BlockingPool::reapLocked(std::vector<std::thread>& out) {
  for (const auto& id : ended_) {
    if (auto it = live_.find(id); it != live_.end()) {
      out.push_back(std::move(it->second));
      live_.erase(it);
    }
  }
  ended_.clear();
}

void BlockingPool::work() {
  std::unique_lock l(m_);
  while (true) {
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      // An exception leaving a thread's function would terminate the process.
      try {
        job();
      } catch (...) {
        PanicRecovery(std::current_exception(), "blocking job");
      }
      job = nullptr;  // its captures go while the lock is not held
      l.lock();
      continue;
    }
    if (stopping_) {
      return;
    }
    ++idle_;
    const bool woken = wake_.wait_for(l, idleLimit_, [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woken) {
      if (!stopping_) {
        // The handle stays in live_ until post() or stop() takes it; threads() subtracts it
        // meanwhile.
        ended_.push_back(std::this_thread::get_id());
      }
      return;
    }
  }
}

}  // namespace bn::util
