#pragma once
// Discovery: which gateway instances a server keeps super connections to. The plain family
// exchanges its list with the connectivity service; the token-secured family has one fixed gateway.
#include <optional>

#include "settings/config.hpp"
#include "tunnel/wsocket.hpp"
#include "schema/service.hpp"
#include "util/runtime.hpp"

namespace bn::tunnel {

class RoleMetrics;

class Discovery {
 public:
  virtual ~Discovery() = default;
  // known: the instances in use. The instances to use from now on; nullopt when no list came.
  virtual Task<std::optional<schema::GatewayList>> exchange(const schema::GatewayList& known) = 0;
  // A fixed list is kept up: a lost super connection is dialled again at the next exchange, and a
  // refused one keeps its entry. A list from the service drops what it no longer lists instead.
  virtual bool fixed() const { return false; }
};

// Reports the known instances to the connectivity service and takes its list.
class ServiceDiscovery : public Discovery {
 public:
  // metrics: where the calls' durations go (none: not timed).
  ServiceDiscovery(util::Runtime& rt, const settings::Config& server, RoleMetrics* metrics = nullptr)
      : rt_(rt), conf_(server), metrics_(metrics) {}
  Task<std::optional<schema::GatewayList>> exchange(const schema::GatewayList& known) override;

 private:
  util::Runtime& rt_;
  const settings::Config& conf_;
  RoleMetrics* metrics_;
  bool unreachable_ = false;  // the last exchange got no answer
};

// The one gateway of the token-secured family, named after the agent's client id (the gateway's
// own id) and the reference "x0".
class FixedDiscovery : public Discovery {
 public:
  explicit FixedDiscovery(const settings::TokenSettings& server);
  Task<std::optional<schema::GatewayList>> exchange(const schema::GatewayList& known) override;
  bool fixed() const override { return true; }

 private:
  std::string key_;
  schema::GatewayInfo info_;
};

}  // namespace bn::tunnel
