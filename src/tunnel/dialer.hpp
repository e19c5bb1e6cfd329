#pragma once
// Dialing a gateway: where the connection's token comes from and which roots are trusted. The plain
// family sends the token the service gave it (already in the connection's record) and trusts the
// roots of every outgoing dial; the token-secured family brings its own.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/connect_request.hpp"
#include "tunnel/connect.hpp"
#include "tunnel/wsocket.hpp"

namespace bn::tunnel {

class TokenSource;

class Dialer {
 public:
  virtual ~Dialer() = default;
  // The family's name of a connection kind ("admin", "server", "client").
  virtual std::string kind(std::string_view plain) const { return std::string(plain); }
  // What the family needs before the role dials; a failure stops the start.
  virtual Task<Result<>> start() { co_return ok(); }
  // record: the connection's own record (kind, bind id, op and addresses already set).
  virtual Task<Result<WSocketPtr>> dial(Executor ex, const service::ConnectRequest& record,
                                        const std::optional<GatewayInstance>& instance,
                                        HandshakeRefusal* refusal = nullptr) = 0;
};

class ServiceDialer : public Dialer {
 public:
  Task<Result<WSocketPtr>> dial(Executor ex, const service::ConnectRequest& record,
                                const std::optional<GatewayInstance>& instance, HandshakeRefusal* refusal) override {
    return DialGateway(ex, record, instance, refusal);
  }
};

// Sends the agent's own bearer token from its client credentials, and trusts the deployment root
// besides the roots of every outgoing dial.
class BearerDialer : public Dialer {
 public:
  explicit BearerDialer(std::shared_ptr<TokenSource> tokens) : tokens_(std::move(tokens)) {}
  std::string kind(std::string_view plain) const override { return "x:" + std::string(plain); }
  Task<Result<>> start() override;
  Task<Result<WSocketPtr>> dial(Executor ex, const service::ConnectRequest& record,
                                const std::optional<GatewayInstance>& instance, HandshakeRefusal* refusal) override;

 private:
  std::shared_ptr<TokenSource> tokens_;
};

}  // namespace bn::tunnel
