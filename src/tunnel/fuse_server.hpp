#pragma once
// gw:server: a gateway that is the server side itself. It accepts the connections of client roles
// as a gateway does; for a TCP client it dials its own resource, for a file transfer it opens the
// file itself. There are no super connections and no bind connections.
//
// Each client connection is one coroutine from its first byte to its last: it reads the client
// (whose control messages FuseServerStep decides), opens what the client asked for, and relays.
#include <atomic>
#include <memory>
#include <string>

#include "tunnel/admission.hpp"
#include "tunnel/peer.hpp"
#include "tunnel/registry.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/role.hpp"

namespace bn::tunnel {

class FuseServer : public AgentIntr {
 public:
  explicit FuseServer(RoleContextPtr ctx);

  const settings::Config& Config() const override { return _conf; }
  void Fire() override;
  Result<> Listen() override;
  Task<Result<>> Hire() override;

 private:
  struct Session {
    AgentPtr client;
    Clock::time_point time;
  };
  struct Pooled {
    explicit Pooled(AgentPtr c) : client(std::move(c)) {}
    AgentPtr client;
    std::atomic<bool> paired{false};  // its session exists
  };
  struct NoSuper {};

  Task<void> BNRequest(net::HttpExchange& ex);
  Task<void> Health(net::HttpExchange& ex);
  Task<Result<>> admit(net::HttpExchange& ex, service::ConnectRequest& rconf);
  Task<void> clientSession(AgentPtr client, Table<Pooled>::Handle pooled);
  std::string gatewayKey() const { return _conf.GatewayID + ":" + _conf.ReferenceID; }

  RoleContextPtr ctx_;
  const settings::Config& _conf;
  const settings::GatewaySettings& s_;
  ServiceAdmission admission_;
  Result<std::string> listen_;
  // sessions by session id, client connections by bind id
  Registry<Session, Pooled, NoSuper> reg_;
};

// Where gw:server listens for -gpt: the port on every interface. A port alone (":7990", "7990") is
// taken; an address with a host is refused, naming the form taken.
Result<std::string> FuseModeListen(const std::string& gpt);

}  // namespace bn::tunnel
