#pragma once
// The process runtime: one io_context per I/O thread, with connections spread over them, and a
// separate pool of threads for blocking work (libcurl, console dialogues, child processes, big files)
// that grows with the work, so that slow calls never hold up others.
//
// A connection lives its whole life on one io_context, so its reads, writes, timers and control
// messages need no strand and cost no wake-up of another thread.
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "util/blocking_pool.hpp"

namespace bn::util {

using IoExecutor = boost::asio::io_context::executor_type;

// The I/O thread count the environment asks for (BN_IO_THREADS, 1 to 64), or 0 when it asks for
// none. Anything else is refused with a message on standard error.
unsigned IoThreadsSetting();

class Runtime {
 public:
  // threads == 0: BN_IO_THREADS when it holds a count from 1 to 64, else one per core, at least two.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first io_context: listeners, background loops and anything not tied to a connection.
  boost::asio::io_context& io() { return *contexts_.front(); }
  // The io_context for a new connection, taken in turn.
  boost::asio::io_context& next();
  BlockingPool& blocking() { return *blocking_; }
  unsigned threads() const { return static_cast<unsigned>(contexts_.size()); }
  // Starts the I/O threads (idempotent).
  void start();
  // Stops every io_context and joins every thread; pending handlers stay until shutdown().
  void stop();
  // stop(), then destroys the pending handlers and coroutine frames while the objects they refer
  // to are still alive. Nothing runs on the runtime afterwards.
  void shutdown();

 private:
  using WorkGuard = boost::asio::executor_work_guard<IoExecutor>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<WorkGuard> work_;
  std::unique_ptr<BlockingPool> blocking_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> turn_{0};
  bool stopped_ = false;
};

}  // namespace bn::util
