/*
 * Builds the io_contexts and the blocking pool, gives each context one thread, and takes them down
 * again. The contexts exist from construction, so handlers can be queued before start(). Threads
 * are joined in stop() before shutdown() destroys the contexts they run.
 */
#include "util/runtime.hpp"

#include <cstdio>
#include <cstdlib>

namespace bn::util {

unsigned IoThreadsSetting() {
  const char* v = std::getenv("BN_IO_THREADS");
  if (!v || !*v) {
    return 0;
  }
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  // "8x" stops at the x, and a number too big for long is clamped to its limit, so both are
  // refused.
  if (*end != '\0' || n < 1 || n > 64) {
    std::fprintf(stderr, "BN_IO_THREADS must be a count from 1 to 64, not \"%s\"; using the default\n", v);
    return 0;
  }
  return static_cast<unsigned>(n);
}

Runtime::Runtime(unsigned threads) : blocking_(std::make_unique<BlockingPool>()) {
  if (!threads) {
    threads = IoThreadsSetting();
  }
  const unsigned count = threads ? threads : std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) {
    // One thread runs each context: Asio may then skip its locking.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
  }
}

Runtime::~Runtime() { shutdown(); }

boost::asio::io_context& Runtime::next() {
  // With 4 contexts, turns 3, 4 and 5 pick contexts 3, 0 and 1.
  return *contexts_[turn_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void Runtime::start() {
  if (!threads_.empty() || stopped_) {
    return;
  }
  for (auto& c : contexts_) {
    // Without the guard, run() would return as soon as its context had no work.
    work_.emplace_back(c->get_executor());
    threads_.emplace_back([ctx = c.get()] { ctx->run(); });
  }
}

void Runtime::stop() {
  work_.clear();
  for (auto& c : contexts_) {
    c->stop();
  }
  for (auto& t : threads_) {
    if (t.joinable()) {
      t.join();
    }
  }
  threads_.clear();
  stopped_ = true;
  // Null once shutdown() has run; the destructor calls it again.
  if (blocking_) {
    blocking_->stop();
  }
}

void Runtime::shutdown() {
  stop();
  // Destroying a context destroys the handlers and coroutine frames still queued on it.
  contexts_.clear();
  blocking_.reset();
}

}  // namespace bn::util
