#pragma once
// The client role: listens on local TCP ports and carries every accepted connection over a WebSocket
// of its own to the gateway, which pairs it with a bind connection of the target server.
#include <boost/asio/ip/tcp.hpp>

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

class Client : public AgentIntr, public std::enable_shared_from_this<Client> {
 public:
  using Socket = std::shared_ptr<boost::asio::ip::tcp::socket>;
  struct Request {
    Socket requestor;
    Clock::time_point time;
  };
  struct Session {
    Socket requestor;
    WSocketPtr gateway;
    std::string bindId;
    Clock::time_point time;
  };

  Client(std::shared_ptr<const conf::Config> conf, util::Runtime& rt);

  std::shared_ptr<const conf::Config> Config() override { return _conf; }
  void Fire() override {}
  void Hire() override;

  Task<void> Health(net::HttpExchange& ex);

 private:
  Task<void> listen(std::string address);
  Task<void> connection(Socket local);
  Task<void> xpipeTwoWay(WSocketPtr ws, Socket local, std::shared_ptr<util::OneSlot<std::string>> bindIds,
                         std::shared_ptr<util::OneSlot<std::string>> sessionIds);
  void DeleteBinding(const std::string& bindId);
  void DeleteSession(const std::string& sessionId);

  std::shared_ptr<const conf::Config> _conf;
  Locker<Session> _sessions;
  Locker<Request> _req_pool;
  util::Runtime& rt_;
};

}  // namespace bn::core
