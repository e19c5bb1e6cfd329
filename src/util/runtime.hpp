#pragma once
// The process runtime: one io_context run by a pool of threads for all I/O, and a separate
// thread pool for blocking work (libcurl, console dialogues, child processes, big files).
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace bn::util {

// The I/O thread count the environment asks for (BN_IO_THREADS, 1 to 64), or 0 when it asks for
// none. Anything else is refused with a message on standard error.
unsigned IoThreadsSetting();

class Runtime {
 public:
  // threads == 0: BN_IO_THREADS when it holds a count from 1 to 64, else one per core, at least two.
  explicit Runtime(unsigned threads = 0, unsigned blockingThreads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& blocking() { return blocking_; }
  // Starts the I/O threads (idempotent).
  void start();
  // Stops the io_context and joins every thread.
  void stop();

 private:
  boost::asio::io_context io_;
  boost::asio::thread_pool blocking_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  unsigned count_;
};

}  // namespace bn::util
