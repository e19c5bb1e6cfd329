/*
 * Acts as gateway and client in one process, joining local TCP connections to server agents that
 * connect by WebSocket. Listen reserves the ports, and Hire then validates the group, serves
 * /agent and opens the local ports. For each local connection ServerReq files a pending entry and
 * asks for a bind over a super connection; BNRequest admits the server's reply, onBind hands it to
 * the waiting coroutine, and superLoop passes on the acknowledgement that starts the relay. The
 * coroutines meet through the supers, pending and sessions tables of reg_.
 */
#include "tunnel/fuse_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/accept.hpp"
#include "net/endpoint.hpp"
#include "net/ipfilter.hpp"
#include "schema/health.hpp"
#include "service/service.hpp"
#include "tunnel/control.hpp"
#include "tunnel/fuse_steps.hpp"
#include "tunnel/gateway.hpp"
#include "tunnel/health.hpp"
#include "util/base64.hpp"
#include "util/branding.hpp"
#include "util/helpers.hpp"
#include "util/log.hpp"

namespace bn::tunnel {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using util::DbgLog;
using util::ErrLog;
using util::InfoLog;

namespace {
const char* const kRefusal = "error occurred during the request. verify with the gateway owner for more detail.";

// Wraps the text as an exception for PanicRecovery but does not throw it here. Callers go on to
// send their reply or close their connections themselves.
void fail(const std::string& text, const char* where) {
  util::PanicRecovery(std::make_exception_ptr(Failure(text)), where);
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
}  // namespace

// Members are initialised in declaration order, so ctx_ has to be declared before _conf, s_ and
// admission_, which are all built from it.
FuseClientGateway::FuseClientGateway(RoleContextPtr ctx)
    : ctx_(std::move(ctx)),
      _conf(ctx_->settings()),
      s_(ctx_->settingsAs<settings::GatewaySettings>()),
      admission_(ctx_->rt(), _conf) {
  // The resource ports, then the local port; blanks around an address do not count.
  for (const std::string& list : {s_.ResourcePorts, s_.LocalPort}) {
    for (const std::string& a : util::Split(list, ',')) {
      if (std::string address = util::TrimSpace(a); !address.empty()) {
        locals_.push_back(std::move(address));
      }
    }
  }
}

// The reservations follow the order in which Hire uses the ports, and the first failure ends the
// start.
Result<> FuseClientGateway::Listen() {
  if (auto r = ctx_->reserve(s_.FuseModePort, "-gpt"); !r) {
    return r;
  }
  for (const std::string& address : locals_) {
    if (auto r = ctx_->reserve(address, "-rpt/-lpt"); !r) {
      return r;
    }
  }
  return ok();
}

Task<Result<>> FuseClientGateway::Hire() {
  if (!_conf.IsValidSettings()) {
    co_return err("agent config is invalid.");
  }
  // The agent's own id as the target is turned down before the service is asked anything.
  if (_conf.Id == _conf.TargetServerId) {
    co_return err("group validation failed. verify the agent ids. id(s):" + _conf.Id);
  }
  auto groups = co_await service::GroupValidation(ctx_->rt(), _conf, _conf.Id, _conf.TargetServerId);
  // No answer, an empty list and a list without the configured group all end in the same error.
  if (!groups || groups->GroupIds.empty() || !util::StringInSlice(_conf.GroupID, groups->GroupIds)) {
    co_return err("group is invalid. verify the service connection/detail or if the agent ids are in the same group. "
                  "agent ids: " +
                  _conf.Id + ", " + _conf.TargetServerId);
  }
  // The routes are registered before the port is served, so the first agent call already finds its
  // handler.
  ctx_->route("/agent", this, &FuseClientGateway::BNRequest);
  ctx_->route("/health", this, &FuseClientGateway::Health);
  if (auto r = ctx_->serve(s_.FuseModePort); !r) {
    ctx_->stop();
    co_return r.error();
  }
  InfoLog("gw:client is listening on the fuse-mode port#", s_.FuseModePort, "to accept agent calls.");
  DbgLog(locals_);
  // Every local port is opened before any accept loop is spawned, so a failure on a later address
  // leaves no local connection half served.
  std::vector<tcp::acceptor> acceptors;
  for (const std::string& address : locals_) {
    auto acc = ctx_->open(address, "-rpt/-lpt");
    if (!acc) {
      ctx_->stop();
      co_return acc.error();
    }
    InfoLog("[VLAN] client is listening on port#", address);
    acceptors.push_back(std::move(*acc));
  }
  for (auto& acc : acceptors) {
    ctx_->spawn(ctx_->rt().io().get_executor(), listen(std::move(acc)));
  }
  co_return ok();
}

// Closing the connections wakes the coroutines waiting on them. A pending entry has just its local
// socket to close, while a session holds both ends. Snapshots are walked because entries are
// removed by their coroutines at the same time.
void FuseClientGateway::Fire() {
  ctx_->stop();
  for (const auto& [key, a] : reg_.supers.snapshot()) {
    a->Conn->Close();
  }
  for (const auto& [bindId, l] : reg_.pending.snapshot()) {
    CloseSocket(l->conn);
  }
  for (const auto& [id, s] : reg_.sessions.snapshot()) {
    s->server->Conn->Close();
    CloseSocket(s->local);
  }
}

// rconf is filled as soon as the request decodes, even if a later check refuses it, so the caller
// may act on it only after success.
Task<Result<>> FuseClientGateway::admit(net::HttpExchange& ex, service::ConnectRequest& rconf) {
  auto decoded = AgentRequest(ex, _conf);
  if (!decoded) {
    co_return decoded.error();
  }
  rconf = std::move(*decoded);
  // The token checked is the one the agent's record carries; a fuse gateway has no host to match.
  const AdmissionVerdict verdict = co_await admission_.check(rconf, rconf.CFToken, false);
  if (verdict.refused) {
    co_return err(*verdict.refused);
  }
  // An early test, made while a plain HTTP refusal can still be sent. Two calls with the same key
  // can both pass it, and the insert in BNRequest then decides between them.
  if (rconf.ClientType == "admin" && reg_.supers.contains(SuperKey(rconf))) {
    co_return err("connection reject for agent# " + rconf.Id + " due to a duplicate super channel.");
  }
  co_return ok();
}

Task<void> FuseClientGateway::BNRequest(net::HttpExchange& ex) {
  service::ConnectRequest rconf;
  if (auto r = co_await admit(ex, rconf); !r) {
    // The actual reason goes to the log, while the agent receives only the general text with
    // status 401.
    fail(r.error().msg, "core.GWClient.BNRequest");
    net::Reply(ex.res, net::http::status::unauthorized, kRefusal, "text/plain; charset=utf-8");
    co_return;
  }
  // A bind connection joins its local connection's thread.
  const auto here = co_await asio::this_coro::executor;
  const Executor* accepted = here.target<Executor>();
  Executor onto = accepted ? *accepted : ctx_->rt().next().get_executor();
  if (rconf.ClientType == "server") {
    if (auto local = reg_.pending.find(rconf.BindId)) {
      // ServerReq will read and write this WebSocket next to the local socket, so both have to run
      // on one executor. If no local connection is pending, the first choice stands and onBind
      // turns the bind away.
      onto = *local->conn->get_executor().target<Executor>();
    }
  }
  auto ws = co_await AcceptWebSocket(ex, static_cast<int>(rconf.CompressionLevel), onto);
  if (!ws) {
    fail(ws.error().msg, "core.GWClient.BNRequest");
    co_return;
  }
  auto a = std::make_shared<Agent>();
  a->Id = rconf.Id;
  a->Conn = *ws;
  // rconf is moved from here on; everything below must read a->Options instead.
  a->Options = std::move(rconf);
  // By now the handshake is done, so a bad level can be answered only by closing the WebSocket, no
  // longer by an HTTP status.
  if (auto r = a->Conn->SetCompressionLevel(static_cast<int>(a->Options.CompressionLevel)); !r) {
    ErrLog("compression level#", a->Options.CompressionLevel, "is invalid. err:", r.error());
    a->Conn->Close();
    co_return;
  }
  const std::string& kind = a->Options.ClientType;
  if (kind == "admin") {
    a->Conn->CarryControlOnly();
    // The insert is the deciding check for duplicates: a key already present gives no handle, and
    // the newcomer is closed.
    auto entry = reg_.supers.insert(SuperKey(a->Options), a);
    if (!entry) {
      ErrLog("connection reject for agent# " + a->Id + " due to a duplicate super channel.");
      a->Conn->Close();
      co_return;
    }
    // superLoop takes over the table handle, so the entry lasts as long as that coroutine keeps it
    // and this request handler can return.
    ctx_->spawn(onto, superLoop(a, std::move(*entry)));
  } else if (kind == "server") {
    co_await onBind(a);
  } else {
    a->Conn->Close();  // a kind no handler serves
  }
}

// Owns the super connection's table entry for as long as the connection is read and answers its
// keepalive.
Task<void> FuseClientGateway::superLoop(AgentPtr a, Table<Agent>::Handle entry) {
  ControlScope scope{*a->Conn};
  HandleControl(*a->Conn, [this](ControlMessage m) {
    // A message without a session id looks up the empty string. The pointer found is held through
    // the loop, so the session cannot be destroyed while its acknowledgement is delivered.
    auto session = reg_.sessions.find(m[SESSION_ID]);
    for (const FuseClientAction& a : FuseClientSuperStep(m, session != nullptr, session && session->server)) {
      std::visit(Overloaded{LogLines{"core.GWClient.adminPingHandler"},
                            [&](const act::Relay&) { session->acked.trySend(true); }},
                 a);
    }
  });
  auto reader = [&]() -> Task<void> {
    StreamEnd end = co_await a->Conn->Drain();
    ErrLog(end.text);
  };
  // Whichever finishes first cancels the other: a closed connection stops the keepalive, and a
  // failed keepalive stops the read.
  co_await (reader() || KeepAlive(a, ctx_->timing()));
  a->Conn->Close();
  // Once the entry is gone, getTheLowestRatingServer no longer offers this server and the same key
  // can connect again.
  entry.reset();
  InfoLog("admin channel for server agent#", a->Id, "has been deleted.");
}

// A bind connection: handed to its local connection's coroutine; without one the server hears b6.
Task<void> FuseClientGateway::onBind(AgentPtr a) {
  // Counted ahead of the checks, so binds that are turned away below are included in the number
  // Health reports.
  numOfconn().fetch_add(1);
  InfoLog("received server# " + a->Id + " reply.");
  const std::string bindId = a->Options.BindId;
  if (bindId.empty()) {
    fail("server tried connecting without a bindId.", "core.GWClient.BNRequest");
    a->Conn->Close();
    co_return;
  }
  // The bind's super connection is looked up first because the standby message has to travel over
  // it, not over the bind itself.
  auto super = reg_.supers.find(SuperKey(a->Options));
  if (!super) {
    fail("super connection does not exist. server#" + a->Id, "core.GWClient.BNRequest");
    a->Conn->Close();
    co_return;
  }
  // Set before the handover, since afterwards the agent belongs to the coroutine in ServerReq.
  a->BindId = bindId;
  auto local = reg_.pending.find(bindId);
  // After a successful trySend this function leaves the connection open, and ServerReq has the
  // duty to close it.
  if (!local || !local->bind.trySend(a)) {
    const std::string standby =
        ComposeControl({{MSG_CODE, SERVER_STANDBY}, {BIND_ID, bindId}, {GATEWAY_KEY, gatewayKey()}});
    co_await SendControl(*super->Conn, standby);
    a->Conn->Close();
  }
}

// Accepts local connections until the acceptor is closed; any error other than that abort is
// thrown. Each socket and its ServerReq coroutine share one executor, which BNRequest later looks
// up for the matching bind.
Task<void> FuseClientGateway::listen(tcp::acceptor acc) {
  net::AcceptBackoff backoff;
  for (;;) {
    const Executor ex = ctx_->rt().next().get_executor();
    auto accepted = co_await net::Accept(acc, ex, backoff);
    if (!accepted) {
      if (accepted.error() == asio::error::operation_aborted) {
        co_return;
      }
      throw Failure(accepted.error().message());
    }
    auto sock = std::make_shared<TcpSocket>(std::move(*accepted));
    boost::system::error_code ignored;
    sock->set_option(tcp::no_delay(true), ignored);
    DbgLog(net::EndpointText(sock->local_endpoint(ignored)));
    ctx_->spawn(ex, ServerReq(sock));
  }
}

// Keeps the key with the smallest usage among those containing both the target id and the group.
// With rates 4, 2 and 2 the first 2 in snapshot order wins, because the comparison is strict. The
// result is empty when nothing matches.
std::string FuseClientGateway::getTheLowestRatingServer() const {
  std::string best;
  std::int64_t lowest = 999999999;
  for (const auto& [key, a] : reg_.supers.snapshot()) {
    if (contains(key, _conf.TargetServerId) && contains(key, _conf.GroupID)) {
      if (std::int64_t rate = a->UsageRate.load(); rate < lowest) {
        lowest = rate;
        best = key;
      }
    }
  }
  return best;
}

// One local connection from its acceptance to its end.
Task<void> FuseClientGateway::ServerReq(TcpSocketPtr local) {
  const Executor ex = *local->get_executor().target<Executor>();
  boost::system::error_code ec;
  // The pairing's resource address: where this connection was accepted, as it saw it.
  const std::string resourceAddress = net::EndpointText(local->local_endpoint(ec));
  const std::string bindId = util::RandStringRunes(10, false);
  const std::string key = getTheLowestRatingServer();
  // The chosen super connection may close between the two calls, so the lookup can still come back
  // null and is handled like having none.
  auto super = key.empty() ? nullptr : reg_.supers.find(key);
  if (!super) {
    CloseSocket(local);
    fail("super connection not found for the bindId:" + bindId + ", serverId:" + _conf.TargetServerId +
             ". connection aborted.",
         "core.GWClient.ServerReq");
    co_return;
  }
  // Raised before the bind exists, so the next local connection already sees this one when it
  // compares servers.
  super->UsageRate.fetch_add(1);
  // Filed before the request is sent, because the server's bind connection may arrive at once and
  // is matched through this entry. No handle means the bind id is already in use.
  auto entry = reg_.pending.insert(bindId, std::make_shared<Local>(local, resourceAddress, ex));
  if (!entry) {
    CloseSocket(local);
    co_return;
  }
  {
    const std::string request =
        ComposeControl({{MSG_CODE, BIND_REQUEST}, {BIND_ID, bindId}, {CLIENT_ID, _conf.Id}, {GATEWAY_KEY, gatewayKey()}});
    if (!co_await SendControl(*super->Conn, request)) {
      CloseSocket(local);
      co_return;
    }
  }
  InfoLog("client acknowledged the connection. requesting server connection with bindId: " + bindId + ", clientId: " +
          _conf.Id + ", gatewayKey: " + gatewayKey());
  // The bind connection, within the pending time: a local connection is not held open for ever.
  AgentPtr bind;
  {
    asio::steady_timer expiry(ex, ctx_->timing().PENDING_TIMEOUT);
    // Index 0 is the bind slot and index 1 the timer. as_tuple makes a cancelled timer return its
    // error instead of throwing when the bind arrives first.
    auto first = co_await ((*entry)->bind.receive() || expiry.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 0 && std::get<0>(first)) {
      bind = *std::get<0>(first);
    }
  }
  // Returning drops the pending entry, so a bind that arrives later finds no local connection and
  // its server is sent the standby message.
  if (!bind) {
    ErrLog("local connection (bind# " + bindId + ") got no server connection in time and has been closed.");
    CloseSocket(local);
    co_return;
  }
  const std::string sessionId = util::RandStringRunes(10, false);
  bind->SessionId = sessionId;
  // The session must be in the table before the server is told about it, since superLoop finds it
  // there by id when the acknowledgement comes back.
  auto session = reg_.sessions.insert(sessionId, std::make_shared<Session>(bind, local, ex));
  if (!session) {
    bind->Conn->Close();
    CloseSocket(local);
    co_return;
  }
  const std::string desc = sessionId + "|" + _conf.Id + "|" + bindId + "|" + _conf.GatewayID + "|" + resourceAddress;
  super->Conn->PostControl(ComposeControl({{MSG_CODE, SESSION_READY}, {RESPNSE_DATA, desc}}),
                           "notify server# " + bind->Id + " via super conn.");
  // The server says when its resource is connected (b7); until then the bind is watched, so a
  // server that gives up ends the session.
  {
    asio::steady_timer expiry(ex, ctx_->timing().PENDING_TIMEOUT);
    auto acked = co_await ((*session)->acked.receive() || expiry.async_wait(asio::as_tuple(asio::use_awaitable)));
    // A timeout and a slot that ended without a value are treated alike. Both ends are closed, and
    // the handles leaving scope clear the two entries.
    if (acked.index() != 0 || !std::get<0>(acked)) {
      ErrLog("session# " + sessionId + " (bind# " + bindId + ") was not acknowledged by the server in time.");
      bind->Conn->Close();
      CloseSocket(local);
      co_return;
    }
  }
  // Both waits are over, so the connection leaves the pending pool here and Health lists it only
  // as a session from now on.
  entry->reset();
  auto& usage = ctx_->live().LastUsage;
  // Each direction closes the opposite end when it finishes. That makes the other pump's read or
  // write end too, so the pair can complete.
  auto toLocal = [&]() -> Task<void> {
    WsSource from{*bind->Conn};
    TcpSink to{*local};
    PumpEnd e = co_await Pump(from, to, usage);
    LogRelayEnd(relay::GatewayFromServer, e, sessionId, bindId);
    CloseSocket(local);
  };
  auto toServer = [&]() -> Task<void> {
    TcpSource from{*local};
    WsSink to{*bind->Conn};
    PumpEnd e = co_await Pump(from, to, usage);
    LogRelayEnd(relay::GatewayFromClient, e, sessionId, bindId);
    bind->Conn->Close();
  };
  // The two directions count as one side of the race. If the keepalive gives up first, both pumps
  // are cancelled.
  co_await ((toLocal() && toServer()) || KeepAlive(bind, ctx_->timing()));
  DbgLog("exiting two-way piping; stopping keepalive. (session#" + sessionId + " bind#" + bindId + ")");
  // When the keepalive ended the race, neither direction may have reached its own close, so both
  // ends are closed here as well.
  bind->Conn->Close();
  CloseSocket(local);
  session->reset();
  InfoLog("Both sessionId: " + sessionId + " and bindId: " + bindId + " have been removed from the pools.");
}

// Builds the answer from three snapshots taken in turn, so a connection changing state meanwhile
// may show in two lists or in none.
Task<void> FuseClientGateway::Health(net::HttpExchange& ex) {
  if (!GatewayHealthAuthorised(ex, _conf, ctx_->live().token(), "BN Gateway Health APIs")) {
    co_return;
  }
  std::map<std::string, schema::SessionDetails> sessions;
  for (const auto& [id, s] : reg_.sessions.snapshot()) {
    const auto& b = s->server->Options;
    // The server's side comes first and the client's second. The client's side is put together
    // from this process's own id and the bind and group ids of the server's record.
    sessions[id] = schema::SessionDetails{id, schema::ConfigDetails{b.Id, b.BindId, _conf.TargetServerId, b.GroupID},
                                          schema::ConfigDetails{_conf.Id, b.BindId, _conf.TargetServerId, b.GroupID},
                                          s->time};
  }
  std::vector<schema::SuperConns> supers;
  for (const auto& [key, a] : reg_.supers.snapshot()) {
    supers.push_back({a->Id, schema::ConfigDetails{a->Options.Id, a->Options.BindId, a->Options.TargetServerId,
                                                   a->Options.GroupID},
                      a->TimeCreated, a->Conn->RemoteAddr(), a->Conn->LastPong()});
  }
  std::vector<schema::ClientPool> pool;
  for (const auto& [bindId, l] : reg_.pending.snapshot()) {
    pool.push_back({_conf.Id, schema::ConfigDetails{_conf.Id, bindId, _conf.TargetServerId, _conf.GroupID}, l->time});
  }
  net::Reply(ex.res, net::http::status::ok,
             schema::SystemGwyJson(Facts(_conf), _conf.GatewayID, _conf.ReferenceID, numOfconn().load(), sessions,
                                   supers, pool));
  co_return;
}

}  // namespace bn::tunnel
