#include "util/runtime.hpp"

namespace bn::util {

Runtime::Runtime(unsigned threads, unsigned blockingThreads)
    : io_(), blocking_(blockingThreads), count_(threads ? threads : std::max(2u, std::thread::hardware_concurrency())) {}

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
