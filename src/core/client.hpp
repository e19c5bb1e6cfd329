#pragma once
// The client role: listens on local TCP ports and carries every accepted connection over a WebSocket
// of its own to the gateway, which pairs it with a bind connection of the target server.
//
// A consumer connection and its gateway connection share one thread and one coroutine: the
// gateway-to-consumer direction reads the WebSocket (and so drives its control messages), the
// control loop decides with ClientStep, and the consumer-to-gateway direction starts once paired.
#include <memory>
#include <string>

#include "core/control.hpp"
#include "core/lockers.hpp"
#include "core/peer.hpp"
#include "core/relay.hpp"
#include "core/role.hpp"

namespace bn::core {

class Client : public AgentIntr, public std::enable_shared_from_this<Client> {
 public:
  struct Request {
    TcpSocketPtr requestor;
    Clock::time_point time;
  };
  struct Session {
    TcpSocketPtr requestor;
    WSocketPtr gateway;
    std::string bindId;
    Clock::time_point time;
  };

  explicit Client(RoleContextPtr ctx);

  const conf::Config& Config() const override { return _conf; }
  void Fire() override;
  Task<Result<>> Hire() override;

 private:
  Task<void> Health(net::HttpExchange& ex);
  Task<void> listen(std::string address);
  Task<void> connection(TcpSocketPtr local);
  Task<void> xpipeTwoWay(WSocketPtr ws, TcpSocketPtr local);
  void DeleteBinding(const std::string& bindId);
  void DeleteSession(const std::string& sessionId);

  RoleContextPtr ctx_;
  const conf::ClientSettings& _conf;
  Locker<Session> _sessions;
  Locker<Request> _req_pool;
};

}  // namespace bn::core
