#pragma once
// The role interface every tunnel role implements, and the context a role runs in: its settings
// (read-only once validated) with their live state, its periods, the runtime, its own HTTP router
// and listeners, and the cancellable group of its tasks.
#include <memory>
#include <string>

#include "conf/config.hpp"
#include "conf/timing.hpp"
#include "core/wsocket.hpp"
#include "net/http_server.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"
#include "util/task_group.hpp"

namespace bn::core {

class AgentIntr {
 public:
  virtual ~AgentIntr() = default;
  virtual const conf::Config& Config() const = 0;
  // Stops the role: its listeners, its connections and its tasks end.
  virtual void Fire() = 0;
  // Starts the role's listeners and tasks, on an I/O thread, and returns; a failure (a port in use)
  // leaves nothing of the role running.
  virtual Task<Result<>> Hire() = 0;
};

class RoleContext {
 public:
  RoleContext(std::shared_ptr<const conf::Config> settings, conf::Timing timing, util::Runtime& rt)
      : settings_(std::move(settings)), timing_(timing), rt_(rt), tasks_(util::TaskGroup::Create()) {}

  const conf::Config& settings() const { return *settings_; }
  // The settings of the role's family; the mode table builds each role around its own record.
  template <class Settings>
  const Settings& settingsAs() const {
    return dynamic_cast<const Settings&>(*settings_);
  }
  conf::LiveState& live() const { return *settings_->live; }
  const conf::Timing& timing() const { return timing_; }
  util::Runtime& rt() const { return rt_; }
  util::TaskGroup& tasks() const { return *tasks_; }
  net::Router& router() { return router_; }

  // Starts a task of the role on ex; false once the role is stopped.
  template <class Executor, class Awaitable>
  bool spawn(Executor ex, Awaitable&& task, const char* fn = __builtin_FUNCTION()) {
    return tasks_->spawn(ex, std::forward<Awaitable>(task), fn);
  }

  // Routes requests for pattern to a member of the role. The route holds the role weakly (the role
  // owns this context and so its router, and a strong hold would keep both alive for ever); a
  // request being served holds it strongly.
  template <class Role>
  void route(const std::string& pattern, const std::shared_ptr<Role>& role, Task<void> (Role::*member)(net::HttpExchange&)) {
    router_.handle(pattern, [weak = std::weak_ptr<Role>(role), member](net::HttpExchange& ex) {
      return serveHeld(weak.lock(), member, ex);
    });
  }
  // Listens on address and serves the role's router there as a task of the role, with the role's
  // header time-out; the bound port, or the listen error.
  Result<int> serve(const std::string& address);
  // Cancels the role's tasks, its listeners' among them (a listener's socket closes with its task).
  // Idempotent.
  void stop() { tasks_->stop(); }

 private:
  template <class Role>
  static Task<void> serveHeld(std::shared_ptr<Role> role, Task<void> (Role::*member)(net::HttpExchange&),
                              net::HttpExchange& ex) {
    if (role) {
      co_await ((*role).*member)(ex);
    }
  }

  std::shared_ptr<const conf::Config> settings_;
  conf::Timing timing_;
  util::Runtime& rt_;
  util::TaskGroupPtr tasks_;
  net::Router router_;
};

using RoleContextPtr = std::shared_ptr<RoleContext>;

}  // namespace bn::core
