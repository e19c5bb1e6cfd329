/*
 * Accepts WebSocket connections from agents, pairs a client connection with a bind connection
 * opened by the target server, and relays bytes between them. BNRequest admits and upgrades a
 * request, then hands it on by kind: superLoop for an admin's control connection, ClientPiping for
 * a client, onServer and ServerPiping for a bind connection. A client is pooled under a new bind
 * id, and the bind connection that brings this id creates a session. Control messages become
 * actions that apply carries out. Three shared maps hold super connections, pooled clients and
 * sessions; DeleteSession cleans up after a pair.
 */
#include "core/gateway.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conf/service.hpp"
#include "core/health.hpp"
#include "core/relay.hpp"
#include "net/ipfilter.hpp"
#include "schema/health.hpp"
#include "util/branding.hpp"
#include "util/helpers.hpp"
#include "util/handover.hpp"
#include "util/log.hpp"

namespace bn::core {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using util::DbgLog;
using util::ErrLog;
using util::InfoLog;

namespace {
const char* const kRefusal = "error occurred during the request. verify with the gateway owner for more detail.";

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

void fail(const std::string& text, const char* where) {
  util::PanicRecovery(std::make_exception_ptr(Failure(text)), where);
}

// Waits until cancelled: the branch of a `||` that only its partner ends.
Task<void> forever() {
  // The timer's time point is the largest there is, so it does not expire in practice; as_tuple
  // makes cancellation an ordinary return and not an exception.
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}
}  // namespace

// Joins the three ids without a separator: Id "a1", ReferenceID "r1" and GroupID "g1" give
// "a1r1g1". An admin and the bind connections of the same server must yield the same key, as
// onServer finds the super connection by it; other lookups search the key for an id as a
// substring.
std::string SuperKey(const conf::ConnectRequest& c) { return c.Id + c.ReferenceID + c.GroupID; }

Gateway::Gateway(RoleContextPtr ctx) : ctx_(std::move(ctx)), _conf(ctx_->settingsAs<conf::GatewaySettings>()) {}

Task<Result<>> Gateway::Hire() {
  if (!_conf.IsValidSettings()) {
    co_return err("agent config was unsuccessful.");
  }
  auto self = shared_from_this();
  ctx_->route("/agent", self, &Gateway::BNRequest);
  ctx_->route("/health", self, &Gateway::Health);
  auto port = ctx_->serve(_conf.FuseModePort);
  if (!port) {
    co_return port.error();
  }
  port_ = *port;
  InfoLog("gateway is listening on the port#", _conf.FuseModePort);
  co_return ok();
}

void Gateway::Fire() {
  ctx_->stop();
  for (const auto& [key, a] : _adm_conn.snapshot()) {
    a->Conn->Close();
  }
  for (const auto& [bindId, a] : _client_pool.snapshot()) {
    a->Conn->Close();
  }
  // Closing the server side is enough: a paired client stays in _client_pool until it is deleted,
  // so the loop above has covered it.
  for (const auto& [id, s] : _session.snapshot()) {
    s.server->Conn->Close();
  }
}

// Every check of a connect request before the upgrade; a failure is the reason for the 401.
Task<Result<>> Gateway::admit(net::HttpExchange& ex, conf::ConnectRequest& rconf) {
  std::string xff(ex.req["x-forwarded-for"]);
  DbgLog(xff.empty() ? ex.remote : xff);
  net::IpFilter filter{_conf.WhiteList, _conf.BlockList};
  if (!filter.ValidateRequest(xff, ex.remote)) {
    co_return err("request ip is prohibited.");
  }
  auto raw = util::Base64Decode(ex.req[util::Branding().HEADER_CONFIG]);
  if (!raw) {
    co_return raw.error();
  }
  auto decoded = conf::ConnectRequestFromJson(*raw);
  if (!decoded) {
    co_return decoded.error();
  }
  rconf = std::move(*decoded);
  DbgLog(rconf.Ip, "_rconf.GatewayHost.Host", rconf.GatewayHost.Host, "GatewayHost:Host", _conf.GatewayHost.Host);
  if (rconf.GatewayHost.Host.empty() || rconf.GatewayHost.Host != _conf.GatewayHost.Host) {
    co_return err("unidentified gateway hostname from the request.");
  }
  std::string auth(ex.req[util::Branding().HEADER_AUTH]);
  if (auth.empty()) {
    co_return err("incompatible authorization header.");
  }
  rconf.CFToken = auth;
  // A client's checks on the service, its token and its groups, run at once; their refusals keep
  // their order. The local checks between them decide whether the groups are asked at all.
  const bool client = rconf.ClientType == "client";
  bool found = false;
  if (client) {
    for (const auto& [key, a] : _adm_conn.snapshot()) {
      if (contains(key, rconf.TargetServerId) && contains(key, rconf.GroupID)) {
        found = true;
        break;
      }
    }
  }
  // A client naming itself as target, or a server with no super connection, is refused below
  // whatever its groups are, so the group lookup is skipped for it.
  const bool askGroups = client && found && rconf.Id != rconf.TargetServerId;
  std::optional<schema::TokenStatus> token;
  std::optional<conf::GroupList> groups;
  if (askGroups) {
    std::tie(token, groups) = co_await (conf::TokenValidation(ctx_->rt(), _conf, auth) &&
                                        conf::GroupValidation(ctx_->rt(), _conf, rconf.Id, rconf.TargetServerId));
  } else {
    token = co_await conf::TokenValidation(ctx_->rt(), _conf, auth);
  }
  if (!token) {
    co_return err("authentication failed. verify oauth token and zone id.");
  }
  if (client) {
    if (!found) {
      co_return err("superconn associated with server agent#" + rconf.TargetServerId + " could not be found.");
    }
    InfoLog("a superconn is identified for server agent#", rconf.TargetServerId);
    // Must precede the group test: groups was never asked for in this case, so the refusal would
    // otherwise be logged with the wrong reason.
    if (rconf.Id == rconf.TargetServerId) {
      co_return err("group validation failed. verify the agent ids. id(s):" + rconf.Id);
    }
    if (!groups || groups->GroupIds.empty() || !util::StringInSlice(rconf.GroupID, groups->GroupIds)) {
      co_return err(
          "group is invalid. verify the service connection/detail or if the agent ids are in the same group. agent "
          "ids: " +
          rconf.Id + ", " + rconf.TargetServerId);
    }
  }
  // Same as size() >= MAX_SESSIONS: with a limit of 50, 49 sessions let the request through and 50
  // refuse it. The test counts paired sessions, and it applies to admin connections too.
  if (_session.size() > MAX_SESSIONS - 1) {
    co_return err("maximum 50 sessions exceeded. try again later.");
  }
  // An early refusal before the upgrade; the insert in BNRequest decides when two requests pass
  // this together.
  if (rconf.ClientType == "admin" && _adm_conn.contains(SuperKey(rconf))) {
    co_return err("connection reject for agent# " + rconf.Id + " due to a duplicate super channel.");
  }
  co_return ok();
}

Task<void> Gateway::BNRequest(net::HttpExchange& ex) {
  auto self = shared_from_this();
  conf::ConnectRequest rconf;
  if (auto r = co_await admit(ex, rconf); !r) {
    fail(r.error().msg, "core.Gateway.BNRequest");
    net::Reply(ex.res, net::http::status::unauthorized, kRefusal, "text/plain; charset=utf-8");
    co_return;
  }
  // A bind connection joins its client's thread; every other connection takes the next one.
  Executor onto = ctx_->rt().next().get_executor();
  if (rconf.ClientType == "server") {
    if (auto client = _client_pool.get(rconf.BindId)) {
      onto = (*client)->Conn->executor();
    }
  }
  auto ws = co_await AcceptWebSocket(ex, static_cast<int>(rconf.CompressionLevel), onto);
  if (!ws) {
    fail(ws.error().msg, "core.Gateway.BNRequest");
    co_return;
  }
  auto a = std::make_shared<Agent>();
  // Copied before the move below, after which rconf must not be read; later code uses a->Options.
  a->Id = rconf.Id;
  a->Conn = *ws;
  a->Options = std::move(rconf);
  if (auto r = a->Conn->SetCompressionLevel(static_cast<int>(a->Options.CompressionLevel)); !r) {
    ErrLog("compression level ", a->Options.CompressionLevel, "is invalid. err:", r.error());
    a->Conn->Close();
    co_return;
  }
  const std::string kind = a->Options.ClientType;
  if (kind == "admin") {
    const std::string key = SuperKey(a->Options);
    if (!_adm_conn.set(key, a, false)) {
      // a second super connection raced the first past the duplicate check
      ErrLog("connection reject for agent# " + a->Id + " due to a duplicate super channel.");
      a->Conn->Close();
      co_return;
    }
    ctx_->spawn(onto, superLoop(a, key));
  } else if (kind == "client") {
    numOfconn().fetch_add(1);
    std::string bindId = util::RandStringRunes(10, false);
    a->BindId = bindId;
    // Pooled before ClientPiping sends the bind id out, since the server's connection comes back
    // with that id and is looked up here.
    _client_pool.set(bindId, a);
    ctx_->spawn(onto, ClientPiping(a, bindId));
  } else if (kind == "server") {
    ctx_->spawn(onto, onServer(a));
  } else {
    a->Conn->Close();  // a kind no handler serves
  }
}

// Pairs a bind connection with its waiting client. It needs a bind id, a live super connection
// with the same key and a pooled client, checked in that order; a failed check closes the
// connection, and a missing client is also reported to the super connection as SERVER_STANDBY.
Task<void> Gateway::onServer(AgentPtr a) {
  numOfconn().fetch_add(1);
  InfoLog("received server# " + a->Id + " request");
  const std::string bindId = a->Options.BindId;
  if (bindId.empty()) {
    fail("server tried connecting without a bindId.", "core.Gateway.BNRequest");
    a->Conn->Close();
    co_return;
  }
  auto super = _adm_conn.get(SuperKey(a->Options));
  if (!super) {
    fail("super connection does not exist. server#" + a->Id, "core.Gateway.BNRequest");
    a->Conn->Close();
    co_return;
  }
  auto client = _client_pool.get(bindId);
  if (!client) {
    const std::string standby =
        ComposeControl({{MSG_CODE, SERVER_STANDBY}, {BIND_ID, bindId}, {GATEWAY_KEY, gatewayKey()}});
    co_await SendControl(*(*super)->Conn, standby);
    a->Conn->Close();  // nothing will pair it
    co_return;
  }
  const std::string sessionId = util::RandStringRunes(10, false);
  InfoLog("piping server# " + a->Id + " request");
  // The session is registered before the server hears of it, so its b7 always finds it.
  a->SessionId = sessionId;
  a->BindId = bindId;
  _session.set(sessionId, SessionEntry{a, *client, Clock::now()});
  // Five fields split by bars: session "s1", client "c7", bind id "b42", gateway "gw1" and
  // resource address "addr" give "s1|c7|b42|gw1|addr".
  const std::string desc = sessionId + "|" + (*client)->Id + "|" + bindId + "|" + _conf.GatewayID + "|" +
                           (*client)->Options.ResourceAddress;
  const std::string ready = ComposeControl({{MSG_CODE, SESSION_READY}, {RESPNSE_DATA, desc}});
  auto self = shared_from_this();
  // Spawned on the super connection's executor, where that connection's other work runs, and not
  // awaited, so piping starts without waiting for the send. The captures are copies because this
  // frame may end first.
  ctx_->spawn((*super)->Conn->executor(), [self, super = *super, ready, id = a->Id]() -> Task<void> {
    co_await SendControl(*super->Conn, ready);
    InfoLog("ping server# " + id + " via super conn.");
  });
  co_await ServerPiping(a, *client, sessionId, bindId);
}

// Reads the super connection (which drives its control messages) and handles them in arrival order.
Task<void> Gateway::superLoop(AgentPtr a, std::string key) {
  auto queue = std::make_shared<util::EventQueue<ControlMessage>>(a->Conn->executor());
  ForwardControl(*a->Conn, queue);
  auto reader = [&]() -> Task<void> {
    // Drain returns when the connection ends; closing the queue then makes next come back empty,
    // which ends loop.
    StreamEnd end = co_await a->Conn->Drain();
    ErrLog(end.text);
    queue->close();
  };
  auto loop = [&]() -> Task<void> {
    while (auto m = co_await queue->next()) {
      const std::string& bindId = (*m)[BIND_ID];
      std::optional<SessionEntry> session;
      // The session is looked up only for a SERVER_ACK whose client has left the pool; in the
      // other cases GatewaySuperStep is told there is none.
      if ((*m)[MSG_CODE] == SERVER_ACK && !_client_pool.contains(bindId)) {
        session = _session.get((*m)[SESSION_ID]);
      }
      co_await apply(GatewaySuperStep(*m, _client_pool.contains(bindId), session.has_value(),
                                      session && session->server),
                     *a);
    }
  };
  // Finishes when the reader and the loop are both done, or as soon as the keep-alive ends; the
  // other side is then cancelled.
  co_await ((reader() && loop()) || KeepAlive(a, ctx_->timing()));
  a->Conn->Close();
  if (auto cur = _adm_conn.get(key); cur && *cur == a) {
    _adm_conn.erase(key);
  }
  InfoLog("support connection for Server Agent Id#" + a->Id + " has been deleted.");
}

Task<void> Gateway::ClientPiping(AgentPtr client, std::string bindId) {
  auto queue = std::make_shared<util::EventQueue<ControlMessage>>(client->Conn->executor());
  ForwardControl(*client->Conn, queue);
  {
    const std::string op = client->Options.OperationType;
    // Both file transfer operations are announced as FTP_REQUEST and everything else as
    // CONN_REQUEST; the bind id sent along is the one the server's connection must bring back.
    const std::string code = op == FTP_REQUEST_UPLOAD || op == FTP_REQUEST_DWLOAD ? FTP_REQUEST : CONN_REQUEST;
    // (composed outside the co_await: g++ 12 mishandles brace lists inside one)
    const std::string issued = ComposeControl({{MSG_CODE, code}, {BIND_ID, bindId}});
    co_await SendControl(*client->Conn, issued);
  }
  // The pairing timer: a client that relays nothing within the pairing time is removed, paired or
  // not. Only the first message relayed after pairing stops it.
  asio::steady_timer pairing(client->Conn->executor(), ctx_->timing().PAIRING_TIMEOUT);
  auto& usage = ctx_->live().LastUsage;

  // Client to bind connection: dropped until paired; a failed write is logged and reading goes on.
  struct ToBind {
    Agent& client;
    asio::steady_timer& pairing;
    const std::string& bindId;
    bool relayed = false;
    Task<Result<>> write(std::string_view data) {
      if (!client.pairedTo) {
        co_return ok();
      }
      if (!relayed) {
        // Cancelling completes the wait in pairingTimer with an error, so the client is not
        // removed; relayed keeps this to the first message.
        pairing.cancel();
        relayed = true;
      }
      if (auto w = co_await client.pairedTo->WriteMessage(MessageType::Binary, data); !w) {
        LogRelayLine(relay::GatewayFromClient.writeLevel, relay::GatewayFromClient.write, w.error().msg,
                     client.SessionId, bindId);
      }
      co_return ok();
    }
  };
  auto relayDirection = [&]() -> Task<void> {
    WsSource from{*client->Conn};
    ToBind to{*client, pairing, bindId};
    PumpEnd end = co_await Pump(from, to, usage);
    if (end.end.kind == EndKind::CloseFrame) {
      InfoLog("client sent close signal. (session#" + client->SessionId + " bind#" + bindId + ")");
    }
    LogRelayEnd(relay::GatewayFromClient, end, client->SessionId, bindId);
    queue->close();
  };
  auto loop = [&]() -> Task<void> {
    while (auto m = co_await queue->next()) {
      std::optional<PooledClient> pooled;
      std::string superKey;
      if (auto p = _client_pool.get((*m)[BIND_ID])) {
        pooled = PooledClient{(*p)->Id, (*p)->Options.TargetServerId, (*p)->Options.GroupID};
        // The server with the lowest usage is picked anew for each message whose client is pooled.
        // The check after it clears the key if that super connection vanished since the snapshot,
        // so an empty key stands for no server.
        superKey = getTheLowestRatingServer(pooled->targetServerId, pooled->groupId);
        if (!superKey.empty() && !_adm_conn.contains(superKey)) {
          superKey.clear();
        }
      }
      co_await apply(GatewayClientStep(*m, pooled, superKey, gatewayKey()), *client);
    }
  };
  auto pairingTimer = [&]() -> Task<void> {
    // An empty ec means the time ran out: removing the client closes its connection, which ends
    // relayDirection.
    auto [ec] = co_await pairing.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      ErrLog("client (bind# " + bindId + ") pending longer than expected, is now being removed from the pool.");
      DeleteClientInPool(bindId);
    }
    // Not returning keeps the right side of the || from completing, so ClientPiping ends through
    // the relay side even after the timer has been cancelled.
    co_await forever();
  };
  co_await ((relayDirection() && loop()) || (KeepAlive(client, ctx_->timing()) && pairingTimer()));
  DbgLog("Data transmitting done at total " + std::to_string(usage.load()) + " bytes.");
  DeleteSession(client->SessionId, bindId);
}

Task<void> Gateway::ServerPiping(AgentPtr bind, AgentPtr client, std::string sessionId, std::string bindId) {
  // The client's relay writes to the bind connection from now on.
  util::CountHandover();
  // The client's fields are read by ClientPiping on the client's executor, so they are set there
  // too; dispatch may run the handler in place when already on it. From then on ToBind::write
  // stops dropping data.
  asio::dispatch(client->Conn->executor(), [client, bind, sessionId] {
    client->SessionId = sessionId;
    client->pairedTo = bind->Conn;
  });
  auto relayDirection = [&]() -> Task<void> {
    WsSource from{*bind->Conn};
    WsSink to{*client->Conn};
    PumpEnd end = co_await Pump(from, to, ctx_->live().LastUsage);
    if (end.end.kind == EndKind::CloseFrame) {
      ErrLog("websocket.Conn sent close signal.");
    }
    LogRelayEnd(relay::GatewayFromServer, end, sessionId, bindId);
  };
  // Either the relay or the keep-alive ending is enough, and DeleteSession then closes both
  // connections, which also ends the client's own loops.
  co_await (relayDirection() || KeepAlive(bind, ctx_->timing()));
  DeleteSession(sessionId, bindId);
}

// Carries out a step's actions for a message read on `on`.
Task<void> Gateway::apply(const Actions& actions, Agent& on) {
  for (const Action& a : actions) {
    if (LogAction(a, "core.Gateway.adminPingHandler")) {
      continue;
    }
    switch (a.act) {
      case Act::Refuse:
        // An abort ends the whole list, so actions after a Refuse are not carried out.
        on.Conn->Abort(a.text);
        co_return;
      case Act::UsageUp:
        if (auto s = _adm_conn.get(a.key)) {
          (*s)->UsageRate.fetch_add(1);
        }
        break;
      case Act::DropClient:
        DeleteClientInPool(a.key);
        break;
      case Act::SendTo: {
        // b4 goes to a super connection (by its key), b3 to a pooled client (by its bind id)
        auto to = _adm_conn.get(a.key);
        if (!to) {
          to = _client_pool.get(a.key);
        }
        if (to && (co_await SendControl(*(*to)->Conn, a.text)) && !a.extra.empty()) {
          InfoLog(a.extra);
        }
        break;
      }
      case Act::EndSession:
        if (auto s = _session.get(a.text); s && s->server) {
          s->server->Conn->Close();
        }
        DeleteSession(a.text, a.key);
        break;
      default:
        break;
    }
  }
}

// Scans the super connections of the target and group and returns the key with the smallest
// UsageRate. The comparison is strict, so with rates 4, 2 and 2 the first key with 2 wins; no
// match gives an empty string.
std::string Gateway::getTheLowestRatingServer(const std::string& targetId, const std::string& groupId) {
  std::string best;
  std::int64_t lowest = 999999999;
  for (const auto& [key, a] : _adm_conn.snapshot()) {
    if (contains(key, targetId) && contains(key, groupId)) {
      std::int64_t rate = a->UsageRate.load();
      if (rate < lowest) {
        lowest = rate;
        best = key;
      }
    }
  }
  return best;
}

// Both ClientPiping and ServerPiping call this when they end. take hands the session to the first
// caller only, so the second finds none; the pool removal is outside that test so that an unpaired
// client is removed as well. Exceptions are logged and stay here.
void Gateway::DeleteSession(const std::string& sessionId, const std::string& bindId) {
  try {
    if (auto s = _session.take(sessionId)) {
      if (s->server) {
        s->server->Conn->Close();
      }
      if (s->client) {
        s->client->Conn->Close();
      }
    }
    DeleteClientInPool(bindId);
    InfoLog("Both sessionId: " + sessionId + " and bindId: " + bindId + " have been removed from the pools.");
  } catch (...) {
    ErrLog("exception in removing session#" + sessionId + "bind#" + bindId);
    util::PanicRecovery(std::current_exception(), "core.Gateway.DeleteSession");
  }
}

void Gateway::DeleteClientInPool(const std::string& bindId) {
  try {
    if (auto c = _client_pool.take(bindId)) {
      (*c)->Conn->Close();
    }
    InfoLog("client with bindId:" + bindId + "has been removed from the pools.");
  } catch (...) {
    ErrLog("exception in removing bind#" + bindId + "from client pool");
    util::PanicRecovery(std::current_exception(), "core.Gateway.DeleteClientInPool");
  }
}

Task<void> Gateway::Health(net::HttpExchange& ex) {
  if (_conf.HealthAuth) {
    auto creds = net::BasicAuth(ex.req);
    if (!creds) {
      ex.res.set(net::http::field::www_authenticate, "Basic realm=\"BN Gateway Health APIs\"");
      net::ErrResponse(ex.res, net::http::status::unauthorized, "internal error", "invalid authentication request.");
      co_return;
    }
    // Rebuilds the basic credential and compares it with the current token, so the token must be
    // in that form: user "u" with password "p" gives "dTpw".
    if (!net::SecretEquals(util::Base64Encode(creds->user + ":" + creds->password), ctx_->live().token())) {
      ex.res.set(net::http::field::www_authenticate, "Basic realm=\"Health APIs\"");
      net::ErrResponse(ex.res, net::http::status::unauthorized, "internal error", "authentication failed.");
      co_return;
    }
  }
  auto details = [](const conf::ConnectRequest& c, const std::string& bindId) {
    return schema::ConfigDetails{c.Id, bindId, c.TargetServerId, c.GroupID};
  };
  std::map<std::string, schema::SessionDetails> sessions;
  for (const auto& [id, s] : _session.snapshot()) {
    // The server's bind id came in its connect request, while the client's was made by the gateway
    // and sits in the agent's BindId.
    sessions[id] = schema::SessionDetails{id, details(s.server->Options, s.server->Options.BindId),
                                          details(s.client->Options, s.client->BindId), s.time};
  }
  std::vector<schema::SuperConns> supers;
  for (const auto& [key, a] : _adm_conn.snapshot()) {
    supers.push_back(
        {a->Id, details(a->Options, a->Options.BindId), a->TimeCreated, a->Conn->RemoteAddr(), a->Conn->LastPong()});
  }
  std::vector<schema::ClientPool> pool;
  for (const auto& [bindId, a] : _client_pool.snapshot()) {
    pool.push_back({a->Id, details(a->Options, bindId), a->TimeCreated});
  }
  schema::ProcessFacts p = Facts(_conf);
  net::Reply(ex.res, net::http::status::ok,
             schema::SystemGwyJson(p, _conf.GatewayID, _conf.ReferenceID, numOfconn().load(), sessions, supers, pool));
  co_return;
}

}  // namespace bn::core
