#pragma once
// The server role: keeps a super connection to every gateway instance the service lists, opens a bind
// connection per bind request and relays it to a TCP connection to the resource.
//
// One loop per super connection takes, in order, its control messages and the results of the dials
// it started (bind connections, resource connections) and their expiry, and decides with ServerStep.
#include <memory>
#include <string>

#include "core/control.hpp"
#include "core/lockers.hpp"
#include "core/peer.hpp"
#include "core/relay.hpp"
#include "core/role.hpp"
#include "core/steps.hpp"
#include "schema/service.hpp"

namespace bn::core {

class Server : public AgentIntr, public std::enable_shared_from_this<Server> {
 public:
  struct Session {
    TcpSocketPtr server;  // the resource connection
    WSocketPtr client;    // the bind connection
    Clock::time_point time;
  };
  struct Pending {
    std::string id;  // the client agent id
    std::string gwKey;
    Clock::time_point time;
  };
  struct Super {
    WSocketPtr conn;
    Clock::time_point time;
  };

  explicit Server(RoleContextPtr ctx);

  const conf::Config& Config() const override { return _conf; }
  void Fire() override;
  Task<Result<>> Hire() override;

 private:
  // What a super connection's loop waits for.
  struct Event {
    Event(ControlMessage m) : message(std::move(m)) {}  // NOLINT: control messages convert
    Event(BindEvent k, std::string b, std::string d = {}) : kind(k), bindId(std::move(b)), detail(std::move(d)) {}
    std::optional<ControlMessage> message;
    BindEvent kind = BindEvent::Opened;
    std::string bindId;
    std::string detail;
    WSocketPtr bind;        // Opened
    TcpSocketPtr resource;  // ResourceOpened
  };
  using EventQueuePtr = std::shared_ptr<util::EventQueue<Event>>;

  Task<void> Health(net::HttpExchange& ex);
  Task<void> exchangeLoop();
  Task<void> admChannelReq(Executor ex, std::string key, schema::GatewayInfo info);
  Task<void> superLoop(WSocketPtr super);
  Task<void> addServerInst(EventQueuePtr queue, Executor ex, std::string bindId, std::string gwKey);
  Task<void> addResourceInst(EventQueuePtr queue, Executor ex, std::string bindId, std::string address,
                             std::string clientId);
  Task<void> expire(EventQueuePtr queue, Executor ex, std::string bindId);
  Task<void> xpipeTwoWay(WSocketPtr bind, TcpSocketPtr resource, std::string sessionId, std::string bindId);
  void DeleteSession(const std::string& sessionId);
  void markInactive(const std::string& key);

  RoleContextPtr ctx_;
  Locker<Session> _session;
  const conf::ServerSettings& _conf;
  Locker<Pending> _poolLocker;
  Locker<Super> _super_list;
  Locker<Clock::time_point> _super_time;  // when each super connection was last established
  Locker<schema::GatewayInfo> _gateway_list;
  Locker<int> _err_list;
};

}  // namespace bn::core
