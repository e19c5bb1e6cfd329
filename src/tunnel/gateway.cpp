#include "tunnel/gateway.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "crypto/cert.hpp"
#include "service/service.hpp"
#include "tunnel/health.hpp"
#include "tunnel/relay.hpp"
#include "net/ipfilter.hpp"
#include "schema/health.hpp"
#include "util/branding.hpp"
#include "util/helpers.hpp"
#include "util/log.hpp"

namespace bn::tunnel {

// The realm the health API and /metrics name when credentials are wrong or missing.
constexpr const char* kHealthRealm = "Health APIs";

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using util::DbgLog;
using util::ErrLog;
using util::InfoLog;

namespace {
const char* const kRefusal = "error occurred during the request. verify with the gateway owner for more detail.";

// Whether a super connection is the one of the target server in the group. The ids are compared
// whole: a part of the key (server "s1" in the key of "s10") would route a client to a server it
// never asked for.
bool serves(const Agent& super, const std::string& targetId, const std::string& groupId) {
  return super.Options.Id == targetId && super.Options.GroupID == groupId;
}

void fail(const std::string& text, const char* where) {
  util::PanicRecovery(std::make_exception_ptr(Failure(text)), where);
}

// Waits until cancelled: the branch of a `||` that only its partner ends.
Task<void> forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}
}  // namespace

std::string SuperKey(const service::ConnectRequest& c) { return c.Id + c.ReferenceID + c.GroupID; }

Gateway::Gateway(RoleContextPtr ctx, std::unique_ptr<Admission> admission)
    : ctx_(std::move(ctx)),
      _conf(ctx_->settings()),
      token_(dynamic_cast<const settings::TokenSettings*>(&_conf)),
      admission_(admission ? std::move(admission)
                           : std::make_unique<ServiceAdmission>(ctx_->rt(), _conf, &ctx_->metrics())),
      slots_(ctx_->timing().MAX_SESSIONS) {
  if (token_) {
    // several addresses may be given; the first is served
    const auto addresses = util::Split(token_->FuseModePort, ',');
    listen_ = addresses.empty() ? std::string() : util::TrimSpace(addresses.front());
  } else {
    listen_ = ctx_->settingsAs<settings::GatewaySettings>().FuseModePort;
  }
}

Result<std::shared_ptr<boost::asio::ssl::context>> Gateway::tlsContext() const {
  if (auto r = token_->Cert->LoadSavedKeypair(); !r) {
    return r.error();
  }
  auto tls = token_->Cert->GetTLSConfigFromBase64Keys();
  if (!tls) {
    return err("loading tls keypair exception. err:" + tls.error().msg);
  }
  return *tls;
}

Result<> Gateway::Listen() { return ctx_->reserve(listen_, "-gpt"); }

Task<Result<>> Gateway::Hire() {
  if (!_conf.IsValidSettings()) {
    co_return err("agent config was unsuccessful.");
  }
  if (auto r = co_await admission_->start(); !r) {
    co_return r;
  }
  ctx_->route("/agent", this, &Gateway::BNRequest);
  ctx_->metrics().observe([this] { return reg_.sessions.size(); }, [this] { return reg_.supers.size(); });
  std::shared_ptr<boost::asio::ssl::context> tls;
  if (!token_) {
    ctx_->route("/health", this, &Gateway::Health);
    ctx_->routeObservability(
        [this](net::HttpExchange& ex) {
          return GatewayHealthAuthorised(ex, _conf, ctx_->live().token(), kHealthRealm);
        },
        [this] { return notReady(); });
  } else if (token_->TLS) {
    auto made = tlsContext();
    if (!made) {
      co_return made.error();
    }
    tls = *made;
  }
  auto port = ctx_->serve(listen_, tls);
  if (!port) {
    ctx_->stop();
    co_return token_ ? err("failed launched in x:gateway mode. err:" + port.error().msg) : port.error();
  }
  port_ = *port;
  if (!token_) {
    ctx_->spawn(ctx_->rt().io().get_executor(), probeService());
    InfoLog("gateway is listening on the port#", listen_);
  } else if (tls) {
    InfoLog("x:gateway is launched with TLS/SSL port#", listen_);
  } else {
    InfoLog("x:gateway is listening on the port#", listen_, "URL:", util::RedactUrl(_conf.GatewayHost.String()));
  }
  co_return ok();
}

std::string Gateway::kindOf(const std::string& clientType) const {
  const std::string_view prefix = admission_->kindPrefix();
  return clientType.starts_with(prefix) ? clientType.substr(prefix.size()) : std::string();
}

void Gateway::StopAccepting() {
  // Neither clients nor bind connections can come; the sessions that run go on.
  ctx_->closeListeners();
}

bool Gateway::stale(const std::string& key) const {
  auto a = reg_.supers.find(key);
  const auto ping = ctx_->timing().KEEPALIVE_DUR;
  return a && a->Conn->SilentFor() > ping + ping / 2;
}

void Gateway::Fire() {
  ctx_->stop();
  for (const auto& [key, a] : reg_.supers.snapshot()) {
    a->Conn->Close();
  }
  for (const auto& [bindId, p] : reg_.pending.snapshot()) {
    p->client->Conn->Close();
  }
  for (const auto& [id, s] : reg_.sessions.snapshot()) {
    s->server->Conn->Close();
  }
}

// Every check of a connect request before the upgrade; a failure is the reason for the 401.
Task<Result<>> Gateway::admit(net::HttpExchange& ex, service::ConnectRequest& rconf, Refusal& reason,
                              std::string_view& cause, std::optional<SessionSlots::Slot>& slot) {
  auto decoded = AgentRequest(ex, _conf);
  if (!decoded) {
    cause = decoded.error().msg == kIpProhibited ? "ip" : "auth";
    co_return decoded.error();
  }
  rconf = std::move(*decoded);
  DbgLog(rconf.Ip, "_rconf.GatewayHost.Host", rconf.GatewayHost.Host, "GatewayHost:Host", _conf.GatewayHost.Host);
  if (rconf.GatewayHost.Host.empty() || rconf.GatewayHost.Host != _conf.GatewayHost.Host) {
    cause = "auth";
    co_return err("unidentified gateway hostname from the request.");
  }
  std::string auth(ex.req[util::Branding().HEADER_AUTH]);
  rconf.CFToken = auth;
  // A client's checks on the service, its token and its groups, run at once; their refusals keep
  // their order. The local checks between them decide whether the groups are asked at all.
  const std::string kind = kindOf(rconf.ClientType);
  const bool client = kind == "client";
  if (client && !token_ &&
      (rconf.OperationType == FTP_REQUEST_UPLOAD || rconf.OperationType == FTP_REQUEST_DWLOAD)) {
    // A plain gateway's pairing has no file exchange: the file would be streamed into the resource.
    co_return err("file transfer (op " + rconf.OperationType +
                  ") is not relayed by a gateway; a gw:server or the x: family moves files.");
  }
  // The limit is decided before any service call. A client takes its slot here; a bind connection
  // completes a session whose client holds one, so the limit never refuses it.
  const std::string limitText =
      "maximum " + std::to_string(slots_.max()) + " sessions exceeded. try again later.";
  if (client) {
    slot = slots_.take();
    if (!slot) {
      reason = Refusal::SessionLimit;
      cause = "limit";
      co_return err(limitText);
    }
  } else if (kind != "server" && slots_.used() >= slots_.max()) {
    reason = Refusal::SessionLimit;
    cause = "limit";
    co_return err(limitText);
  }
  bool found = false;
  if (client) {
    for (const auto& [key, a] : reg_.supers.snapshot()) {
      if (serves(*a, rconf.TargetServerId, rconf.GroupID)) {
        found = true;
        break;
      }
    }
  }
  const bool askGroups = client && found && rconf.Id != rconf.TargetServerId;
  const AdmissionVerdict verdict = co_await admission_->check(rconf, auth, askGroups);
  if (verdict.asked && !verdict.serviceUnavailable) {
    serviceAnswered();
  }
  if (verdict.refused) {
    reason = verdict.serviceUnavailable ? Refusal::ServiceUnavailable : Refusal::TokenRefused;
    cause = "auth";
    co_return err(*verdict.refused);
  }
  if (!verdict.deviceId.empty()) {
    // the identity the token proves is the one the gateway files the connection under
    rconf.Id = verdict.deviceId;
  }
  if (client) {
    if (!found) {
      reason = Refusal::TargetUnknown;
      cause = "no_server";
      co_return err("superconn associated with server agent#" + rconf.TargetServerId + " could not be found.");
    }
    InfoLog("a superconn is identified for server agent#", rconf.TargetServerId);
    if (auto refusal = admission_->groupRefusal(rconf, verdict)) {
      // Sharing no group and having no such server look alike to the agent: neither tells it more.
      reason = verdict.serviceUnavailable ? Refusal::ServiceUnavailable : Refusal::TargetUnknown;
      cause = "group";
      co_return err(*refusal);
    }
  }
  if (kind == "admin" && reg_.supers.contains(SuperKey(rconf)) && !stale(SuperKey(rconf))) {
    cause = "duplicate";
    co_return err("connection reject for agent# " + rconf.Id + " due to a duplicate super channel.");
  }
  co_return ok();
}

Task<void> Gateway::BNRequest(net::HttpExchange& ex) {
  service::ConnectRequest rconf;
  Refusal reason = Refusal::None;
  std::string_view cause;
  std::optional<SessionSlots::Slot> slot;
  if (auto r = co_await admit(ex, rconf, reason, cause, slot); !r) {
    ctx_->metrics().refused(cause);
    fail(r.error().msg, "core.Gateway.BNRequest");
    net::Reply(ex.res, net::http::status::unauthorized, kRefusal, "text/plain; charset=utf-8");
    if (reason != Refusal::None) {
      ex.res.set(kRefusalHeader, RefusalText(reason));
    }
    co_return;
  }
  // A bind connection joins its client's thread; every other connection stays where it was accepted.
  const auto here = co_await asio::this_coro::executor;
  const Executor* accepted = here.target<Executor>();
  Executor onto = accepted ? *accepted : ctx_->rt().next().get_executor();
  if (kindOf(rconf.ClientType) == "server") {
    if (auto pooled = reg_.pending.find(rconf.BindId)) {
      onto = pooled->client->Conn->executor();
    }
  }
  auto ws = co_await AcceptWebSocket(ex, static_cast<int>(rconf.CompressionLevel), onto);
  if (!ws) {
    fail(ws.error().msg, "core.Gateway.BNRequest");
    co_return;
  }
  (*ws)->CountControl(ctx_->metrics().control());
  auto a = std::make_shared<Agent>();
  a->Id = rconf.Id;
  a->Conn = *ws;
  a->Options = std::move(rconf);
  if (auto r = a->Conn->SetCompressionLevel(static_cast<int>(a->Options.CompressionLevel)); !r) {
    ErrLog("compression level ", a->Options.CompressionLevel, "is invalid. err:", r.error());
    a->Conn->Close();
    co_return;
  }
  const std::string kind = kindOf(a->Options.ClientType);
  if (kind == "admin") {
    a->Conn->CarryControlOnly();  // session descriptions too long for a ping travel as text
    const std::string key = SuperKey(a->Options);
    auto entry = reg_.supers.insert(key, a);
    if (!entry && stale(key)) {
      // The server dials again over a connection this side has not yet seen die (it froze, or its
      // link was cut): the new one takes its place.
      if (auto old = reg_.supers.find(key)) {
        InfoLog("super connection of agent# " + a->Id + " replaces one that stopped answering");
        old->Conn->Close();
      }
      entry = reg_.supers.replace(key, a);
    }
    if (!entry) {
      // a second super connection raced the first past the duplicate check
      ctx_->metrics().refused("duplicate");
      ErrLog("connection reject for agent# " + a->Id + " due to a duplicate super channel.");
      a->Conn->Close();
      co_return;
    }
    ctx_->spawn(onto, superLoop(a, std::move(*entry)));
  } else if (kind == "client") {
    numOfconn().fetch_add(1);
    std::string bindId = util::RandStringRunes(10, false);
    a->BindId = bindId;
    auto pooled = reg_.pending.insert(bindId, std::make_shared<PoolEntry>(a, onto));
    if (!pooled) {
      a->Conn->Close();  // ten random characters met an id in use
      co_return;
    }
    ctx_->spawn(onto, clientSession(a, std::move(*pooled), std::move(*slot)));
  } else if (kind == "server") {
    co_await onBind(a);
  } else {
    a->Conn->Close();  // a kind no handler serves
  }
}

// A bind connection: handed to the session of its client, which relays it from now on; without a
// waiting client the server hears b6 and the connection closes.
Task<void> Gateway::onBind(AgentPtr a) {
  numOfconn().fetch_add(1);
  InfoLog("received server# " + a->Id + " request");
  const std::string bindId = a->Options.BindId;
  if (bindId.empty()) {
    fail("server tried connecting without a bindId.", "core.Gateway.BNRequest");
    a->Conn->Close();
    co_return;
  }
  auto super = reg_.supers.find(SuperKey(a->Options));
  if (!super) {
    fail("super connection does not exist. server#" + a->Id, "core.Gateway.BNRequest");
    a->Conn->Close();
    co_return;
  }
  a->BindId = bindId;
  auto pooled = reg_.pending.find(bindId);
  if (!pooled || !pooled->bind.trySend(a)) {
    const std::string& op = a->Options.OperationType;
    const char* code = op == FTP_REQUEST_UPLOAD || op == FTP_REQUEST_DWLOAD ? FTP_STANDBY : SERVER_STANDBY;
    const std::string standby = ComposeControl({{MSG_CODE, code}, {BIND_ID, bindId}, {GATEWAY_KEY, gatewayKey()}});
    co_await SendControl(*super->Conn, standby);
    a->Conn->Close();  // nothing will pair it
  }
}

// Reads the super connection, whose reads hand over its control messages, each handled as it
// arrives.
Task<void> Gateway::superLoop(AgentPtr a, Table<Agent>::Handle entry) {
  ControlScope scope{*a->Conn};
  HandleControl(*a->Conn, [this, &a](ControlMessage m) {
    const std::string& bindId = m[BIND_ID];
    const bool pooled = reg_.pending.contains(bindId);
    std::shared_ptr<SessionEntry> session;
    if ((m[MSG_CODE] == SERVER_ACK || m[MSG_CODE] == FTP_SERVER_ACK) && !pooled) {
      session = reg_.sessions.find(m[SESSION_ID]);
    }
    apply(GatewaySuperStep(m, pooled, session != nullptr, session && session->server), *a);
    if (m[MSG_CODE] == FTP_SERVER_ACK) {
      if (auto e = reg_.pending.find(bindId)) {
        e->established.trySend(true);  // after its c4 was queued on the client connection
      }
    }
  });
  auto reader = [&]() -> Task<void> {
    StreamEnd end = co_await a->Conn->Drain();
    ErrLog(end.text);
  };
  co_await (reader() || KeepAlive(a, ctx_->timing()));
  a->Conn->Close();
  entry.reset();
  InfoLog("support connection for Server Agent Id#" + a->Id + " has been deleted.");
}

Task<void> Gateway::clientSession(AgentPtr client, Pool::Handle pooled, [[maybe_unused]] SessionSlots::Slot slot) {
  const std::string bindId = client->BindId;
  const std::string op = client->Options.OperationType;
  const bool fileTransfer = op == FTP_REQUEST_UPLOAD || op == FTP_REQUEST_DWLOAD;
  std::string pairedSuper;  // once paired: the super connection of the bind's server
  ControlScope scope{*client->Conn};
  // The client's control messages, each handled as its read hands it over.
  HandleControl(*client->Conn, [this, &client, &pairedSuper](ControlMessage m) {
    std::optional<PooledClient> target;
    std::string superKey;
    if (auto p = reg_.pending.find(m[BIND_ID])) {
      target = PooledClient{p->client->Id, p->client->Options.TargetServerId, p->client->Options.GroupID,
                            p->client->Options.OperationType};
      // a paired transfer's messages go to the server that holds its bind
      superKey = pairedSuper.empty() ? getTheLowestRatingServer(target->targetServerId, target->groupId) : pairedSuper;
      if (!superKey.empty() && !reg_.supers.contains(superKey)) {
        superKey.clear();
      }
    }
    apply(GatewayClientStep(m, target, superKey, gatewayKey()), *client);
  });
  {
    const std::string op = client->Options.OperationType;
    const std::string code = op == FTP_REQUEST_UPLOAD || op == FTP_REQUEST_DWLOAD ? FTP_REQUEST : CONN_REQUEST;
    // (composed outside the co_await: g++ 12 mishandles brace lists inside one)
    const std::string issued = ComposeControl({{MSG_CODE, code}, {BIND_ID, bindId}});
    co_await SendControl(*client->Conn, issued);
  }
  // The pairing timer: a client that relays nothing within the pairing time is removed, paired or
  // not. Only the first message relayed after pairing stops it.
  asio::steady_timer pairing(client->Conn->executor(), ctx_->timing().PAIRING_TIMEOUT);
  auto& usage = ctx_->live().LastUsage;
  std::shared_ptr<PoolEntry> entry = pooled.value();
  AgentPtr bind;  // once paired: set by this coroutine, read by its client direction
  std::optional<Table<SessionEntry>::Handle> session;
  RoleMetrics::Relay bytes = ctx_->metrics().relay();

  // Client to bind connection: dropped until paired; a failed write ends the session.
  struct ToBind {
    const AgentPtr& bind;
    asio::steady_timer& pairing;
    std::atomic<std::uint64_t>* up;
    bool relayed = false;
    Task<Result<>> write(std::string_view data) {
      if (!bind) {
        co_return ok();
      }
      if (!relayed) {
        pairing.cancel();
        relayed = true;
      }
      Tally(up, data.size());
      co_return co_await bind->Conn->WriteMessage(MessageType::Binary, data);
    }
  };
  auto fromClient = [&]() -> Task<void> {
    WsSource from{*client->Conn};
    ToBind to{bind, pairing, bytes.up()};
    PumpEnd end = co_await Pump(from, to, usage);
    if (end.end.kind == EndKind::CloseFrame) {
      InfoLog("client sent close signal. (session#" + client->SessionId + " bind#" + bindId + ")");
    }
    LogRelayEnd(relay::GatewayFromClient, end, client->SessionId, bindId);
    entry->bind.close();  // a bind connection that comes later finds no client
    entry->established.close();
    if (bind) {
      bind->Conn->Close();
    }
    client->Conn->Close();
  };
  // Bind connection to client, once it is handed over.
  auto fromBind = [&]() -> Task<void> {
    auto got = co_await entry->bind.receive();
    if (!got || !*got) {
      co_return;
    }
    auto super = reg_.supers.find(SuperKey((*got)->Options));
    if (!super || client->Conn->closed()) {
      (*got)->Conn->Close();
      co_return;
    }
    const std::string sessionId = util::RandStringRunes(token_ ? 8 : 10, false);
    InfoLog("piping server# " + (*got)->Id + " request");
    // The session is registered before the server hears of it, so its b7 always finds it.
    (*got)->SessionId = sessionId;
    client->SessionId = sessionId;
    session = reg_.sessions.insert(sessionId, std::make_shared<SessionEntry>(SessionEntry{*got, client, Clock::now()}));
    if (!session) {
      (*got)->Conn->Close();
      co_return;
    }
    ctx_->metrics().sessionStarted();
    bind = *got;
    pairedSuper = SuperKey(bind->Options);
    if (fileTransfer) {
      // A download sends the gateway nothing: the pairing timer must not cut a transfer under way.
      pairing.cancel();
    }
    const std::string desc = sessionId + "|" + client->Id + "|" + bindId + "|" +
                             (token_ ? gatewayKey() : _conf.GatewayID) + "|" + client->Options.ResourceAddress;
    const std::string bindOp = bind->Options.OperationType;
    const bool fileBind = bindOp == FTP_REQUEST_UPLOAD || bindOp == FTP_REQUEST_DWLOAD;
    const std::string ready = ComposeControl({{MSG_CODE, fileBind ? FTP_SESSION_READY : SESSION_READY}, {RESPNSE_DATA, desc}});
    // Queued on the super connection: the session does not wait for it.
    super->Conn->PostControl(ready, "ping server# " + bind->Id + " via super conn.");
    // The server acknowledges a file session on its super connection and then sends the file on
    // the bind connection; the client counts a file whole only after that acknowledgement (c4), so
    // the file's first bytes, and its end, wait until c4 is queued ahead of them (or the client
    // has gone, or the pairing time has passed).
    struct ToClient {
      WSocket& conn;
      std::function<Task<void>()> awaitC4;  // empty once awaited (or when nothing is awaited)
      Task<void> established() {
        if (awaitC4) {
          // (the wait runs in the closure held here, which must outlive it)
          auto wait = awaitC4();
          co_await std::move(wait);
          awaitC4 = nullptr;
        }
      }
      Task<Result<>> write(std::string_view data) {
        if (awaitC4) {
          auto wait = established();
          co_await std::move(wait);
        }
        co_return co_await conn.WriteMessage(MessageType::Binary, data);
      }
    };
    auto c4Queued = [&]() -> Task<void> {
      asio::steady_timer bound(client->Conn->executor(), ctx_->timing().PAIRING_TIMEOUT);
      auto either = entry->established.receive() || bound.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(either);
    };
    auto pump = [&]() -> Task<void> {
      WsSource from{*bind->Conn};
      ToClient to{*client->Conn, fileTransfer ? std::function<Task<void>()>(c4Queued) : nullptr};
      PumpEnd end = co_await Pump(from, to, usage, bytes.down());
      if (end.end.kind == EndKind::CloseFrame) {
        ErrLog("websocket.Conn sent close signal.");
      }
      LogRelayEnd(relay::GatewayFromServer, end, sessionId, bindId);
      auto wait = to.established();
      co_await std::move(wait);
    };
    co_await (pump() || KeepAlive(bind, ctx_->timing()));
    bind->Conn->Close();
    client->Conn->Close();
  };
  auto pairingTimer = [&]() -> Task<void> {
    auto [ec] = co_await pairing.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      ctx_->metrics().refused("pairing_timeout");
      ErrLog("client (bind# " + bindId + ") pending longer than expected, is now being removed from the pool.");
      pooled.reset();
      client->Conn->Close();
      InfoLog("client with bindId:" + bindId + "has been removed from the pools.");
    }
    co_await forever();
  };
  co_await ((fromClient() && fromBind()) || (KeepAlive(client, ctx_->timing()) && pairingTimer()));
  DbgLog("Data transmitting done at total " + std::to_string(usage.load()) + " bytes.");
  if (bind) {
    bind->Conn->Close();
  }
  client->Conn->Close();
  session.reset();
  pooled.reset();
  InfoLog("client with bindId:" + bindId + "has been removed from the pools.");
  InfoLog("Both sessionId: " + client->SessionId + " and bindId: " + bindId + " have been removed from the pools.");
}

// Carries out a step's actions for a message read on `on`, at once: a message to another
// connection is queued there.
void Gateway::apply(const GatewayActions& actions, Agent& on) {
  for (const GatewayAction& a : actions) {
    bool refused = false;
    std::visit(Overloaded{LogLines{"core.Gateway.adminPingHandler"},
                          [&](const act::Refuse& r) {
                            on.Conn->Abort(r.text);
                            refused = true;
                          },
                          [&](const act::UsageUp& u) {
                            if (auto s = reg_.supers.find(u.superKey)) {
                              s->UsageRate.fetch_add(1);
                            }
                          },
                          [&](const act::DropClient& d) {
                            // its session ends and leaves the pool
                            if (auto p = reg_.pending.find(d.bindId)) {
                              p->client->Conn->Close();
                            }
                            InfoLog("client with bindId:" + d.bindId + "has been removed from the pools.");
                          },
                          [&](const act::SendTo& s) {
                            // b4 goes to a super connection (by its key), b3 to a pooled client (by its bind id)
                            if (auto super = reg_.supers.find(s.key)) {
                              super->Conn->PostControl(s.message, s.line);
                            } else if (auto p = reg_.pending.find(s.key)) {
                              p->client->Conn->PostControl(s.message, s.line);
                            }
                          },
                          [&](const act::EndSession& e) {
                            // its owner ends both legs and leaves the registry
                            if (auto s = reg_.sessions.find(e.sessionId)) {
                              s->server->Conn->Close();
                              s->client->Conn->Close();
                            }
                          }},
               a);
    if (refused) {
      return;
    }
  }
}

std::string Gateway::getTheLowestRatingServer(const std::string& targetId, const std::string& groupId) {
  std::string best;
  std::int64_t lowest = 999999999;
  for (const auto& [key, a] : reg_.supers.snapshot()) {
    if (serves(*a, targetId, groupId)) {
      std::int64_t rate = a->UsageRate.load();
      if (rate < lowest) {
        lowest = rate;
        best = key;
      }
    }
  }
  return best;
}

std::optional<std::chrono::steady_clock::duration> Gateway::sinceServiceAnswered() const {
  const auto ticks = answeredAt_.load();
  if (ticks == 0) {
    return std::nullopt;
  }
  return std::chrono::steady_clock::now() - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

std::optional<std::string> Gateway::notReady() const {
  if (port_ == 0) {
    return "not listening";
  }
  const auto fresh = ctx_->timing().SERVICE_FRESH;
  if (auto since = sinceServiceAnswered(); !since || *since > fresh) {
    return "connectivity service not answered within " + std::to_string(fresh.count()) + " ms";
  }
  return std::nullopt;
}

// Asks the service for its certificate whenever no call has answered for a probe period, so that
// readiness follows the service on an idle gateway too.
Task<void> Gateway::probeService() {
  asio::steady_timer wait(co_await asio::this_coro::executor);
  const auto period = ctx_->timing().READY_PROBE;
  for (;;) {
    if (auto since = sinceServiceAnswered(); !since || *since >= period) {
      const std::string key = co_await service::GetPublicKey(ctx_->rt(), _conf);
      if (!key.empty()) {
        serviceAnswered();
      }
    }
    wait.expires_after(period);
    co_await wait.async_wait(asio::use_awaitable);
  }
}

Task<void> Gateway::Health(net::HttpExchange& ex) {
  if (!GatewayHealthAuthorised(ex, _conf, ctx_->live().token(), kHealthRealm)) {
    co_return;
  }
  auto details = [](const service::ConnectRequest& c, const std::string& bindId) {
    return schema::ConfigDetails{c.Id, bindId, c.TargetServerId, c.GroupID};
  };
  std::map<std::string, schema::SessionDetails> sessions;
  for (const auto& [id, s] : reg_.sessions.snapshot()) {
    sessions[id] = schema::SessionDetails{id, details(s->server->Options, s->server->Options.BindId),
                                          details(s->client->Options, s->client->BindId), s->time};
  }
  std::vector<schema::SuperConns> supers;
  for (const auto& [key, a] : reg_.supers.snapshot()) {
    supers.push_back(
        {a->Id, details(a->Options, a->Options.BindId), a->TimeCreated, a->Conn->RemoteAddr(), a->Conn->LastPong()});
  }
  std::vector<schema::ClientPool> pool;
  for (const auto& [bindId, p] : reg_.pending.snapshot()) {
    pool.push_back({p->client->Id, details(p->client->Options, bindId), p->client->TimeCreated});
  }
  schema::ProcessFacts p = Facts(_conf);
  net::Reply(ex.res, net::http::status::ok,
             schema::SystemGwyJson(p, _conf.GatewayID, _conf.ReferenceID, numOfconn().load(), sessions, supers, pool));
  co_return;
}

}  // namespace bn::tunnel
