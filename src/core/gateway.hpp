#pragma once
// The gateway role: accepts WebSockets from servers (super and bind connections) and clients,
// checks them, pairs a client with a bind connection by bind id and relays binary messages.
//
// Each connection is served by one coroutine on its own thread: a super connection by its reader
// and control loop, a client connection by its relay direction and control loop, a bind connection
// by its relay direction. A bind connection moves to its client's thread when it is accepted, so a
// pair relays without waking another thread.
#include <memory>
#include <string>

#include "core/control.hpp"
#include "core/lockers.hpp"
#include "core/peer.hpp"
#include "core/role.hpp"
#include "core/steps.hpp"

namespace bn::core {

struct SessionEntry {
  AgentPtr server;  // the bind connection
  AgentPtr client;
  Clock::time_point time;
};

inline constexpr size_t MAX_SESSIONS = 50;

class Gateway : public AgentIntr, public std::enable_shared_from_this<Gateway> {
 public:
  explicit Gateway(RoleContextPtr ctx);

  const conf::Config& Config() const override { return _conf; }
  void Fire() override;
  Task<Result<>> Hire() override;

  // The listening port, once Hire has bound it (tests use port 0).
  int port() const { return port_; }

 private:
  // The handler of "/agent" and of "/health".
  Task<void> BNRequest(net::HttpExchange& ex);
  Task<void> Health(net::HttpExchange& ex);
  Task<Result<>> admit(net::HttpExchange& ex, conf::ConnectRequest& rconf);
  Task<void> onServer(AgentPtr a);
  Task<void> superLoop(AgentPtr a, std::string key);
  Task<void> ClientPiping(AgentPtr client, std::string bindId);
  Task<void> ServerPiping(AgentPtr bind, AgentPtr client, std::string sessionId, std::string bindId);
  Task<void> apply(const Actions& actions, Agent& on);
  std::string getTheLowestRatingServer(const std::string& targetId, const std::string& groupId);
  void DeleteSession(const std::string& sessionId, const std::string& bindId);
  void DeleteClientInPool(const std::string& bindId);
  std::string gatewayKey() const { return _conf.GatewayID + ":" + _conf.ReferenceID; }

  RoleContextPtr ctx_;
  const conf::GatewaySettings& _conf;
  Locker<SessionEntry> _session;
  Locker<AgentPtr> _adm_conn;
  Locker<AgentPtr> _client_pool;
  int port_ = 0;
};

// The super-connection key: agent id, refId and groupId joined without separators.
std::string SuperKey(const conf::ConnectRequest& c);

}  // namespace bn::core
