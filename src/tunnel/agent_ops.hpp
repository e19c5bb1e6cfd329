#pragma once
// The table of tunnel roles, and the run holder that starts, stops and drains one.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "settings/confset.hpp"
#include "util/mode.hpp"
#include "tunnel/role.hpp"
#include "util/error.hpp"

namespace bn::util {
class Runtime;
template <class T>
class OneSlot;
}  // namespace bn::util

namespace bn::tunnel {

// One row per tunnel mode: how its settings are parsed, what its start asks of the services before
// the role is hired, and how the role is built.
struct RoleKind {
  std::string_view mode;
  // The pure parse: the role family's settings from those every role shares and the set.
  Result<std::shared_ptr<settings::Config>> (*parse)(const settings::Config& common, const settings::ConfigSet& cs);
  // The service calls and writes of the start, before Hire (the start-up token, the first report).
  Task<Result<>> (*prepare)(RoleContext& ctx);
  std::shared_ptr<AgentIntr> (*build)(RoleContextPtr ctx);  // nullptr: not in this build yet
  bool reportsUsage;    // the gateway roles report their usage every REPORT_DUR
  bool refreshesToken;  // client and server renew their token every Duration seconds
};

// The row of a mode, or nullptr for a mode that is not a tunnel role.
const RoleKind* FindRole(std::string_view mode);
// Whether this build runs the tunnel role of mode.
bool Runs(std::string_view mode);

// The failure of a mode no row runs.
inline constexpr const char* kUnknownMode = "unknown agent mode";

class AgentOps : public util::Mode {
 public:
  AgentOps(std::shared_ptr<AgentIntr> agent, RoleContextPtr ctx, const RoleKind& kind);
  ~AgentOps() override;

  // The service calls of the role's start, then Hire of the role; a failure of either is the
  // result, and nothing of the role runs on.
  Task<Result<>> Start() override;
  // The role takes no new session; those running end, or the grace (DRAIN_GRACE) passes.
  Task<void> Wind();
  // Calls Fire of the role, then signals the background task when Operation created it.
  void Stop() override;
  Task<bool> Drain(std::chrono::milliseconds limit) override;
  const settings::Config& Config() const { return Agent->Config(); }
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

// Runs the settings step, parses the role's settings and builds the role around them. Makes no
// service call: a mode without a role in this build is refused here, before any.
Result<std::unique_ptr<AgentOps>> NewAgentOps(settings::ConfigSet& cs, util::Runtime& rt);

}  // namespace bn::tunnel
