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
  if (*end != '\0' || n < 1 || n > 64) {
    std::fprintf(stderr, "BN_IO_THREADS must be a count from 1 to 64, not \"%s\"; using the default\n", v);
    return 0;
  }
  return static_cast<unsigned>(n);
}

Runtime::Runtime(unsigned threads, unsigned blockingThreads) : io_(), blocking_(blockingThreads) {
  if (!threads) {
    threads = IoThreadsSetting();
  }
  count_ = threads ? threads : std::max(2u, std::thread::hardware_concurrency());
}

Runtime::~Runtime() { stop(); }

void Runtime::start() {
  if (!threads_.empty()) {
    return;
  }
  work_ = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(io_.get_executor());
  for (unsigned i = 0; i < count_; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) {
      t.join();
    }
  }
  threads_.clear();
  blocking_.stop();
  blocking_.join();
}

}  // namespace bn::util
