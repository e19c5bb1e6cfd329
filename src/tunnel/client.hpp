#pragma once
// The client role: listens on local TCP ports and carries every accepted connection over a WebSocket
// of its own to the gateway, which pairs it with a bind connection of the target server.
//
// A consumer connection and its gateway connection share one thread and one coroutine: the
// gateway-to-consumer direction reads the WebSocket (and so drives its control messages), the
// control loop decides with ClientStep, and the consumer-to-gateway direction starts once paired.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tunnel/control.hpp"
#include "tunnel/dialer.hpp"
#include "tunnel/peer.hpp"
#include "tunnel/registry.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/role.hpp"
#include "tunnel/transfer.hpp"

namespace bn::tunnel {

class Client : public AgentIntr {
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

  // dialer: the service's when none is given. A client of the token-secured family
  // (settings::TokenSettings) listens on every address of its list and serves no health API.
  explicit Client(RoleContextPtr ctx, std::unique_ptr<Dialer> dialer = nullptr);

  const settings::Config& Config() const override { return _conf; }
  void Fire() override;
  // Closes the consumer ports; connections already accepted go on.
  void StopAccepting() override { ctx_->closeListeners(); }
  // (a request stays filed until its session ends)
  size_t Running() const override { return reg_.pending.size(); }
  Result<> Listen() override;
  Task<Result<>> Hire() override;
  Result<> RequestTransfer(const TransferRequest& request) override;

 private:
  struct NoSuper {};

  Task<void> Health(net::HttpExchange& ex);
  Task<void> probeGateway();
  Task<void> listen(boost::asio::ip::tcp::acceptor acc);
  Task<void> connection(TcpSocketPtr local);
  Task<void> xpipeTwoWay(WSocketPtr ws, TcpSocketPtr local);
  // The file transfer asked for at start (its own source file).
  Task<void> transfer(TransferRequest request);
  Task<void> transferOn(WSocketPtr ws, const TransferRequest& request, SendingFile* source, ReceivingFile* target);

  RoleContextPtr ctx_;
  const settings::Config& _conf;
  const bool tokenSecured_;
  std::vector<std::pair<std::string, const char*>> addresses_;  // to listen on, with their flag
  std::unique_ptr<Dialer> dialer_;
  // sessions by session id, requests waiting for their session by bind id
  Registry<Session, Request, NoSuper> reg_;
  std::optional<TransferRequest> transfer_;
  std::mutex transferMu_;
  WSocketPtr transferWs_;  // the transfer's connection while it runs, for Fire
  std::atomic<bool> listening_{false};
  std::atomic<bool> gatewayAnswered_{false};  // the last probe of the gateway got an answer
};

// The line a client logs when its gateway connection could not be had: the gateway's refusal (its
// status and the reason it gave, when that is one of the set), or the gateway (-hst) and why it
// was not reached.
std::string DialFailure(const std::string& gateway, const std::string& error, const HandshakeRefusal& refusal);

}  // namespace bn::tunnel
