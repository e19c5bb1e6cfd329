#pragma once
// What every long-running mode of the process is to start-up, the interrupt monitor and the API
// mode: something that starts, stops and drains. Start runs on an I/O thread and reports failure
// as its result; Stop is safe from any thread; Drain awaits what Stop ended, for a bounded time.
#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "util/error.hpp"

namespace bn::util {

class Mode {
 public:
  virtual ~Mode() = default;
  // Binds the listeners and starts the tasks of the mode; a failure leaves nothing running.
  virtual boost::asio::awaitable<Result<>> Start() = 0;
  // The first step after an interrupt: takes no new work and lets what runs go on until it ends or
  // the mode's grace passes. Stop follows it.
  virtual boost::asio::awaitable<void> Wind() { co_return; }
  // Ends the mode's listeners, connections and tasks. Idempotent.
  virtual void Stop() = 0;
  // After Stop: true once everything of the mode has ended, false when limit passed first.
  virtual boost::asio::awaitable<bool> Drain(std::chrono::milliseconds limit) = 0;
};

}  // namespace bn::util
