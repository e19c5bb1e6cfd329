#include "core/agent_ops.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "core/client.hpp"
#include "core/gateway.hpp"
#include "core/operation.hpp"
#include "core/server.hpp"
#include "util/log.hpp"
#include "util/task.hpp"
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

std::shared_ptr<const conf::Config> AgentOps::Config() { return Agent->Config(); }

void AgentOps::Operation() {
  killSwitch = std::make_shared<util::OneSlot<bool>>(rt_.io().get_executor());
  util::spawnTask(rt_.io().get_executor(), BackgroundOperations(Agent, killSwitch, rt_));
}

Result<> AgentOps::FileUploadOps(const std::string&, const std::string&) { return err("incompatible agent mode"); }
Result<> AgentOps::FileDownloadOps(const std::string&, const std::string&) { return err("incompatible agent mode"); }

namespace {

enum class Role { Client, Server, Gateway, XClient, XServer, XGateway, GWClient, GWServer };

std::optional<Role> roleOf(std::string_view mode) {
  static const std::pair<std::string_view, Role> kRoles[] = {
      {"client", Role::Client},      {"server", Role::Server},     {"gateway", Role::Gateway},
      {"x:client", Role::XClient},   {"x:server", Role::XServer},  {"x:gateway", Role::XGateway},
      {"gw:client", Role::GWClient}, {"gw:server", Role::GWServer}};
  for (const auto& [name, role] : kRoles) {
    if (name == mode) {
      return role;
    }
  }
  return std::nullopt;
}

Result<> validate(Role role, conf::Config& c, const conf::ConfigSet& cs, util::Runtime& rt) {
  const conf::ConfMap& agt = cs.agent();
  switch (role) {
    case Role::Client:
      return c.InitClientConfig(agt, rt);
    case Role::Server:
      return c.InitServerConfig(agt, rt);
    case Role::Gateway:
      return c.InitGatewayConfig(agt, rt);
    case Role::XClient:
      return c.InitXClientConfig(agt);
    case Role::XServer:
      return c.InitXServerConfig(agt);
    case Role::XGateway:
      return c.InitXGatewayConfig(agt, cs.CredConf, cs.hasSubGrp ? &cs.SubGrpConf : nullptr,
                                  conf::confBool(agt, "_tl"));
    case Role::GWClient:
      return c.InitGWClientConfig(agt, rt);
    case Role::GWServer:
      return c.InitGWServerConfig(agt, rt);
  }
  return err("unknown agent mode");
}

// The role object around validated settings; nullptr while a role is not built yet.
std::shared_ptr<AgentIntr> buildRole(Role role, std::shared_ptr<const conf::Config> settings, util::Runtime& rt) {
  switch (role) {
    case Role::Client:
      return std::make_shared<Client>(std::move(settings), rt);
    case Role::Server:
      return std::make_shared<Server>(std::move(settings), rt);
    case Role::Gateway:
      return std::make_shared<Gateway>(std::move(settings), rt);
    case Role::XClient:
    case Role::XServer:
    case Role::XGateway:
    case Role::GWClient:
    case Role::GWServer:
      return nullptr;
  }
  return nullptr;
}

}  // namespace

Result<std::unique_ptr<AgentOps>> NewAgentOps(conf::ConfigSet& cs, util::Runtime& rt) {
  const conf::ConfMap& agt = cs.agent();
  util::Init(conf::confText(agt, "_md"), conf::confBool(agt, "_dg"));
  auto settings = conf::SettingsStep(cs);
  if (!settings) {
    return settings.error();
  }
  std::optional<Role> role = roleOf((*settings)->ClientType);
  if (!role) {
    return err("unknown agent mode");
  }
  if (auto v = validate(*role, **settings, cs, rt); !v) {
    return v.error();
  }
  std::shared_ptr<AgentIntr> agent = buildRole(*role, *settings, rt);
  if (!agent) {
    return err("unknown agent mode");
  }
  return std::make_unique<AgentOps>(std::move(agent), rt);
}

}  // namespace bn::core
