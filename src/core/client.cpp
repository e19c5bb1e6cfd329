/*
 * Accepts local TCP connections and carries each one to the gateway over its own WebSocket. Hire
 * opens the optional health endpoint and spawns one listener per port; a listener spawns one
 * connection task per accepted socket, on a strand of its own. That task dials the gateway and
 * installs a ping handler, which passes the bind id and later the session id to xpipeTwoWay
 * through one-slot channels. Bytes from the consumer flow only after both ids have come, while the
 * gateway side is read from the start. The end of either direction brings down the other.
 */
#include "core/client.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/connect.hpp"
#include "core/health.hpp"
#include "core/relay.hpp"
#include "schema/health.hpp"
#include "util/helpers.hpp"
#include "net/accept.hpp"
#include "net/http_server.hpp"
#include "util/log.hpp"
#include "util/netinfo.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace bn::core {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using util::DbgLog;
using util::ErrLog;
using util::InfoLog;

Client::Client(std::shared_ptr<const conf::Config> conf, util::Runtime& rt) : _conf(std::move(conf)), rt_(rt) {}

void Client::Hire() {
  if (!_conf->IsValidSettings()) {
    throw Failure("agent config was unsuccessful.");
  }
  auto self = shared_from_this();
  if (!_conf->HealthPort.empty()) {
    net::DefaultRouter().handle("/health", [self](net::HttpExchange& ex) { return self->Health(ex); });
    InfoLog("health api will be available on the local port#", _conf->HealthPort);
    if (auto acc = net::Listen(rt_.io().get_executor(), _conf->HealthPort)) {
      util::spawnTask(rt_.io().get_executor(), net::Serve(std::move(*acc), net::DefaultRouter()));
    } else {
      ErrLog(acc.error());
    }
  }
  std::vector<std::string> addresses;
  if (!_conf->ResourcePorts.empty()) {
    addresses = util::Split(_conf->ResourcePorts, ',');
  }
  // LocalPort goes in last and unconditionally: with ResourcePorts "8081, 8082" and LocalPort
  // "8080" the listeners are 8081, 8082 and 8080. The trim below takes off the blank after the
  // comma, and an empty entry makes its listener return at once.
  addresses.push_back(_conf->LocalPort);
  DbgLog(addresses);
  for (const auto& a : addresses) {
    util::spawnTask(rt_.io().get_executor(), listen(util::TrimSpace(a)));
  }
}

Task<void> Client::listen(std::string address) {
  auto self = shared_from_this();
  if (address.empty()) {
    co_return;
  }
  auto acc = net::Listen(rt_.io().get_executor(), address);
  if (!acc) {
    throw Failure(acc.error());
  }
  InfoLog("[VLAN] client is listening on port#", address);
  net::AcceptBackoff backoff;
  for (;;) {
    // A fresh strand per accepted socket keeps the handlers of one connection in sequence while
    // separate connections can run in parallel.
    Strand strand = asio::make_strand(rt_.io());
    auto accepted = co_await net::Accept(*acc, strand, backoff);
    if (!accepted) {
      throw Failure(accepted.error().message());
    }
    auto sock = std::make_shared<tcp::socket>(std::move(*accepted));
    boost::system::error_code ignored;
    sock->set_option(tcp::no_delay(true), ignored);
    DbgLog(EndpointText(sock->local_endpoint(ignored)));
    util::spawnTask(strand, connection(sock));
  }
}

Task<void> Client::connection(Socket local) {
  auto self = shared_from_this();
  boost::system::error_code ec;
  conf::ConnectRequest copy = conf::ConnectRecord(*_conf, *_conf->live, _conf->ClientType);
  copy.ResourceAddress = EndpointText(local->local_endpoint(ec));
  copy.ResourceNetwork = "tcp";
  copy.OperationType = TCP_REQUEST;
  copy.Ip = util::GetCurrentIPAddrs();
  // Precondition: the socket was accepted on a Strand, as listen does, since target yields null
  // for any other executor type. The WebSocket is dialled on the socket's own strand, so the two
  // relay directions take turns and need no lock between them.
  Strand strand = *local->get_executor().target<Strand>();
  // xaddClientInst: the gateway connection and the results its ping handler fills.
  auto bindIds = std::make_shared<util::OneSlot<std::string>>(strand);
  auto sessionIds = std::make_shared<util::OneSlot<std::string>>(strand);
  const std::optional<GatewayInstance> noInstance;
  auto ws = co_await DialGateway(strand, copy, noInstance);
  if (!ws) {
    ErrLog("error while adding the client inst.");
    CloseSocket(local);  // the consumer learns at once that no tunnel is coming
    throw Failure(ws.error());
  }
  WSocketPtr conn = *ws;
  // The handler is stored in the connection it answers on, so it holds that connection weakly to
  // avoid a cycle.
  std::weak_ptr<WSocket> weak = conn;
  conn->SetPingHandler(ControlHandler([weak, bindIds, sessionIds](ControlMessage m) -> Result<> {
    const std::string& code = m[MSG_CODE];
    if (code == CONN_REQUEST) {
      InfoLog("connection request has been received by the gateway with the bindId#", m[BIND_ID]);
      bindIds->trySend(m[BIND_ID]);
      if (auto c = weak.lock()) {
        std::string msg = ComposeControl({{MSG_CODE, CONN_ACK}, {BIND_ID, m[BIND_ID]}});
        // The handler is not a coroutine and cannot await a write, so the acknowledgement goes out
        // as its own task, which keeps the connection alive through c.
        util::spawnTask(c->strand(), [c, msg]() -> Task<void> { (void)co_await c->WriteMessage(MessageType::Ping, msg); });
      }
    } else if (code == CONN_ESTABLISHED) {
      InfoLog("connection is established with the session Id#", m[SESSION_ID]);
      sessionIds->trySend(m[SESSION_ID]);
    }
    return ok();
  }));
  InfoLog("client#" + _conf->Id + " connection is pending for a confirmation from the gateway");
  co_await xpipeTwoWay(conn, local, bindIds, sessionIds);
}

Task<void> Client::xpipeTwoWay(WSocketPtr ws, Socket local, std::shared_ptr<util::OneSlot<std::string>> bindIds,
                               std::shared_ptr<util::OneSlot<std::string>> sessionIds) {
  auto self = shared_from_this();
  // A close signal closes the consumer's socket, which also ends a consumer-to-gateway read
  // waiting on it.
  ws->SetCloseHandler([local](int, std::string_view) -> Result<> {
    ErrLog("websocket.Conn sent close signal.");
    CloseSocket(local);
    return ok();
  });
  auto& usage = _conf->live->LastUsage;
  std::string bindId, sessionId;
  // Gateway to local: runs from the start, since reading drives the ping handler.
  auto toLocal = [&]() -> Task<void> {
    DbgLog("entering thread#", util::GetGRId());
    PumpEnd e = co_await WsToTcp(*ws, *local, usage);
    if (e.readFailed && e.eof) {
      DbgLog("EOF received whilst reading from the gateway.");
    } else if (e.readFailed) {
      DbgLog("exception occurred whilst reading from the gateway. mType:", 2, "err:", e.error);
    } else {
      ErrLog("exception occurred whilst writing to the requestor. err:", e.error);
      ws->Close();
    }
    // Ends toGateway when it is already relaying, because its pending read on this socket fails;
    // if it is still waiting for an id, the channel closes below end it instead.
    CloseSocket(local);
    // The waits for the ids end with the gateway connection.
    bindIds->close();
    sessionIds->close();
    InfoLog("agent exiting TCP_REQUEST.");
    DbgLog("exiting thread#", util::GetGRId());
    DeleteBinding(bindId);
  };
  auto toGateway = [&]() -> Task<void> {
    auto b = co_await bindIds->receive();
    if (!b) {
      co_return;
    }
    bindId = *b;
    // The shared bindId is set before the pool entry, so toLocal can remove the entry if the
    // gateway drops before a session id arrives.
    _req_pool.set(bindId, Request{local, Clock::now()});
    auto s = co_await sessionIds->receive();
    if (!s) {
      co_return;
    }
    sessionId = *s;
    _sessions.set(sessionId, Session{local, ws, bindId, Clock::now()});
    DbgLog("begining two-way binding for bind#", bindId, "session#", sessionId);
    DbgLog("entering thread#", util::GetGRId());
    PumpEnd e = co_await TcpToWs(*local, *ws, usage);
    const std::string ids = " (session#" + sessionId + " bind#" + bindId + ")";
    // A consumer that simply hangs up is only logged here; DeleteSession below closes the gateway
    // connection, which ends toLocal.
    if (e.readFailed && e.eof) {
      DbgLog("EOF occurred whilst reading from the requestor." + ids);
    } else if (e.readFailed) {
      DbgLog("exception occurred whilst reading from the requestor. err:" + e.error + ids);
      ws->Close();
    } else {
      DbgLog("exception occurred whilst writing to the gateway. err:" + e.error + ids);
      CloseSocket(local);
    }
    InfoLog("agent exiting TCP_REQUEST.");
    DbgLog("exiting thread#", util::GetGRId());
    DeleteSession(sessionId);
  };
  // Both lambdas use this frame's variables by reference, so the frame must outlast the two of
  // them; && waits for both.
  co_await (toLocal() && toGateway());
  DbgLog("exiting two-way binding for bind#", bindId, "session#", sessionId);
  ws->SetCloseHandler(nullptr);
  ws->SetPingHandler(nullptr);
}

void Client::DeleteBinding(const std::string& bindId) {
  try {
    // take removes the entry as it returns it, so a repeated call for the same id closes nothing
    // and only logs.
    if (auto r = _req_pool.take(bindId)) {
      CloseSocket(r->requestor);
    }
    InfoLog("bind#:", bindId, "has been removed from the pool.");
  } catch (...) {
    ErrLog("exception in removing bind#", bindId);
    util::PanicRecovery(std::current_exception(), "core.Client.DeleteBinding");
  }
}

void Client::DeleteSession(const std::string& sessionId) {
  try {
    if (auto s = _sessions.take(sessionId)) {
      DeleteBinding(s->bindId);
      s->gateway->Close();
    }
    InfoLog("session#:", sessionId, "has been removed from the sessions list.");
  } catch (...) {
    ErrLog("exception in removing session#", sessionId);
    util::PanicRecovery(std::current_exception(), "core.Client.DeleteSession");
  }
}

Task<void> Client::Health(net::HttpExchange& ex) {
  if (!AgentHealthAuthorised(ex, *_conf, "BN Client Health APIs")) {
    co_return;
  }
  std::vector<schema::RequestDetail> requests;
  // A request stays in the pool until DeleteBinding, so a paired connection is listed here and
  // among the sessions as well.
  for (const auto& [bindId, r] : _req_pool.snapshot()) {
    requests.push_back({_conf->Id, bindId, _conf->TargetServerId, _conf->GroupID, r.time});
  }
  std::vector<schema::ClientSession> sessions;
  for (const auto& [id, s] : _sessions.snapshot()) {
    sessions.push_back({id, s.bindId, s.time});
  }
  schema::ProcessFacts p = Facts(*_conf);
  net::Reply(ex.res, net::http::status::ok, schema::SystemCltJson(p, _conf->Id, requests, sessions));
  co_return;
}

}  // namespace bn::core
