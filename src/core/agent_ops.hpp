#pragma once
// The table of tunnel roles, and the run holder that starts, stops and drains one.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "conf/confset.hpp"
#include "core/role.hpp"
#include "util/error.hpp"

namespace bn::util {
class Runtime;
template <class T>
class OneSlot;
}  // namespace bn::util

namespace bn::core {

// One row per tunnel mode: how its settings are validated and how its role is built.
struct RoleKind {
  std::string_view mode;
  Result<> (*validate)(conf::Config& settings, const conf::ConfigSet& cs, util::Runtime& rt);
  std::shared_ptr<AgentIntr> (*build)(RoleContextPtr ctx);  // nullptr: not in this build yet
  bool reportsUsage;    // the gateway roles report their usage every REPORT_DUR
  bool refreshesToken;  // client and server renew their token every Duration seconds
};

// The row of a mode, or nullptr for a mode that is not a tunnel role.
const RoleKind* FindRole(std::string_view mode);

class KillObjIntr {
 public:
  virtual ~KillObjIntr() = default;
  virtual void Stop() = 0;
  // After Stop: waits at most limit for what was stopped to end (never on an I/O thread).
  virtual void Drain(std::chrono::milliseconds) {}
};

class AgentOps : public KillObjIntr {
 public:
  AgentOps(std::shared_ptr<AgentIntr> agent, RoleContextPtr ctx, const RoleKind& kind);
  ~AgentOps() override;

  // Calls Hire of the role; a failure inside is logged, never raised.
  void Start();
  // Calls Fire of the role, then signals the background task when Operation created it.
  void Stop() override;
  void Drain(std::chrono::milliseconds limit) override;
  const conf::Config& Config() const { return Agent->Config(); }
  // Starts the background operations.
  void Operation();
  Result<> FileUploadOps(const std::string& source, const std::string& target);
  Result<> FileDownloadOps(const std::string& source, const std::string& target);

  std::shared_ptr<AgentIntr> Agent;

 private:
  RoleContextPtr ctx_;
  const RoleKind& kind_;
  std::shared_ptr<util::OneSlot<bool>> killSwitch;
};

// Runs the settings step and the role's validation and builds the role around the settings.
Result<std::unique_ptr<AgentOps>> NewAgentOps(conf::ConfigSet& cs, util::Runtime& rt);

}  // namespace bn::core
