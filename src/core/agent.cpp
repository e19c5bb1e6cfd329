/*
 * Keeps an agent connection alive: a loop pings the peer on a timer, and each pong that arrives
 * pushes the connection's read deadline forward. KeepAlive installs the pong handler, spawns the
 * loop on the connection's strand and returns the channel that stops it. The loop also ends
 * itself, closing the connection, when a ping cannot be written. The periods come from settings
 * read once per process.
 */
#include "core/agent.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/log.hpp"
#include "util/task.hpp"

namespace bn::core {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

const conf::Timing& ProcessTiming() {
  static const conf::Timing t = conf::Timing::FromEnvironment();
  return t;
}

std::chrono::milliseconds KEEPALIVE_DUR() { return ProcessTiming().KEEPALIVE_DUR; }

std::chrono::milliseconds PONG_TIMEOUT() { return ProcessTiming().PONG_TIMEOUT; }

std::atomic<std::int64_t>& numOfconn() {
  static std::atomic<std::int64_t> n{0};
  return n;
}

namespace {

std::string peerType(const Agent& a) { return a.Options ? a.Options->ClientType : std::string(); }

Task<void> keepAliveLoop(AgentPtr agent, StopChannel stop) {
  asio::steady_timer timer(agent->Conn->strand());
  for (;;) {
    timer.expires_after(KEEPALIVE_DUR());
    // Index 0 means the timer ran out and a ping is due; index 1 means the stop channel answered
    // first, so a stop need not wait out the period.
    auto which = co_await (timer.async_wait(asio::use_awaitable) || stop->receive());
    if (which.index() == 1) {
      util::DbgLog("keepalive terminated for agent#", agent->Id, "type:", peerType(*agent));
      co_return;
    }
    auto r = co_await agent->Conn->WriteMessage(MessageType::Ping, std::string_view());
    if (!r) {
      util::DbgLog("error sending KeepAlive frame with agent#", agent->Id, "type:", peerType(*agent), "err:", r.error());
      agent->Conn->Close();
      co_return;
    }
    util::DbgLog("keepalive sent for agent#", agent->Id, "type:", peerType(*agent));
  }
}

}  // namespace

StopChannel KeepAlive(const AgentPtr& agent) {
  auto stop = std::make_shared<util::OneSlot<bool>>(agent->Conn->strand());
  // The agent owns the connection and the connection keeps this handler, so a shared pointer here
  // would be a cycle.
  std::weak_ptr<Agent> weak = agent;
  agent->Conn->SetPongHandler([weak](std::string_view) -> Result<> {
    if (auto a = weak.lock()) {
      util::DbgLog("receive pong. reset the ping timeout for agent#", a->Id);
      a->Conn->SetReadDeadline(std::chrono::steady_clock::now() + PONG_TIMEOUT());
      a->LastPong = Clock::now().time_since_epoch().count();
    }
    return ok();
  });
  util::spawnTask(agent->Conn->strand(), keepAliveLoop(agent, stop));
  return stop;
}

}  // namespace bn::core
