#pragma once
// The daemon's gateway-list service on gRPC (gateway.proto, service main.Gateway).
#include <memory>
#include <string>

#include "util/error.hpp"

namespace bn::watcher {

inline constexpr const char* kGrpcAddress = ":57993";

class GatewayService {
 public:
  virtual ~GatewayService() = default;
  virtual void Stop() = 0;
};

// Listens on address (":57993" is every interface), without TLS, and serves until stopped.
Result<std::unique_ptr<GatewayService>> DeployGRPC(const std::string& address);

}  // namespace bn::watcher
