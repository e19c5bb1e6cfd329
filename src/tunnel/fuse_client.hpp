#pragma once
// gw:client: a gateway whose client side is local. Servers keep super connections to it and open
// bind connections as to any gateway; it listens on local TCP addresses itself and pairs each
// accepted connection with a bind connection of its target server.
//
// Each local connection is one coroutine from its first byte to its last: it asks the server for a
// bind connection (b4), waits for it (handed over through its pool entry) for the pending time,
// announces the session (b5, with the address the connection was accepted on), waits for the
// server's b7 and relays both ways.
#include <memory>
#include <string>
#include <vector>

#include "tunnel/admission.hpp"
#include "tunnel/peer.hpp"
#include "tunnel/registry.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/role.hpp"
#include "util/oneslot.hpp"

namespace bn::tunnel {

class FuseClientGateway : public AgentIntr {
 public:
  explicit FuseClientGateway(RoleContextPtr ctx);

  const settings::Config& Config() const override { return _conf; }
  void Fire() override;
  Result<> Listen() override;
  Task<Result<>> Hire() override;

 private:
  // A local connection waiting for its bind connection.
  struct Local {
    Local(TcpSocketPtr s, std::string address, Executor ex) : conn(std::move(s)), resourceAddress(std::move(address)), bind(ex) {}
    TcpSocketPtr conn;
    std::string resourceAddress;
    util::OneSlot<AgentPtr> bind;
    Clock::time_point time = Clock::now();
  };
  struct Session {
    Session(AgentPtr b, TcpSocketPtr l, Executor ex) : server(std::move(b)), local(std::move(l)), acked(ex) {}
    AgentPtr server;  // the bind connection
    TcpSocketPtr local;
    Clock::time_point time = Clock::now();
    util::OneSlot<bool> acked;  // b7 came
  };

  Task<void> BNRequest(net::HttpExchange& ex);
  Task<void> Health(net::HttpExchange& ex);
  Task<Result<>> admit(net::HttpExchange& ex, service::ConnectRequest& rconf);
  Task<void> superLoop(AgentPtr a, Table<Agent>::Handle entry);
  Task<void> onBind(AgentPtr a);
  Task<void> listen(boost::asio::ip::tcp::acceptor acc);
  Task<void> ServerReq(TcpSocketPtr local);
  std::string getTheLowestRatingServer() const;
  std::string gatewayKey() const { return _conf.GatewayID + ":" + _conf.ReferenceID; }

  RoleContextPtr ctx_;
  const settings::Config& _conf;
  const settings::GatewaySettings& s_;
  ServiceAdmission admission_;
  std::vector<std::string> locals_;  // the local addresses to listen on
  // sessions by session id, local connections by bind id, super connections by SuperKey
  Registry<Session, Local, Agent> reg_;
};

}  // namespace bn::tunnel
