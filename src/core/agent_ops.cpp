/*
 * Turns a loaded configuration into a runnable tunnel role and drives its life. NewAgentOps
 * completes the settings, finds the row for the mode in a static table, validates through that row
 * and builds the role around a shared context. The resulting AgentOps starts the role with Start,
 * adds the background task with Operation, and signals both to end with Stop; Drain then waits for
 * remaining tasks. Start and Stop log failures instead of passing them to the caller.
 */
#include "core/agent_ops.hpp"

#include "core/client.hpp"
#include "core/gateway.hpp"
#include "core/operation.hpp"
#include "core/server.hpp"
#include "util/log.hpp"
#include "util/oneslot.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace bn::core {

namespace {

template <class Role>
std::shared_ptr<AgentIntr> build(RoleContextPtr ctx) {
  auto role = std::make_shared<Role>(ctx);
  ctx->adopt(role);
  return role;
}

// Each row gives the mode, its validator, its builder, then reportsUsage and refreshesToken. A row
// with a null builder still has its settings validated, after which NewAgentOps refuses the mode.
const RoleKind kRoles[] = {
    {"client", [](conf::Config& c, const conf::ConfigSet& cs, util::Runtime& rt) { return c.InitClientConfig(cs.agent(), rt); },
     &build<Client>, false, true},
    {"server", [](conf::Config& c, const conf::ConfigSet& cs, util::Runtime& rt) { return c.InitServerConfig(cs.agent(), rt); },
     &build<Server>, false, true},
    {"gateway", [](conf::Config& c, const conf::ConfigSet& cs, util::Runtime& rt) { return c.InitGatewayConfig(cs.agent(), rt); },
     &build<Gateway>, true, false},
    {"x:client", [](conf::Config& c, const conf::ConfigSet& cs, util::Runtime&) { return c.InitXClientConfig(cs.agent()); },
     nullptr, false, false},
    {"x:server", [](conf::Config& c, const conf::ConfigSet& cs, util::Runtime&) { return c.InitXServerConfig(cs.agent()); },
     nullptr, false, false},
    {"x:gateway",
     [](conf::Config& c, const conf::ConfigSet& cs, util::Runtime&) {
       return c.InitXGatewayConfig(cs.agent(), cs.CredConf, cs.hasSubGrp ? &cs.SubGrpConf : nullptr,
                                   conf::confBool(cs.agent(), "_tl"));
     },
     nullptr, false, false},
    {"gw:client", [](conf::Config& c, const conf::ConfigSet& cs, util::Runtime& rt) { return c.InitGWClientConfig(cs.agent(), rt); },
     nullptr, true, false},
    {"gw:server", [](conf::Config& c, const conf::ConfigSet& cs, util::Runtime& rt) { return c.InitGWServerConfig(cs.agent(), rt); },
     nullptr, true, false},
};

}  // namespace

// The pointer leads into a static table, so it stays valid for the life of the process; AgentOps
// relies on this by keeping a reference to the row.
const RoleKind* FindRole(std::string_view mode) {
  for (const RoleKind& k : kRoles) {
    if (k.mode == mode) {
      return &k;
    }
  }
  return nullptr;
}

AgentOps::AgentOps(std::shared_ptr<AgentIntr> agent, RoleContextPtr ctx, const RoleKind& kind)
    : Agent(std::move(agent)), ctx_(std::move(ctx)), kind_(kind) {}
AgentOps::~AgentOps() = default;

void AgentOps::Start() {
  try {
    if (auto r = util::waitFor(ctx_->rt().io().get_executor(), Agent->Hire()); !r) {
      // logged as the failure a role used to raise
      util::PanicRecovery(std::make_exception_ptr(Failure(r.error())));
    }
  } catch (...) {
    util::PanicRecovery(std::current_exception());
  }
}

void AgentOps::Stop() {
  try {
    Agent->Fire();
    // Null until Operation has run, so a role that was only started is just fired.
    if (killSwitch) {
      killSwitch->trySend(true);
    }
  } catch (...) {
    util::PanicRecovery(std::current_exception());
  }
}

void AgentOps::Drain(std::chrono::milliseconds limit) {
  if (!ctx_->tasks().drain(limit)) {
    util::DbgLog("role tasks still running after the drain:", ctx_->tasks().size());
  }
}

void AgentOps::Operation() {
  // Created before the spawn because the task receives this same channel, through which Stop later
  // signals it.
  killSwitch = std::make_shared<util::OneSlot<bool>>(ctx_->rt().io().get_executor());
  util::spawnTask(ctx_->rt().io().get_executor(), BackgroundOperations(ctx_, kind_, killSwitch));
}

Result<> AgentOps::FileUploadOps(const std::string&, const std::string&) { return err("incompatible agent mode"); }
Result<> AgentOps::FileDownloadOps(const std::string&, const std::string&) { return err("incompatible agent mode"); }

Result<std::unique_ptr<AgentOps>> NewAgentOps(conf::ConfigSet& cs, util::Runtime& rt) {
  const conf::ConfMap& agt = cs.agent();
  util::Init(conf::confText(agt, "_md"), conf::confBool(agt, "_dg"));
  auto settings = conf::SettingsStep(cs);
  if (!settings) {
    return settings.error();
  }
  const RoleKind* kind = FindRole((*settings)->ClientType);
  if (!kind) {
    return err("unknown agent mode");
  }
  // Validation comes before the builder check: an x:client with bad settings gets the validator's
  // error, one with good settings gets "unknown agent mode".
  if (auto v = kind->validate(**settings, cs, rt); !v) {
    return v.error();
  }
  if (!kind->build) {
    return err("unknown agent mode");
  }
  auto ctx = std::make_shared<RoleContext>(*settings, conf::Timing::FromEnvironment(), rt);
  return std::make_unique<AgentOps>(kind->build(ctx), ctx, *kind);
}

}  // namespace bn::core
