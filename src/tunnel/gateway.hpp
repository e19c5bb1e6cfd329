#pragma once
// The gateway role: accepts WebSockets from servers (super and bind connections) and clients,
// checks them, pairs a client with a bind connection by bind id and relays binary messages.
//
// Each connection is served by one coroutine on its own thread: a super connection by its reader
// and control loop; a client connection by its session, which owns both legs from its first byte to
// its last: it sends b1, runs its control loop, waits (for the pairing time) for its bind
// connection, handed over through its pool entry, and runs both relay directions. A bind
// connection moves to its client's thread when it is accepted, so a pair relays on one thread.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/admission.hpp"
#include "tunnel/control.hpp"
#include "tunnel/peer.hpp"
#include "tunnel/refusal.hpp"
#include "tunnel/registry.hpp"
#include "tunnel/role.hpp"
#include "tunnel/steps.hpp"
#include "util/oneslot.hpp"

namespace bn::tunnel {

struct SessionEntry {
  AgentPtr server;  // the bind connection
  AgentPtr client;
  Clock::time_point time;
};

// A client connection waiting in the pool; its bind connection is handed over through the slot.
struct PoolEntry {
  PoolEntry(AgentPtr c, Executor ex) : client(std::move(c)), bind(ex), established(ex) {}
  AgentPtr client;
  util::OneSlot<AgentPtr> bind;
  // A file session's c4 is on its way to the client (it comes through the super connection, the
  // file's bytes through the bind connection: these must not overtake it).
  util::OneSlot<bool> established;
};

// The session slots of a gateway. A client connection admitted under the limit holds one until
// its session ends or its pairing fails, so the bind connection that completes its session is never
// refused for want of one.
class SessionSlots {
 public:
  class Slot {
   public:
    explicit Slot(std::shared_ptr<std::atomic<size_t>> used) : used_(std::move(used)) {}
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) noexcept = default;
    ~Slot() {
      if (used_) {
        used_->fetch_sub(1);
      }
    }

   private:
    std::shared_ptr<std::atomic<size_t>> used_;
  };
  explicit SessionSlots(size_t max) : max_(max) {}
  // One slot, or nullopt when all are taken.
  std::optional<Slot> take() {
    size_t n = used_->load();
    while (n < max_) {
      if (used_->compare_exchange_weak(n, n + 1)) {
        return Slot(used_);
      }
    }
    return std::nullopt;
  }
  size_t used() const { return used_->load(); }
  size_t max() const { return max_; }

 private:
  size_t max_;
  std::shared_ptr<std::atomic<size_t>> used_ = std::make_shared<std::atomic<size_t>>(0);
};

class Gateway : public AgentIntr {
 public:
  // admission: the service checks when none is given. A gateway of the token-secured family
  // (settings::TokenSettings, bearer admission) serves TLS when its settings ask, and no health API.
  explicit Gateway(RoleContextPtr ctx, std::unique_ptr<Admission> admission = nullptr);

  const settings::Config& Config() const override { return _conf; }
  void Fire() override;
  void StopAccepting() override;
  size_t Running() const override { return reg_.sessions.size(); }
  Result<> Listen() override;
  Task<Result<>> Hire() override;

  // The listening port, once Hire has bound it (tests use port 0).
  int port() const { return port_; }

 private:
  using Pool = Table<PoolEntry>;

  // The handler of "/agent" and of "/health".
  Task<void> BNRequest(net::HttpExchange& ex);
  Task<void> Health(net::HttpExchange& ex);
  // A refusal's text for the log; reason: what the refused agent is told, when the set names it.
  // slot: the session slot a client connection takes.
  // cause: the refusal's reason among the metrics' set.
  Task<Result<>> admit(net::HttpExchange& ex, service::ConnectRequest& rconf, Refusal& reason,
                       std::string_view& cause, std::optional<SessionSlots::Slot>& slot);
  // Readiness: listening, not draining, and the service answered lately (a call, or the probe that
  // asks it when no call did).
  std::optional<std::string> notReady() const;
  Task<void> probeService();
  void serviceAnswered() { answeredAt_ = std::chrono::steady_clock::now().time_since_epoch().count(); }
  // How long ago the service last answered; none when it never did.
  std::optional<std::chrono::steady_clock::duration> sinceServiceAnswered() const;
  // A super connection filed under key that has not answered the last ping: its server, dialling
  // again, replaces it rather than being refused for it.
  bool stale(const std::string& key) const;
  Task<void> onBind(AgentPtr a);
  Task<void> superLoop(AgentPtr a, Table<Agent>::Handle entry);
  Task<void> clientSession(AgentPtr client, Pool::Handle pooled, SessionSlots::Slot slot);
  void apply(const GatewayActions& actions, Agent& on);
  std::string getTheLowestRatingServer(const std::string& targetId, const std::string& groupId);
  std::string gatewayKey() const { return _conf.GatewayID + ":" + _conf.ReferenceID; }
  // The connection kind without the family's prefix; "" for a kind of another family.
  std::string kindOf(const std::string& clientType) const;
  Result<std::shared_ptr<boost::asio::ssl::context>> tlsContext() const;

  RoleContextPtr ctx_;
  const settings::Config& _conf;
  // the token-secured family's settings; nullptr for the plain family
  const settings::TokenSettings* token_;
  std::unique_ptr<Admission> admission_;
  std::string listen_;
  // sessions by session id, pooled clients by bind id, super connections by SuperKey
  Registry<SessionEntry, PoolEntry, Agent> reg_;
  SessionSlots slots_;
  std::atomic<int> port_ = 0;
  // when the service last answered (steady clock ticks); 0: never
  std::atomic<std::chrono::steady_clock::rep> answeredAt_{0};
};

// The super-connection key: agent id, refId and groupId joined without separators.
std::string SuperKey(const service::ConnectRequest& c);

}  // namespace bn::tunnel
