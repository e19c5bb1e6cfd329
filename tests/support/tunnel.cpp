#include "support/tunnel.hpp"

#include <signal.h>

#include <stdexcept>

#include "util/base64.hpp"

namespace bn::test {

std::string binPath(const std::string& name) { return std::string(BN_BIN_DIR) + "/" + name; }

std::string basicCredential(const std::string& user, const std::string& pass) {
  return util::Base64Encode(user + ":" + pass);
}

RoleProc::RoleProc(std::string name, std::vector<std::string> args, ProcOptions options, std::string ready, int port,
                   int healthPort)
    : name_(std::move(name)),
      args_(std::move(args)), options_(std::move(options)), ready_(std::move(ready)), port_(port),
      healthPort_(healthPort) {
  launch();
}

void RoleProc::launch() {
  child_ = std::make_unique<Child>(args_, options_);
  if (!ready_.empty() && !child_->waitForOutput(ready_)) {
    throw std::runtime_error(name_ + " did not start: " + child_->out() + child_->err());
  }
}

void RoleProc::restart() {
  child_->stop(SIGKILL);
  launch();
}

nlohmann::json RoleProc::health() const {
  HttpAnswer a = httpGet("http://127.0.0.1:" + std::to_string(healthPort_) + "/health");
  return a.status == 200 ? nlohmann::json::parse(a.body, nullptr, false) : nlohmann::json();
}

std::string TunnelRig::leftovers(const RoleProc& role) {
  nlohmann::json h = role.health();
  if (h.is_null()) {
    return "no health report\n";
  }
  std::string out;
  for (const char* pool : {"Sessions", "ClientPool", "RequestPool", "ServerPool"}) {
    if (h.contains(pool) && !h[pool].empty()) {
      out += std::string(pool) + ": " + h[pool].dump() + "\n";
    }
  }
  return out;
}

TunnelRig::TunnelRig(std::map<std::string, std::string> env, double silence) : env_(std::move(env)) {
  service = std::make_unique<StandIn>("serviceCert: service.pem\nserviceKey: service.key\n"
                                      "silence: " + std::to_string(silence) + "\n"
                                      "record: true\n"
                                      "tokens:\n"
                                      "  - {token: " + basicCredential(kGatewayUser, kGatewayPass) +
                                          ", status: \"192001\", code: \"200\", devId: gw}\n"
                                          "  - {token: agent-token, status: \"192001\", code: \"200\", devId: agent}\n"
                                          "agents:\n"
                                          "  - {id: c1, groups: [g1]}\n"
                                          "  - {id: c2, groups: [g1]}\n"
                                          "  - {id: c3, groups: [g1]}\n"
                                          "  - {id: s1, groups: [g1]}\n"
                                          "  - {id: s2, groups: [g1]}\n",
                                      false, serviceIdentity(keys), keys.env());
  startResource();
}

void TunnelRig::startResource() {
  if (resource) {
    resource->stop(SIGKILL);
  }
  resource = std::make_unique<Child>(
      std::vector<std::string>{binPath("netprobe"), "serve", "127.0.0.1:" + std::to_string(resourcePort)});
  if (!resource->waitForOutput("netprobe listening on ")) {
    throw std::runtime_error("the resource did not start: " + resource->err());
  }
  const std::string out = resource->out();
  resourcePort = std::stoi(out.substr(out.find(" on ") + 4));
}

void TunnelRig::extend(ProcOptions& o) const {
  for (const auto& [name, value] : env_) {
    o.env[name] = value;
  }
}

RoleProc& TunnelRig::startGateway(const std::string& instance) {
  const int port = freePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  homes_.push_back(std::make_unique<TempDir>());
  ProcOptions o = agentEnv(*homes_.back(), keys);
  extend(o);
  o.env["BN_INSTANCE_INDEX"] = instance;
  roles_.push_back(std::make_unique<RoleProc>(
      "gateway " + instance,
      std::vector<std::string>{BN_AGENT_BIN, "-mod", "gateway", "-zon", "z1", "-sst", service->url(), "-hst",
                               "ws://" + address + "/agent", "-gpt", address, "-tkn",
                               basicCredential(kGatewayUser, kGatewayPass)},
      o, "gateway is listening", port, port));
  return *roles_.back();
}

RoleProc& TunnelRig::startServer(const RoleProc& gateway, const std::string& id, const std::string& instance,
                                 int resourceAt) {
  const int health = freePort();
  homes_.push_back(std::make_unique<TempDir>());
  ProcOptions o = agentEnv(*homes_.back(), keys);
  extend(o);
  o.env["BN_INSTANCE_INDEX"] = instance;
  roles_.push_back(std::make_unique<RoleProc>(
      "server " + id + " " + instance,
      std::vector<std::string>{BN_AGENT_BIN, "-mod", "server", "-hst", gatewayUrl(gateway), "-grp", "g1", "-aid", id,
                               "-zon", "z1", "-rht", "127.0.0.1", "-rpt",
                               std::to_string(resourceAt ? resourceAt : resourcePort), "-sst", service->url(), "-tkn",
                               "agent-token", "-hca", std::to_string(health)},
      o, "", 0, health));
  return *roles_.back();
}

RoleProc& TunnelRig::startClient(const RoleProc& gateway, const std::string& id, const std::string& target,
                                 const std::vector<std::string>& extra) {
  const int port = freePort(), health = freePort();
  homes_.push_back(std::make_unique<TempDir>());
  ProcOptions o = agentEnv(*homes_.back(), keys);
  extend(o);
  std::vector<std::string> args{BN_AGENT_BIN, "-mod", "client", "-hst", gatewayUrl(gateway), "-grp", "g1", "-aid", id,
                                "-tid", target, "-lpt", "127.0.0.1:" + std::to_string(port), "-tkn", "agent-token",
                                "-hca", "127.0.0.1:" + std::to_string(health)};
  args.insert(args.end(), extra.begin(), extra.end());
  roles_.push_back(
      std::make_unique<RoleProc>("client " + id, std::move(args), o, "client is listening on port#", port, health));
  return *roles_.back();
}

bool TunnelRig::awaitSuperConns(const RoleProc& gateway, size_t n, std::chrono::milliseconds timeout) {
  return eventually(
      [&] {
        auto h = gateway.health();
        return h.contains("SuperConns") && h["SuperConns"].size() == n;
      },
      timeout);
}

RunResult TunnelRig::probe(std::vector<std::string> args, std::chrono::milliseconds timeout) const {
  args.insert(args.begin(), binPath("netprobe"));
  return run(args, {}, timeout);
}

bool TunnelRig::roundTrip(const RoleProc& client, std::chrono::milliseconds bound) const {
  return probe({"setup", client.address(), "1"}, bound).status == 0;
}

bool TunnelRig::refused(const RoleProc& client) const {
  // netprobe fails with 1 when its connection ends; killed at the time-out, it has 128 + 9
  return probe({"setup", client.address(), "1"}, std::chrono::seconds(20)).status == 1;
}

}  // namespace bn::test
