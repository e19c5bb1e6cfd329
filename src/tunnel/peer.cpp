#include "tunnel/peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/log.hpp"

namespace bn::tunnel {
namespace asio = boost::asio;

std::atomic<std::int64_t>& numOfconn() {
  static std::atomic<std::int64_t> n{0};
  return n;
}

Task<void> KeepAlive(AgentPtr agent, settings::Timing timing) {
  agent->Conn->WatchPongs(agent->Id, timing.PONG_TIMEOUT);
  // From its first second: a peer that never answered is as gone as one that stopped.
  agent->Conn->WatchSilence(timing.PONG_TIMEOUT);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const std::string& type = agent->Options.ClientType;
  for (;;) {
    timer.expires_after(timing.KEEPALIVE_DUR);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      util::DbgLog("keepalive terminated for agent#", agent->Id, "type:", type);
      co_return;
    }
    auto r = co_await agent->Conn->WriteMessage(MessageType::Ping, std::string_view());
    if (!r) {
      util::DbgLog("error sending KeepAlive frame with agent#", agent->Id, "type:", type, "err:", r.error());
      agent->Conn->Close();
      co_return;
    }
    util::DbgLog("keepalive sent for agent#", agent->Id, "type:", type);
  }
}

}  // namespace bn::tunnel
