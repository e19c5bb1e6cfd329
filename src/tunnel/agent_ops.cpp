/*
 * Turns a mode name into a running tunnel role and controls its life. A static table ties each
 * mode to a settings parser, a preparation step and a builder; NewAgentOps walks that row,
 * wrapping the parsed settings in a RoleContext which the role and its AgentOps then share. After
 * that the caller drives the holder: Start listens, prepares and hires, Operation spawns the
 * background work, Wind waits for sessions to end, Stop fires the role and Drain waits for its
 * tasks. Failures travel as Result values, and exceptions thrown during Start are turned into one.
 */
#include "tunnel/agent_ops.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/oneshot.hpp"
#include "service/startup.hpp"
#include "settings/needs.hpp"
#include "tunnel/bearer.hpp"
#include "tunnel/client.hpp"
#include "tunnel/fuse_client.hpp"
#include "tunnel/fuse_server.hpp"
#include "tunnel/gateway.hpp"
#include "tunnel/operation.hpp"
#include "tunnel/server.hpp"
#include "tunnel/transfer.hpp"
#include "util/helpers.hpp"
#include "util/failure_text.hpp"
#include "util/log.hpp"
#include "util/oneslot.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace bn::tunnel {

namespace {

// The role takes the context in its constructor, so the context can be handed the role only once
// it exists. That is why adopt is a separate second step here and in the builders below.
template <class Role>
std::shared_ptr<AgentIntr> build(RoleContextPtr ctx) {
  auto role = std::make_shared<Role>(ctx);
  ctx->adopt(role);
  return role;
}

// The token-secured family: the plain roles with bearer tokens of the agent's own client
// credentials, one source per role so that its connections share one renewal.
std::shared_ptr<TokenSource> ownTokens(const RoleContext& ctx) {
  // Holds only for rows whose parser produces TokenSettings, as the x: rows do.
  const auto& s = ctx.settingsAs<settings::TokenSettings>();
  return std::make_shared<TokenSource>(ctx.rt(), s.ClientId, s.ClientSecret, s.OAuthURL);
}

// BearerAdmission keeps the settings by reference, so the record in the context must outlive the
// gateway built here.
std::shared_ptr<AgentIntr> buildXGateway(RoleContextPtr ctx) {
  auto admission = std::make_unique<BearerAdmission>(ctx->rt(), ctx->settingsAs<settings::TokenSettings>(), ownTokens(*ctx));
  auto role = std::make_shared<Gateway>(ctx, std::move(admission));
  ctx->adopt(role);
  return role;
}

std::shared_ptr<AgentIntr> buildXServer(RoleContextPtr ctx) {
  auto role = std::make_shared<Server>(ctx, std::make_unique<FixedDiscovery>(ctx->settingsAs<settings::TokenSettings>()),
                                       std::make_unique<BearerDialer>(ownTokens(*ctx)));
  ctx->adopt(role);
  return role;
}

std::shared_ptr<AgentIntr> buildXClient(RoleContextPtr ctx) {
  auto role = std::make_shared<Client>(ctx, std::make_unique<BearerDialer>(ownTokens(*ctx)));
  ctx->adopt(role);
  return role;
}

// A family's record on top of the shared settings, filled by init (the role's validation).
template <class Settings, class Init>
Result<std::shared_ptr<settings::Config>> fill(const settings::Config& common, Init init) {
  auto s = std::make_shared<Settings>();
  // Assigns only the shared base part; the fields that Settings adds keep their defaults until
  // init fills them.
  static_cast<settings::Config&>(*s) = common;
  if (auto r = init(*s); !r) {
    return r.error();
  }
  return s;
}

// Init is a template argument rather than a captured value, so each instantiation is an ordinary
// function whose address fits the table's parse pointer.
template <class Settings, Result<> (Settings::*Init)(const settings::ConfMap&)>
Result<std::shared_ptr<settings::Config>> parse(const settings::Config& common, const settings::ConfigSet& cs) {
  return fill<Settings>(common, [&](Settings& s) { return (s.*Init)(cs.agent()); });
}

// Has its own parser because this init needs more than the agent map: the credentials, a flag, and
// the subscription groups, passed as null when the set has none.
Result<std::shared_ptr<settings::Config>> parseXGateway(const settings::Config& common, const settings::ConfigSet& cs) {
  return fill<settings::TokenSettings>(common, [&](settings::TokenSettings& s) {
    return s.InitXGatewayConfig(cs.agent(), cs.CredConf, cs.hasSubGrp ? &cs.SubGrpConf : nullptr,
                                settings::confBool(cs.agent(), "_tl"));
  });
}

// These wrappers give differing service calls the one signature that prepare expects. They await
// nothing themselves; the returned task is awaited in Start.
Task<Result<>> startToken(RoleContext& ctx) { return service::AutoRefresh(ctx.rt(), ctx.settings()); }
Task<Result<>> firstReport(RoleContext& ctx) { return service::SendInitialUsage(ctx.rt(), ctx.settings(), false); }
Task<Result<>> fuseFirstReport(RoleContext& ctx) { return service::SendInitialUsage(ctx.rt(), ctx.settings(), true); }
Task<Result<>> storePassphrase(RoleContext& ctx) { return service::StorePassphrase(ctx.rt(), ctx.settings()); }

using settings::ClientSettings;
using settings::GatewaySettings;
using settings::ServerSettings;
using settings::TokenSettings;

// Columns follow RoleKind: mode, parse, prepare, build, reportsUsage, refreshesToken. For example,
// "gateway" sends a first usage report and keeps reporting, while "x:gateway" stores the
// passphrase and has both flags off. Modes must be unique, since the lookup stops at the first
// match.
const RoleKind kRoles[] = {
    {"client", &parse<ClientSettings, &ClientSettings::InitClientConfig>, &startToken, &build<Client>, false, true},
    {"server", &parse<ServerSettings, &ServerSettings::InitServerConfig>, &startToken, &build<Server>, false, true},
    {"gateway", &parse<GatewaySettings, &GatewaySettings::InitGatewayConfig>, &firstReport, &build<Gateway>, true,
     false},
    {"x:client", &parse<TokenSettings, &TokenSettings::InitXClientConfig>, &storePassphrase, &buildXClient, false,
     false},
    {"x:server", &parse<TokenSettings, &TokenSettings::InitXServerConfig>, &storePassphrase, &buildXServer, false,
     false},
    {"x:gateway", &parseXGateway, &storePassphrase, &buildXGateway, false, false},
    {"gw:client", &parse<GatewaySettings, &GatewaySettings::InitGWClientConfig>, &fuseFirstReport,
     &build<FuseClientGateway>, true, false},
    {"gw:server", &parse<GatewaySettings, &GatewaySettings::InitGWServerConfig>, &fuseFirstReport, &build<FuseServer>,
     true, false},
};

}  // namespace

bool Runs(std::string_view mode) {
  const RoleKind* k = FindRole(mode);
  return k && k->build;
}

// Matches the whole mode exactly, case included. The pointer stays valid for the life of the
// process because the table is static, which lets AgentOps hold its row by reference.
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
    // Listen comes first, so a role that cannot listen fails before prepare makes any service
    // call. Each later step runs only if the one before succeeded.
    started = Agent->Listen();
    if (started && kind_.prepare) {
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
  // Errors and exceptions both arrive here as a failed result, so either way the context is
  // stopped before the caller sees it.
  if (!started) {
    ctx_->stop();
  }
  co_return started;
}

// Draining is marked before the role stops accepting. Sessions are then polled until none runs or
// the deadline passes; this function closes none itself, so it may return with some still running.
Task<void> AgentOps::Wind() {
  ctx_->markDraining();
  Agent->StopAccepting();
  const auto grace = ctx_->timing().DRAIN_GRACE;
  const auto until = std::chrono::steady_clock::now() + grace;
  if (size_t n = Agent->Running(); n > 0) {
    util::InfoLog("waiting for " + std::to_string(n) + " running sessions to end, at most " +
                  std::to_string(grace.count()) + " ms");
  }
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  while (Agent->Running() > 0 && std::chrono::steady_clock::now() < until) {
    // Sleeps 50 ms or whatever is left of the grace, if shorter: with a grace of 120 ms the waits
    // are about 50, 50 and 20 ms, so the deadline is not overrun by a full tick.
    tick.expires_after(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50),
                                                                      until - std::chrono::steady_clock::now()));
    co_await tick.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  if (size_t n = Agent->Running(); n > 0) {
    util::InfoLog("closing " + std::to_string(n) + " sessions still running after the grace");
  }
}

// Marks draining itself, so it also works without a preceding Wind. Exceptions end here instead of
// reaching the caller, and killSwitch is null unless Operation ran.
void AgentOps::Stop() {
  ctx_->markDraining();
  try {
    Agent->Fire();
    if (killSwitch) {
      killSwitch->trySend(true);
    }
  } catch (...) {
    util::PanicRecovery(std::current_exception());
  }
}

// False means the limit passed with tasks left; they are only counted in the log, not cancelled
// here.
Task<bool> AgentOps::Drain(std::chrono::milliseconds limit) {
  const bool drained = co_await ctx_->tasks().drained(limit);
  if (!drained) {
    util::DbgLog("role tasks still running after the drain:", ctx_->tasks().size());
  }
  co_return drained;
}

void AgentOps::Operation() {
  // The slot must exist before the task is spawned, as both sides share it. A second call would
  // replace it, and Stop would then signal only the newer task.
  killSwitch = std::make_shared<util::OneSlot<bool>>(ctx_->rt().io().get_executor());
  util::spawnTask(ctx_->rt().io().get_executor(), BackgroundOperations(ctx_, kind_, killSwitch));
}

// The request goes to the role, which carries it out once when it is hired; the settings stay as
// they were validated.
Result<> AgentOps::FileUploadOps(const std::string& source, const std::string& target) {
  return Agent->RequestTransfer(TransferRequest{true, util::TrimSpace(source), util::TrimSpace(target)});
}
Result<> AgentOps::FileDownloadOps(const std::string& source, const std::string& target) {
  return Agent->RequestTransfer(TransferRequest{false, util::TrimSpace(source), util::TrimSpace(target)});
}

// The order decides which failure is reported: one-shot work, shared settings, unknown mode, role
// settings, then a missing builder. Nothing is listening yet when this returns; that waits for
// Start.
Result<std::unique_ptr<AgentOps>> NewAgentOps(settings::ConfigSet& cs, util::Runtime& rt) {
  // (the log is set up by whoever runs the process: start-up for a role, the api mode for its own
  // operations, whose lines keep its tag)
  const settings::ConfMap& agt = cs.agent();
  if (auto r = cli::RunOneShot(agt); !r) {
    return r.error();
  }
  auto common = settings::SettingsStep(cs);
  if (!common) {
    return common.error();
  }
  const RoleKind* kind = FindRole(common->ClientType);
  if (!kind) {
    return err(kUnknownMode);
  }
  auto settings = kind->parse(*common, cs);
  if (!settings) {
    // The error is copied so that a hint about the mode's missing settings can be added to it.
    Error e = settings.error();
    e.hint = settings::MissingFor(common->ClientType, agt);
    return e;
  }
  if (!kind->build) {
    return err(kUnknownMode);
  }
  auto ctx = std::make_shared<RoleContext>(*settings, settings::Timing::FromEnvironment(), rt);
  return std::make_unique<AgentOps>(kind->build(ctx), ctx, *kind);
}

}  // namespace bn::tunnel
