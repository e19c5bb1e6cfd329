/*
 * Admits an agent's connect request and keeps an agent's connection pinged. AgentRequest checks
 * the sender's address first, then decodes the configuration header and parses it, each step
 * returning its own error. KeepAlive runs as a coroutine for one connection until its timer wait
 * or a ping fails.
 */
#include "tunnel/peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/ipfilter.hpp"
#include "util/base64.hpp"
#include "util/branding.hpp"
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
  // The reference stays valid because the coroutine's own agent pointer holds the record until it
  // returns.
  const std::string& type = agent->Options.ClientType;
  for (;;) {
    timer.expires_after(timing.KEEPALIVE_DUR);
    // as_tuple hands a cancelled wait back as an error code, so the loop can log and return
    // instead of unwinding through an exception.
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

Result<service::ConnectRequest> AgentRequest(const net::HttpExchange& ex, const settings::Config& gateway) {
  std::string xff(ex.req["x-forwarded-for"]);
  util::DbgLog(xff.empty() ? ex.remote : xff);
  net::IpFilter filter{gateway.WhiteList, gateway.BlockList};
  // Runs before the header is decoded, so a prohibited sender's configuration is never parsed.
  if (!filter.ValidateRequest(xff, ex.remote)) {
    return err(kIpProhibited);
  }
  auto raw = util::Base64Decode(ex.req[util::Branding().HEADER_CONFIG]);
  if (!raw) {
    return raw.error();
  }
  return service::ConnectRequestFromJson(*raw);
}

}  // namespace bn::tunnel
