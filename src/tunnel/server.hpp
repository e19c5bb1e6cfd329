#pragma once
// The server role: keeps a super connection to every gateway instance the service lists, opens a bind
// connection per bind request and relays it to a TCP connection to the resource.
//
// A super connection's reader decides on each control message as it arrives. Each bind request
// starts one coroutine that owns the bind from first to last: it dials the bind connection, waits
// for its session (b5, handed over through its registry entry) or the pending time, dials the
// resource, sends b7 and relays both ways.
#include <atomic>
#include <memory>
#include <string>

#include "tunnel/control.hpp"
#include "tunnel/dialer.hpp"
#include "tunnel/discovery.hpp"
#include "util/lockers.hpp"
#include "tunnel/peer.hpp"
#include "tunnel/registry.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/role.hpp"
#include "tunnel/steps.hpp"
#include "schema/service.hpp"
#include "util/oneslot.hpp"

namespace bn::tunnel {

class Server : public AgentIntr {
 public:
  struct Session {
    TcpSocketPtr server;  // the resource connection; none for a file transfer
    WSocketPtr client;    // the bind connection
    Clock::time_point time;
  };
  // What b5 gives a pending bind.
  struct Claim {
    std::string sessionId;
    std::string resourceAddress;
  };
  // The file a transfer's bind moves, named by d4 or d5.
  struct FileName {
    std::string name;
    bool upload = true;
  };
  // A bind from its request until its session starts.
  struct Pending {
    enum State { Waiting, Claimed, Expired };
    Pending(std::string client, std::string key, std::string operation, Executor ex)
        : id(std::move(client)), gwKey(std::move(key)), op(std::move(operation)), ready(ex), named(ex) {}
    std::string id;  // the client agent id
    std::string gwKey;
    std::string op;  // b0, or c0 and c1 for a file transfer
    std::atomic<bool> opened{false};  // the bind connection is up (time is then set)
    Clock::time_point time;
    std::atomic<int> state{Waiting};  // b5 and the expiry race for it
    util::OneSlot<Claim> ready;
    util::OneSlot<FileName> named;  // a transfer's file, after its claim
  };
  struct Super {
    WSocketPtr conn;
    Clock::time_point time;
  };

  // discovery and dialer: the service's when none are given. A server of the token-secured family
  // (settings::TokenSettings) dials only the resources its list names and serves no health API.
  explicit Server(RoleContextPtr ctx, std::unique_ptr<Discovery> discovery = nullptr,
                  std::unique_ptr<Dialer> dialer = nullptr);

  const settings::Config& Config() const override { return _conf; }
  void Fire() override;
  void StopAccepting() override;
  size_t Running() const override;
  Result<> Listen() override;
  Task<Result<>> Hire() override;

 private:
  std::string healthAddress() const;
  Task<void> Health(net::HttpExchange& ex);
  Task<void> exchangeLoop();
  Task<void> admChannelReq(Executor ex, std::string key, schema::GatewayInfo info);
  Task<void> superLoop(WSocketPtr super);
  Task<void> bindSession(Executor ex, Table<Pending>::Handle entry, WSocketPtr super);
  // The server end of a file transfer, once c6 has claimed its bind.
  Task<void> fileSession(Executor ex, Table<Pending>::Handle entry, WSocketPtr bind, WSocketPtr super,
                         std::string sessionId);
  void markInactive(const std::string& key);

  RoleContextPtr ctx_;
  const settings::Config& _conf;
  const bool tokenSecured_;
  const ServerSide side_;
  std::unique_ptr<Discovery> discovery_;
  std::unique_ptr<Dialer> dialer_;
  // sessions by session id, pending binds by bind id, super connections by gateway key
  Registry<Session, Pending, Super> reg_;
  // gateway keys whose super connection is being dialled
  Table<bool> dialing_;
  // what the gateway list exchange learnt
  util::Locker<schema::GatewayInfo> _gateway_list;
  util::Locker<int> _err_list;
  std::atomic<bool> draining_{false};
};

}  // namespace bn::tunnel
