#pragma once
// A gateway's record of one agent connection, the keep-alive of a connection, and the process-wide
// connection counter.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "conf/config.hpp"
#include "conf/connect_request.hpp"
#include "conf/timing.hpp"
#include "core/wsocket.hpp"
#include "util/oneslot.hpp"

namespace bn::core {

using Clock = std::chrono::system_clock;

struct Agent {
  std::string Id;
  WSocketPtr Conn;
  std::shared_ptr<const conf::ConnectRequest> Options;        // the peer's record from its connect request
  std::shared_ptr<util::OneSlot<std::string>> SessionIdChan;  // client connections only
  std::string SessionId;
  std::string BindId;
  Clock::time_point TimeCreated = Clock::now();
  std::atomic<std::int64_t> UsageRate{0};
  std::atomic<Clock::rep> LastPong{0};
};
using AgentPtr = std::shared_ptr<Agent>;

using StopChannel = std::shared_ptr<util::OneSlot<bool>>;

// Pings the connection every KEEPALIVE_DUR; each pong pushes its read deadline to now plus the pong
// timeout. A value on the returned channel ends the task.
StopChannel KeepAlive(const AgentPtr& agent);

// Client and bind connections accepted since start.
std::atomic<std::int64_t>& numOfconn();

// The periods of this process, read from the environment once.
const conf::Timing& ProcessTiming();

std::chrono::milliseconds KEEPALIVE_DUR();
std::chrono::milliseconds PONG_TIMEOUT();

}  // namespace bn::core
