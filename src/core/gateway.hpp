#pragma once
// The gateway role: accepts WebSockets from servers (super and bind connections) and clients,
// checks them, pairs a client with a bind connection by bind id and relays binary messages.
#include <memory>
#include <string>

#include "core/agent.hpp"
#include "core/agent_ops.hpp"
#include "core/control.hpp"
#include "core/lockers.hpp"

namespace bn::util {
class Runtime;
}  // namespace bn::util
namespace bn::net {
struct HttpExchange;
}  // namespace bn::net

namespace bn::core {

struct SessionEntry {
  AgentPtr server;  // the bind connection
  AgentPtr client;
  Clock::time_point time;
};

inline constexpr size_t MAX_SESSIONS = 50;
std::chrono::milliseconds PAIRING_TIMEOUT();

class Gateway : public AgentIntr, public std::enable_shared_from_this<Gateway> {
 public:
  Gateway(std::shared_ptr<const conf::Config> conf, util::Runtime& rt);

  std::shared_ptr<const conf::Config> Config() override { return _conf; }
  void Fire() override {}
  void Hire() override;

  // The handler of "/agent".
  Task<void> BNRequest(net::HttpExchange& ex);
  // The handler of "/health".
  Task<void> Health(net::HttpExchange& ex);

  std::string getTheLowestRatingServer(const std::string& targetId, const std::string& groupId);
  Task<void> DeleteSession(std::string sessionId, std::string bindId);
  Task<void> DeleteClientInPool(std::string bindId);

  // The listening port, once Hire has bound it (tests use port 0).
  int port() const { return port_; }

 private:
  Task<Result<>> admit(net::HttpExchange& ex, std::shared_ptr<conf::ConnectRequest>& rconf);
  void onAdmin(const AgentPtr& a);
  void onClient(const AgentPtr& a);
  Task<void> onServer(AgentPtr a);
  Result<> adminPingHandler(const AgentPtr& super, ControlMessage m);
  Result<> clientPingHandler(const AgentPtr& client, ControlMessage m);
  Task<void> superReader(AgentPtr a, std::string key, StopChannel keepAlive);
  Task<void> ClientPiping(AgentPtr client, std::string bindId);
  Task<void> ServerPiping(AgentPtr bind, AgentPtr client, std::string sessionId, std::string bindId);
  std::string gatewayKey() const { return _conf->GatewayID + ":" + _conf->ReferenceID; }

  std::shared_ptr<const conf::Config> _conf;
  Locker<SessionEntry> _session;
  Locker<AgentPtr> _adm_conn;
  Locker<AgentPtr> _client_pool;
  util::Runtime& rt_;
  int port_ = 0;
};

// The super-connection key: agent id, refId and groupId joined without separators.
std::string SuperKey(const conf::ConnectRequest& c);

}  // namespace bn::core
