#pragma once
// A gateway's record of one agent connection, its keep-alive, and the process-wide count of client
// and bind connections.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "net/http_server.hpp"
#include "service/connect_request.hpp"
#include "settings/config.hpp"
#include "settings/timing.hpp"
#include "tunnel/wsocket.hpp"

namespace bn::tunnel {

using Clock = std::chrono::system_clock;

struct Agent {
  std::string Id;
  WSocketPtr Conn;
  service::ConnectRequest Options;  // the peer's record from its connect request
  std::string SessionId;
  std::string BindId;
  Clock::time_point TimeCreated = Clock::now();
  std::atomic<std::int64_t> UsageRate{0};  // super connections: pairings routed to it
};
using AgentPtr = std::shared_ptr<Agent>;

// The refusal of a sender outside the allow list or on the block list.
inline constexpr const char* kIpProhibited = "request ip is prohibited.";

// The connect request an agent's upgrade request carries (its configuration header), once the
// sender's address passes the gateway's allow and block lists.
Result<service::ConnectRequest> AgentRequest(const net::HttpExchange& ex, const settings::Config& gateway);

// Pings the agent's connection every KEEPALIVE_DUR until cancelled or a ping fails (the connection
// is then closed). A connection on which nothing arrived for PONG_TIMEOUT ends.
Task<void> KeepAlive(AgentPtr agent, settings::Timing timing);

// Client and bind connections accepted since start.
std::atomic<std::int64_t>& numOfconn();

}  // namespace bn::tunnel
