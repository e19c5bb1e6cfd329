#pragma once
// Waits that park their handler outside the I/O context (OneSlot, EventQueue) register their state
// here, so that the context's shutdown releases those handlers as it releases its own pending
// operations. Without it, a coroutine suspended on a slot it owns keeps itself alive (frame ->
// slot -> parked handler -> frame) and is never destroyed when the runtime ends.
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace bn::util {

// The state of a wait that can park a handler.
class Parkable {
 public:
  virtual ~Parkable() = default;
  // Called once, at the context's shutdown, with no I/O thread running: drops the parked handler
  // (destroying the suspended coroutine behind it) and refuses later waits.
  virtual void releaseParked() = 0;
};

class ParkedWaits : public boost::asio::execution_context::service {
 public:
  using key_type = ParkedWaits;
  static inline boost::asio::execution_context::id id;

  explicit ParkedWaits(boost::asio::execution_context& c) : service(c) {}

  // Registers a wait's state with the context behind ex; the registry holds it weakly.
  template <class Executor>
  static void track(const Executor& ex, const std::shared_ptr<Parkable>& p) {
    auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
    boost::asio::use_service<ParkedWaits>(ctx).add(p);
  }

 private:
  void add(const std::shared_ptr<Parkable>& p) {
    std::lock_guard lk(mu_);
    if (waits_.size() >= pruneAt_) {
      std::erase_if(waits_, [](const std::weak_ptr<Parkable>& w) { return w.expired(); });
      pruneAt_ = std::max<size_t>(64, waits_.size() * 2);
    }
    waits_.push_back(p);
  }

  void shutdown() override {
    std::vector<std::weak_ptr<Parkable>> waits;
    {
      std::lock_guard lk(mu_);
      waits.swap(waits_);
    }
    for (auto& w : waits) {
      // Held while it runs: the coroutine it destroys may own the last other reference.
      if (auto p = w.lock()) {
        p->releaseParked();
      }
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<Parkable>> waits_;
  size_t pruneAt_ = 64;
};

}  // namespace bn::util
