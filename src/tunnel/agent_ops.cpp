#include "tunnel/agent_ops.hpp"

#include "cli/oneshot.hpp"
#include "service/startup.hpp"
#include "tunnel/client.hpp"
#include "tunnel/gateway.hpp"
#include "tunnel/operation.hpp"
#include "tunnel/server.hpp"
#include "util/failure_text.hpp"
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

// A family's record on top of the shared settings, filled by init (the role's validation).
template <class Settings, class Init>
Result<std::shared_ptr<conf::Config>> fill(const conf::Config& common, Init init) {
  auto s = std::make_shared<Settings>();
  static_cast<conf::Config&>(*s) = common;
  if (auto r = init(*s); !r) {
    return r.error();
  }
  return s;
}

template <class Settings, Result<> (Settings::*Init)(const conf::ConfMap&)>
Result<std::shared_ptr<conf::Config>> parse(const conf::Config& common, const conf::ConfigSet& cs) {
  return fill<Settings>(common, [&](Settings& s) { return (s.*Init)(cs.agent()); });
}

Result<std::shared_ptr<conf::Config>> parseXGateway(const conf::Config& common, const conf::ConfigSet& cs) {
  return fill<conf::TokenSettings>(common, [&](conf::TokenSettings& s) {
    return s.InitXGatewayConfig(cs.agent(), cs.CredConf, cs.hasSubGrp ? &cs.SubGrpConf : nullptr,
                                conf::confBool(cs.agent(), "_tl"));
  });
}

Task<Result<>> startToken(RoleContext& ctx) { return conf::AutoRefresh(ctx.rt(), ctx.settings()); }
Task<Result<>> firstReport(RoleContext& ctx) { return conf::SendInitialUsage(ctx.rt(), ctx.settings(), false); }
Task<Result<>> fuseFirstReport(RoleContext& ctx) { return conf::SendInitialUsage(ctx.rt(), ctx.settings(), true); }
Task<Result<>> storePassphrase(RoleContext& ctx) { return conf::StorePassphrase(ctx.rt(), ctx.settings()); }

using conf::ClientSettings;
using conf::GatewaySettings;
using conf::ServerSettings;
using conf::TokenSettings;

const RoleKind kRoles[] = {
    {"client", &parse<ClientSettings, &ClientSettings::InitClientConfig>, &startToken, &build<Client>, false, true},
    {"server", &parse<ServerSettings, &ServerSettings::InitServerConfig>, &startToken, &build<Server>, false, true},
    {"gateway", &parse<GatewaySettings, &GatewaySettings::InitGatewayConfig>, &firstReport, &build<Gateway>, true,
     false},
    {"x:client", &parse<TokenSettings, &TokenSettings::InitXClientConfig>, &storePassphrase, nullptr, false, false},
    {"x:server", &parse<TokenSettings, &TokenSettings::InitXServerConfig>, &storePassphrase, nullptr, false, false},
    {"x:gateway", &parseXGateway, &storePassphrase, nullptr, false, false},
    {"gw:client", &parse<GatewaySettings, &GatewaySettings::InitGWClientConfig>, &fuseFirstReport, nullptr, true,
     false},
    {"gw:server", &parse<GatewaySettings, &GatewaySettings::InitGWServerConfig>, &fuseFirstReport, nullptr, true,
     false},
};

}  // namespace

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

Task<Result<>> AgentOps::Start() {
  Result<> started = ok();
  std::exception_ptr failure;
  try {
    if (kind_.prepare) {
      started = co_await kind_.prepare(*ctx_);
    }
    if (started) {
      started = co_await Agent->Hire();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    started = err(util::FailureText(failure));
  }
  if (!started) {
    ctx_->stop();
  }
  co_return started;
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

Task<bool> AgentOps::Drain(std::chrono::milliseconds limit) {
  const bool drained = co_await ctx_->tasks().drained(limit);
  if (!drained) {
    util::DbgLog("role tasks still running after the drain:", ctx_->tasks().size());
  }
  co_return drained;
}

void AgentOps::Operation() {
  killSwitch = std::make_shared<util::OneSlot<bool>>(ctx_->rt().io().get_executor());
  util::spawnTask(ctx_->rt().io().get_executor(), BackgroundOperations(ctx_, kind_, killSwitch));
}

Result<> AgentOps::FileUploadOps(const std::string&, const std::string&) { return err("incompatible agent mode"); }
Result<> AgentOps::FileDownloadOps(const std::string&, const std::string&) { return err("incompatible agent mode"); }

Result<std::unique_ptr<AgentOps>> NewAgentOps(conf::ConfigSet& cs, util::Runtime& rt) {
  const conf::ConfMap& agt = cs.agent();
  util::Init(conf::confText(agt, "_md"), conf::confBool(agt, "_dg"));
  if (auto r = conf::RunOneShot(agt); !r) {
    return r.error();
  }
  auto common = conf::SettingsStep(cs);
  if (!common) {
    return common.error();
  }
  const RoleKind* kind = FindRole(common->ClientType);
  if (!kind) {
    return err("unknown agent mode");
  }
  auto settings = kind->parse(*common, cs);
  if (!settings) {
    return settings.error();
  }
  if (!kind->build) {
    return err("unknown agent mode");
  }
  auto ctx = std::make_shared<RoleContext>(*settings, conf::Timing::FromEnvironment(), rt);
  return std::make_unique<AgentOps>(kind->build(ctx), ctx, *kind);
}

}  // namespace bn::core
