#pragma once
// Dialing a gateway: where the connection's token comes from and which roots are trusted. The plain
// family sends the token the service gave it (already in the connection's record) and trusts the
// roots of every outgoing dial; the token-secured family brings its own.
#include <optional>

#include "service/connect_request.hpp"
#include "tunnel/connect.hpp"
#include "tunnel/wsocket.hpp"

namespace bn::tunnel {

class Dialer {
 public:
  virtual ~Dialer() = default;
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

}  // namespace bn::tunnel
