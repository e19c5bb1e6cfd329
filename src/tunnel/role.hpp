#pragma once
// The role interface every tunnel role implements, and the context a role runs in: its settings
// (read-only once validated) with their live state, its periods, the runtime, its own HTTP router
// and listeners, and the cancellable group of its tasks.
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <string>

#include "settings/config.hpp"
#include "settings/timing.hpp"
#include "tunnel/metrics.hpp"
#include "tunnel/wsocket.hpp"
#include "net/http_server.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"
#include "util/oneslot.hpp"
#include "util/task_group.hpp"

namespace bn::tunnel {

struct TransferRequest;

class AgentIntr {
 public:
  virtual ~AgentIntr() = default;
  virtual const settings::Config& Config() const = 0;
  // Stops the role: its listeners, its connections and its tasks end.
  virtual void Fire() = 0;
  // The first step of a drain: takes no new session (listeners or super connections close) and
  // leaves the running ones alone. Fire ends them later.
  virtual void StopAccepting() {}
  // Sessions running or being set up, which a drain waits for.
  virtual size_t Running() const { return 0; }
  // Opens the role's listeners without serving them yet. The start calls it before anything else,
  // so that a role that cannot serve ends before it talks to the service (a gateway that reported
  // usage for a port it never had would be listed as serving). A failure names the flag, the
  // address and the reason.
  virtual Result<> Listen() { return ok(); }
  // Binds the role's listeners (those Listen has not opened) and starts its tasks, on an I/O
  // thread. A failure (a port in use, an address that does not parse) is returned, and then
  // nothing of the role keeps running.
  virtual Task<Result<>> Hire() = 0;
  // Takes a file transfer (-fup, -fdw) that the role carries out once, when Hire runs, before
  // anything else it starts. Only the client roles move files.
  virtual Result<> RequestTransfer(const TransferRequest&) { return err("incompatible agent mode"); }
};

class RoleContext {
 public:
  RoleContext(std::shared_ptr<const settings::Config> settings, settings::Timing timing, util::Runtime& rt)
      : settings_(std::move(settings)),
        timing_(timing),
        rt_(rt),
        tasks_(util::TaskGroup::Create()),
        metrics_(std::make_shared<RoleMetrics>(settings_->ClientType)) {}

  const settings::Config& settings() const { return *settings_; }
  // The settings of the role's family; the mode table builds each role around its own record.
  template <class Settings>
  const Settings& settingsAs() const {
    return dynamic_cast<const Settings&>(*settings_);
  }
  settings::LiveState& live() const { return *settings_->live; }
  const settings::Timing& timing() const { return timing_; }
  util::Runtime& rt() const { return rt_; }
  util::TaskGroup& tasks() const { return *tasks_; }
  net::Router& router() { return router_; }
  RoleMetrics& metrics() const { return *metrics_; }

  // A drain began: the role takes no new session, and says so on /ready.
  void markDraining() { draining_ = true; }
  bool draining() const { return draining_.load(); }
  // Routes the observability paths beside /health: /metrics for the requests authorise lets
  // through (it answers the others), /ready (200, or 503 with the one-line reason notReady gives,
  // "draining" first) and /live. The functions are the role's, called while the role is held.
  void routeObservability(std::function<bool(net::HttpExchange&)> authorise,
                          std::function<std::optional<std::string>()> notReady);

  // The role this context serves. The context holds it weakly (the role owns the context); each
  // task and each request being served holds it strongly, so a role never ends under its tasks and
  // none of its code has to pin itself.
  void adopt(std::weak_ptr<void> owner) {
    owner_ = std::move(owner);
    adopted_ = true;
  }

  // Starts a task of the role on ex; false once the role is stopped (or gone).
  template <class Executor>
  bool spawn(Executor ex, Task<void> task, const char* fn = __builtin_FUNCTION(), const char* file = __builtin_FILE(),
             unsigned line = __builtin_LINE()) {
    return spawnIn(*tasks_, ex, std::move(task), fn, file, line);
  }
  // Starts an accept loop of the role: it ends with the role, or earlier when a drain closes the
  // listeners.
  template <class Executor>
  bool spawnListener(Executor ex, Task<void> task, const char* fn = __builtin_FUNCTION(),
                     const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    auto stop = std::make_shared<util::OneSlot<bool>>(ex);
    {
      std::lock_guard lk(listenersMu_);
      if (listenersClosed_) {
        return false;
      }
      listenerStops_.push_back(stop);
    }
    return spawnIn(*tasks_, ex, untilClosed(std::move(task), std::move(stop)), fn, file, line);
  }
  // Closes the listeners of sessions (those of health APIs of their own stay open); what they
  // accepted goes on.
  void closeListeners();

  // Routes requests for pattern to a member of the role, held for the request through the owner.
  template <class Role>
  void route(const std::string& pattern, Role* role, Task<void> (Role::*member)(net::HttpExchange&)) {
    router_.handle(pattern, [this, role, member](net::HttpExchange& ex) {
      return serveHeld(owner_.lock(), role, member, ex);
    });
  }
  // Opens a listener on address now and keeps it for serve or open; flag (the setting the address
  // came from) ends the text of a failure.
  Result<> reserve(const std::string& address, const char* flag);
  // The listener reserve opened for address (handed over once), or a new one.
  Result<boost::asio::ip::tcp::acceptor> open(const std::string& address, const char* flag);
  // Listens on address (or takes its reserved listener) and serves the role's router there as a task of the role, with the role's
  // header time-out, over TLS when tls is given (its connections then go to the I/O threads in turn,
  // since a TLS connection cannot move after its handshake); the bound port, or the listen error.
  // healthOnly: a listener of the health API alone, which stays open while the role drains.
  Result<int> serve(const std::string& address, std::shared_ptr<boost::asio::ssl::context> tls = nullptr,
                    bool healthOnly = false);
  // Cancels the role's tasks, its listeners' among them (a listener's socket closes with its task).
  // Idempotent.
  void stop() { tasks_->stop(); }

 private:
  template <class Role>
  static Task<void> serveHeld(std::shared_ptr<void> hold, Role* role, Task<void> (Role::*member)(net::HttpExchange&),
                              net::HttpExchange& ex) {
    if (hold) {
      co_await (role->*member)(ex);
    }
  }
  static Task<void> serveFn(std::shared_ptr<void> hold, bool adopted, std::function<void(net::HttpExchange&)> fn,
                           net::HttpExchange& ex);
  static Task<void> held([[maybe_unused]] std::shared_ptr<void> hold, Task<void> task) { co_await std::move(task); }
  // The accept loop, until it ends or its stop comes (which cancels it, closing its socket).
  static Task<void> untilClosed(Task<void> task, std::shared_ptr<util::OneSlot<bool>> stop);
  template <class Executor>
  bool spawnIn(util::TaskGroup& group, Executor ex, Task<void> task, const char* fn, const char* file,
               unsigned line) {
    std::shared_ptr<void> hold = owner_.lock();
    if (!adopted_) {
      return group.spawn(ex, std::move(task), fn, file, line);  // a context without a role (tests)
    }
    if (!hold) {
      return false;
    }
    return group.spawn(ex, held(std::move(hold), std::move(task)), fn, file, line);
  }

  std::shared_ptr<const settings::Config> settings_;
  settings::Timing timing_;
  util::Runtime& rt_;
  util::TaskGroupPtr tasks_;
  std::mutex listenersMu_;
  std::vector<std::shared_ptr<util::OneSlot<bool>>> listenerStops_;
  bool listenersClosed_ = false;
  net::Router router_;
  std::weak_ptr<void> owner_;
  bool adopted_ = false;
  std::multimap<std::string, boost::asio::ip::tcp::acceptor> reserved_;
  std::shared_ptr<RoleMetrics> metrics_;
  std::atomic<bool> draining_{false};
};

using RoleContextPtr = std::shared_ptr<RoleContext>;

}  // namespace bn::tunnel
