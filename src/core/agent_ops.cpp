#include "core/agent_ops.hpp"

#include "util/log.hpp"
#include "util/oneslot.hpp"
#include "util/runtime.hpp"

namespace bn::core {

AgentOps::AgentOps(std::shared_ptr<AgentIntr> agent, util::Runtime& rt) : Agent(std::move(agent)), rt_(rt) {}
AgentOps::~AgentOps() = default;

void AgentOps::Start() {
  try {
    Agent->Hire();
  } catch (...) {
    util::PanicRecovery(std::current_exception());
  }
}

void AgentOps::Stop() {
  try {
    Agent->Fire();
    if (killSwitch) {
      killSwitch->trySend(true);
    }
  } catch (...) {
    util::PanicRecovery(std::current_exception());
  }
}

std::shared_ptr<conf::Config> AgentOps::Config() { return Agent->Config(); }

void AgentOps::Operation() { killSwitch = std::make_shared<util::OneSlot<bool>>(rt_.io().get_executor()); }

Result<> AgentOps::FileUploadOps(const std::string&, const std::string&) { return err("incompatible agent mode"); }
Result<> AgentOps::FileDownloadOps(const std::string&, const std::string&) { return err("incompatible agent mode"); }

Result<std::unique_ptr<AgentOps>> NewAgentOps(util::ConfigSet& cs, util::Runtime& rt) {
  const util::ConfMap& agt = cs.agent();
  util::Init(util::confText(agt, "_md"), util::confBool(agt, "_dg"));
  auto settings = conf::SettingsStep(cs);
  if (!settings) {
    return settings.error();
  }
  (void)rt;
  return err("unknown agent mode");
}

}  // namespace bn::core
