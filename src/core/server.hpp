#pragma once
// The server role: keeps a super connection to every gateway instance the service lists, opens a bind
// connection per bind request and relays it to a TCP connection to the resource.
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include "core/agent.hpp"
#include "core/agent_ops.hpp"
#include "core/control.hpp"
#include "core/lockers.hpp"
#include "schema/service.hpp"

namespace bn::util {
class Runtime;
}  // namespace bn::util
namespace bn::net {
struct HttpExchange;
}  // namespace bn::net

namespace bn::core {

std::chrono::milliseconds GATEWAY_LIST_VALIDATE();
// How long a bind connection may wait for its session, and a session for its bind connection.
std::chrono::milliseconds PENDING_TIMEOUT();

class Server : public AgentIntr, public std::enable_shared_from_this<Server> {
 public:
  struct Session {
    std::shared_ptr<boost::asio::ip::tcp::socket> server;  // the resource connection
    WSocketPtr client;                                     // the bind connection
    Clock::time_point time;
  };
  struct Pending {
    std::string id;  // the client agent id
    WSocketPtr client;
    std::string bindId;
    std::string gwKey;
    Clock::time_point time;
    std::shared_ptr<util::OneSlot<bool>> claimed;  // told when a session takes the connection
  };
  struct Super {
    WSocketPtr conn;
    Clock::time_point time;
  };

  Server(std::shared_ptr<const conf::Config> conf, util::Runtime& rt);

  std::shared_ptr<const conf::Config> Config() override { return _conf; }
  void Fire() override;
  void Hire() override;

  Task<void> Health(net::HttpExchange& ex);

 private:
  Task<void> exchangeLoop();
  Task<void> admChannelReq(std::string key, schema::GatewayInfo info);
  Result<> adminPingHandler(WSocketPtr super, ControlMessage m);
  Task<void> dispatch(WSocketPtr super, ControlMessage m);
  Task<void> addServerInst(ControlMessage m, std::string op);
  Task<std::optional<Pending>> xfetchPendingCSocketInPool(std::string clientId, std::string bindId);
  Task<std::shared_ptr<boost::asio::ip::tcp::socket>> addResourceInst(const ControlMessage& m, Strand strand);
  Task<void> xpipeTwoWay(WSocketPtr bind, std::shared_ptr<boost::asio::ip::tcp::socket> resource, std::string sessionId,
                         std::string bindId);
  void DeleteSession(const std::string& sessionId);
  void markInactive(const std::string& key);

  Locker<Session> _session;
  std::shared_ptr<const conf::Config> _conf;
  Locker<Pending> _poolLocker;
  Locker<std::shared_ptr<util::OneSlot<bool>>> _pendingWake;  // bind id -> the wait for its pending entry
  Locker<Super> _super_list;
  Locker<Clock::time_point> _super_time;  // when each super connection was last established
  Locker<schema::GatewayInfo> _gateway_list;
  Locker<int> _err_list;
  util::Runtime& rt_;
};

}  // namespace bn::core
