#pragma once
// The agent side of a connect request: the headers ("bn-config", "Authorization", the instance
// header) and the dial through the chosen proxy.
#include <map>
#include <optional>
#include <string>

#include "service/connect_request.hpp"
#include "tunnel/wsocket.hpp"

namespace bn::tunnel {

// The instance a super or bind connection is meant for: its gateway key and reference.
struct GatewayInstance {
  std::string key;
  std::string referenceId;
};

// copy: the connection's own record (kind, bind id, op and addresses already set).
std::map<std::string, std::string> ConnectHeaders(const service::ConnectRequest& copy,
                                                  const std::optional<GatewayInstance>& instance);
// What a family adds to a dial: its own authorization, and trust in the deployment root.
struct DialCredential {
  std::string authorization;  // in place of the record's token
  bool trustDeploymentRoot = false;
};

// Dials the gateway URL of the record with those headers, through the proxy chosen for it, and
// applies the compression level.
Task<Result<WSocketPtr>> DialGateway(Executor ex, const service::ConnectRequest& copy,
                                     const std::optional<GatewayInstance>& instance,
                                     HandshakeRefusal* refusal = nullptr, const DialCredential* credential = nullptr);

}  // namespace bn::tunnel
