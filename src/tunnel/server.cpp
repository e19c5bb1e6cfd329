#include "tunnel/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "service/service.hpp"
#include "tunnel/redial.hpp"
#include "tunnel/health.hpp"
#include "schema/health.hpp"
#include "util/helpers.hpp"
#include "util/log.hpp"
#include "util/netinfo.hpp"

namespace bn::tunnel {

// The realm the health API and /metrics name when credentials are wrong or missing.
constexpr const char* kHealthRealm = "Vola Server Health APIs";

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::use_awaitable;
using util::DbgLog;
using util::ErrLog;
using util::InfoLog;

namespace {
constexpr int kRefusalLimit = 3;

ServerSide sideOf(const settings::Config& c) {
  if (auto* t = dynamic_cast<const settings::TokenSettings*>(&c)) {
    return ServerSide{t->GatewayHost.String(), false, t->ResourceHost, {}, true};
  }
  const auto& s = dynamic_cast<const settings::ServerSettings&>(c);
  return ServerSide{s.GatewayHost.String(), s.VLAN, s.ResourceHost, s.ResourcePorts, false};
}
}  // namespace

Server::Server(RoleContextPtr ctx, std::unique_ptr<Discovery> discovery, std::unique_ptr<Dialer> dialer)
    : ctx_(std::move(ctx)),
      _conf(ctx_->settings()),
      tokenSecured_(dynamic_cast<const settings::TokenSettings*>(&_conf) != nullptr),
      side_(sideOf(_conf)),
      discovery_(discovery ? std::move(discovery)
                           : std::make_unique<ServiceDiscovery>(ctx_->rt(), _conf, &ctx_->metrics())),
      dialer_(dialer ? std::move(dialer) : std::make_unique<ServiceDialer>()) {}

// The health API listens on every interface at the port of -hca, whatever host it names.
std::string Server::healthAddress() const {
  std::string port = _conf.HealthPort;
  port.erase(std::remove(port.begin(), port.end(), ':'), port.end());
  return ":" + port;
}

// A health API that cannot listen fails the start: a server that says it serves one must.
Result<> Server::Listen() {
  if (tokenSecured_ || _conf.HealthPort.empty()) {
    return ok();
  }
  return ctx_->reserve(healthAddress(), "-hca");
}

Task<Result<>> Server::Hire() {
  if (!_conf.IsValidSettings()) {
    co_return err("agent config was unsuccessful.");
  }
  if (auto r = co_await dialer_->start(); !r) {
    co_return r;
  }
  ctx_->metrics().observe([this] { return reg_.sessions.size(); }, [this] { return reg_.supers.size(); });
  if (!tokenSecured_ && !_conf.HealthPort.empty()) {
    ctx_->route("/health", this, &Server::Health);
    ctx_->routeObservability([this](net::HttpExchange& ex) { return AgentHealthAuthorised(ex, _conf, kHealthRealm); },
                             [this]() -> std::optional<std::string> {
                               if (reg_.supers.size() == 0) {
                                 return "no super connection to a gateway";
                               }
                               return std::nullopt;
                             });
    InfoLog("health api will be available on the local port#", healthAddress().substr(1));
    if (auto r = ctx_->serve(healthAddress(), nullptr, true); !r) {
      ctx_->stop();
      co_return r.error();
    }
  }
  ctx_->spawn(ctx_->rt().io().get_executor(), exchangeLoop());
  co_return ok();
}

void Server::StopAccepting() {
  // No new bind request can come once the super connections are gone; sessions go on.
  draining_ = true;
  for (const auto& [key, s] : reg_.supers.snapshot()) {
    s->conn->Close();
  }
}

size_t Server::Running() const { return reg_.sessions.size() + reg_.pending.size(); }

void Server::Fire() {
  draining_ = true;  // a lost super connection is not dialled again
  for (const auto& [key, s] : reg_.supers.snapshot()) {
    s->conn->Close();
  }
  // Unlike a bare process exit, a role fired inside a running process must leave nothing behind.
  ctx_->stop();
  for (const auto& [id, s] : reg_.sessions.snapshot()) {
    CloseSocket(s->server);
    s->client->Close();
  }
}

Task<void> Server::exchangeLoop() {
  asio::steady_timer sleep(co_await asio::this_coro::executor);
  const settings::Timing& timing = ctx_->timing();
  // After a failed exchange the next one comes after a jittered wait, so a fleet that lost the
  // service together does not ask again in step.
  std::optional<Redial> retry;
  while (!draining_) {
    auto period = timing.GATEWAY_LIST_VALIDATE;
    try {
      schema::GatewayList known;
      for (const auto& [key, info] : _gateway_list.snapshot()) {
        known[key] = info;
      }
      auto list = co_await discovery_->exchange(known);
      if (!list) {
        ErrLog("initial gateway list failed. re-try in next 10 sec.");
        ctx_->metrics().redial("service");
        if (!retry) {
          retry.emplace(timing.REDIAL_BASE, timing.REDIAL_CAP);
        }
        period = retry->next();
        InfoLog("the gateway list exchange is tried again in " + std::to_string(period.count()) + " ms");
      } else {
        retry.reset();
        DbgLog("gateway list exchange called.");
        for (const auto& [key, info] : *list) {
          auto url = schema::ParseUrl(util::TrimSpace(info.CFURL));
          if (!url) {
            ErrLog("invalid gateway host value. please verify in the gateway deployment. is it (-hst) set? ");
            continue;
          }
          DbgLog("CFRoutingURL:", util::RedactUrl(url->String()), "Server:", util::RedactUrl(_conf.GatewayHost.String()));
          if (url->String() == _conf.GatewayHost.String()) {
            // a fixed gateway whose super connection is lost is dialled again
            const bool redial = discovery_->fixed() && !reg_.supers.contains(key);
            if (_gateway_list.set(key, info, false) || redial) {
              const Executor ex = ctx_->rt().next().get_executor();
              ctx_->spawn(ex, admChannelReq(ex, key, info));
            }
          } else {
            InfoLog("unidentified gateway hostname", util::RedactUrl(url->String()), "bypassed from the gateway list.");
          }
        }
        for (const auto& [key, info] : _gateway_list.snapshot()) {
          if (!list->count(key)) {
            _gateway_list.erase(key);
          }
        }
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) {
        throw;  // the role is stopping
      }
      util::PanicRecovery(std::current_exception(), "core.Server.exchangeLoop");
    } catch (...) {
      util::PanicRecovery(std::current_exception(), "core.Server.exchangeLoop");
    }
    sleep.expires_after(period);
    co_await sleep.async_wait(use_awaitable);
  }
}

void Server::markInactive(const std::string& key) {
  _gateway_list.update(key, [](schema::GatewayInfo& g) { g.Active = false; });
}

Task<void> Server::admChannelReq(Executor ex, std::string key, schema::GatewayInfo info) {
  DbgLog("retried by", key);
  if (draining_ || reg_.supers.contains(key)) {
    co_return;
  }
  auto dialing = dialing_.insert(key, std::make_shared<bool>(true));
  if (!dialing) {
    co_return;  // this key's super connection is kept by another task
  }
  // A connection lost, or a dial that got no answer, is dialled again while the gateway is listed,
  // after a jittered wait: servers that lost one gateway together do not come back together.
  const settings::Timing& timing = ctx_->timing();
  Redial redial(timing.REDIAL_BASE, timing.REDIAL_CAP);
  asio::steady_timer wait(ex);
  bool lost = false;
  for (bool first = true;; first = false) {
    if (!first) {
      const auto delay = redial.next();
      InfoLog("dialling gateway inst#" + info.ReferenceID + " again in " + std::to_string(delay.count()) + " ms");
      ctx_->metrics().redial("gateway");
      wait.expires_after(delay);
      co_await wait.async_wait(use_awaitable);
      auto listed = _gateway_list.get(key);
      if (draining_ || !listed || reg_.supers.contains(key)) {
        co_return;
      }
      info = *listed;
    }
    InfoLog("initialising super connection for gateway inst#" + info.ReferenceID);
    service::ConnectRequest record = service::ConnectRecord(_conf, ctx_->live(), dialer_->kind("admin"));
    record.Ip = util::GetCurrentIPAddrs();
    DbgLog(record.Id);
    DbgLog("connecting gateway with header:", key);
    HandshakeRefusal refusal;
    const std::optional<GatewayInstance> instance = GatewayInstance{key, info.ReferenceID};
    auto ws = co_await dialer_->dial(ex, record, instance, &refusal);
    if (!ws && !refusal.status) {
      ErrLog("super connection to gateway inst#" + info.ReferenceID + " failed: " + ws.error().msg);
      continue;  // no answer at all: not a refusal
    }
    if (!ws) {
      DbgLog(ws.error());
      DbgLog(refusal.status);
      DbgLog(refusal.body);
      // A refused handshake counts: below the limit the key is forgotten so that the next exchange
      // tries again; at the limit the gateway is marked inactive.
      int count = 0;
      _err_list.set(key, 0, false);
      _err_list.update(key, [&count](int& n) { count = ++n; });
      DbgLog(count, key);
      if (discovery_->fixed()) {
        co_return;  // nothing would list a forgotten fixed gateway again: it is only counted
      }
      if (count < kRefusalLimit) {
        _gateway_list.erase(key);
      } else {
        markInactive(key);
        _err_list.erase(key);
      }
      co_return;
    }
    WSocketPtr conn = *ws;
    conn->CountControl(ctx_->metrics().control());
    conn->CarryControlOnly();
    // The gateway pings every few seconds; a super connection that hears nothing has lost it.
    conn->WatchSilence(timing.PONG_TIMEOUT, timing.PROBE_AFTER);
    InfoLog("super connection established for gateway inst#" + info.ReferenceID);
    auto entry = reg_.supers.insert(key, std::make_shared<Super>(Super{conn, Clock::now()}));
    if (!entry) {
      conn->Close();
      co_return;
    }
    if (lost) {
      _gateway_list.update(key, [](schema::GatewayInfo& g) { g.Active = true; });
    }
    redial.up(std::chrono::steady_clock::now());
    co_await superLoop(conn);
    conn->Close();
    entry.reset();
    markInactive(key);
    lost = true;
    redial.down(std::chrono::steady_clock::now());
    if (draining_ || !_gateway_list.contains(key)) {
      co_return;
    }
  }
}

// Reads the super connection; its reader decides on each control message as it arrives (nothing
// a message asks for waits on I/O here).
Task<void> Server::superLoop(WSocketPtr super) {
  const ServerSide side = side_;
  // The binds this connection asked for: they learn of its end.
  auto mine = std::make_shared<std::vector<std::weak_ptr<Pending>>>();
  // (the sink holds its connection weakly: the connection holds the sink)
  HandleControl(*super, [this, weakSuper = std::weak_ptr<WSocket>(super), side, mine](ControlMessage m) {
    const std::string bindId = MessageBindId(m);
    auto pending = bindId.empty() ? nullptr : reg_.pending.find(bindId);
    std::optional<PendingView> view;
    if (pending) {
      view = PendingView{pending->id, pending->state.load() != Pending::Waiting};
    }
    for (const SuperAction& a : ServerStep(side, m, view)) {
      std::visit(Overloaded{LogLines{"core.Server.dispatch"},
                            [&](const act::OpenBind& o) {
                              const Executor ex = ctx_->rt().next().get_executor();
                              auto entry = reg_.pending.insert(o.bindId, std::make_shared<Pending>(o.clientId, o.gwKey, o.op, ex));
                              auto super = weakSuper.lock();
                              if (entry && super) {
                                std::erase_if(*mine, [](const auto& w) { return w.expired(); });
                                mine->push_back(entry->value());
                                ctx_->spawn(ex, bindSession(ex, std::move(*entry), std::move(super)));
                              }
                            },
                            [&](const act::NameFile& n) {
                              if (!pending->named.trySend(FileName{n.name, n.upload})) {
                                ErrLog("bind#" + n.bindId + " has its file already; the repeated name is ignored.");
                              }
                            },
                            [&](const act::DropBind&) {
                              int waiting = Pending::Waiting;
                              if (pending->state.compare_exchange_strong(waiting, Pending::Claimed)) {
                                pending->ready.close();
                              }
                            },
                            [&](const act::Claim& c) {
                              int waiting = Pending::Waiting;
                              if (pending->state.compare_exchange_strong(waiting, Pending::Claimed)) {
                                pending->ready.trySend(Claim{c.sessionId, c.resourceAddress});
                              } else {
                                ErrLog("no bind connection is waiting for bindId#" + c.bindId + " clientId#" + pending->id);
                              }
                            }},
                 a);
    }
  });
  StreamEnd end = co_await super->Drain();
  ErrLog(end.text);
  // Bind connections still waiting for their session have no one to tell them anything.
  for (const auto& weak : *mine) {
    if (auto p = weak.lock()) {
      p->ready.close();
    }
  }
}

// One bind from its request to its end.
Task<void> Server::bindSession(Executor ex, Table<Pending>::Handle entry, WSocketPtr super) {
  PendingBind p{entry.key(), entry->id, {}, {}};
  // The bind's lines; the steps' other actions are carried out in place below.
  auto logs = [](const BindActions& actions) {
    for (const BindAction& a : actions) {
      std::visit(Overloaded{LogLines{"core.Server.dispatch"}, [](const auto&) {}}, a);
    }
  };
  service::ConnectRequest record = service::ConnectRecord(_conf, ctx_->live(), dialer_->kind("server"));
  record.BindId = p.bindId;
  record.Ip = util::GetCurrentIPAddrs();
  record.OperationType = entry->op;
  DbgLog("\"gwKey\"", entry->gwKey);
  auto info = _gateway_list.get(entry->gwKey);
  if (!info) {
    ctx_->metrics().refused("no_gateway");
    logs(ServerEvent(p, BindEvent::Failed, "no gateway info found in the list."));
    // The usual cause: the gateway's usage reports stopped reaching the service for longer than
    // the service keeps an instance listed.
    ErrLog("gateway " + entry->gwKey + " of zone " + _conf.Zone +
           " is not in the connectivity service's gateway list (its usage reports have not reached the service "
           "lately): the request of client#" +
           p.clientId + " (bind#" + p.bindId + ") is refused");
    co_return;
  }
  const std::optional<GatewayInstance> instance = GatewayInstance{entry->gwKey, info->ReferenceID};
  auto ws = co_await dialer_->dial(ex, record, instance);
  if (!ws) {
    ctx_->metrics().refused("bind");
    logs(ServerEvent(p, BindEvent::Failed, ws.error().msg));
    co_return;
  }
  WSocketPtr bind = *ws;
  bind->CountControl(ctx_->metrics().control());
  entry->time = Clock::now();
  entry->opened.store(true, std::memory_order_release);
  logs(ServerEvent(p, BindEvent::Opened));

  // Its session, or the end of the wait: a bind connection whose session never comes does not stay
  // open for ever, but one that b5 claimed is that session's, whatever the clock says.
  std::optional<Claim> claim;
  {
    asio::steady_timer expiry(ex, ctx_->timing().PENDING_TIMEOUT);
    auto first = co_await (entry->ready.receive() || expiry.async_wait(asio::as_tuple(use_awaitable)));
    if (first.index() == 0) {
      claim = std::get<0>(std::move(first));
    } else if (std::get<0>(std::get<1>(first))) {
      bind->Close();  // the role is stopping
      co_return;
    } else {
      int waiting = Pending::Waiting;
      if (entry->state.compare_exchange_strong(waiting, Pending::Expired)) {
        ctx_->metrics().refused("bind");
        logs(ServerEvent(p, BindEvent::Expired));  // CloseBind and its line
        bind->Close();
        co_return;
      }
      claim = co_await entry->ready.receive();
    }
  }
  if (!claim) {
    bind->Close();  // its super connection ended, or its resource may not be dialled
    co_return;
  }
  if (entry->op == FTP_REQUEST_UPLOAD || entry->op == FTP_REQUEST_DWLOAD) {
    co_await fileSession(ex, std::move(entry), bind, super, claim->sessionId);
    co_return;
  }
  p.sessionId = claim->sessionId;
  p.resourceAddress = claim->resourceAddress;
  logs(ServerEvent(p, BindEvent::Claimed));
  auto sock = co_await DialTcp(ex, p.resourceAddress);
  if (!sock) {
    ctx_->metrics().refused("resource");
    ErrLog(sock.error());
    bind->Close();
    logs(ServerEvent(p, BindEvent::ResourceFailed));
    co_return;
  }
  TcpSocketPtr resource = *sock;
  InfoLog("successful added resource (" + p.resourceAddress + ") for clientId#" + p.clientId + " with bindId#" + p.bindId);
  std::optional<Table<Session>::Handle> session;
  for (const BindAction& a : ServerEvent(p, BindEvent::ResourceOpened)) {
    std::optional<std::string> send;
    std::visit(Overloaded{LogLines{"core.Server.dispatch"},
                          [&](const act::StartSession& s) {
                            session = reg_.sessions.insert(s.sessionId, std::make_shared<Session>(Session{resource, bind, Clock::now()}));
                            entry.reset();
                            ctx_->metrics().sessionStarted();
                          },
                          [&](const act::Send& s) { send = s.message; },
                          [&](const act::DialResource&) {}, [&](const act::CloseBind&) {}},
               a);
    if (send) {
      (void)co_await super->WriteMessage(MessageType::Ping, *send);
    }
  }
  // The gateway pings the bind connection of a session; silence means it or the link is gone.
  bind->WatchSilence(ctx_->timing().PONG_TIMEOUT, ctx_->timing().PROBE_AFTER);
  const std::string& sessionId = p.sessionId;
  const std::string& bindId = p.bindId;
  auto& usage = ctx_->live().LastUsage;
  RoleMetrics::Relay relayed = ctx_->metrics().relay();
  auto endSession = [&] {
    CloseSocket(resource);
    bind->Close();
    InfoLog("session#:", sessionId, "has been deleted.");
  };
  auto toResource = [&]() -> Task<void> {
    WsSource from{*bind};
    TcpSink to{*resource};
    PumpEnd e = co_await Pump(from, to, usage, relayed.up());
    if (e.end.kind == EndKind::CloseFrame) {
      ErrLog("client sent close signal. (session#" + sessionId + " bind#" + bindId + ")");
    }
    LogRelayEnd(relay::ServerToResource, e, sessionId, bindId);
    endSession();
  };
  auto toGateway = [&]() -> Task<void> {
    TcpSource from{*resource};
    WsSink to{*bind};
    PumpEnd e = co_await Pump(from, to, usage, relayed.down());
    LogRelayEnd(relay::ServerToGateway, e, sessionId, bindId);
    endSession();
  };
  co_await (toResource() && toGateway());
}

Task<void> Server::Health(net::HttpExchange& ex) {
  if (!AgentHealthAuthorised(ex, _conf, kHealthRealm)) {
    co_return;
  }
  std::vector<schema::ServerPool> pool;
  for (const auto& [bindId, p] : reg_.pending.snapshot()) {
    if (p->opened.load(std::memory_order_acquire)) {
      pool.push_back({bindId, p->id, p->time});
    }
  }
  std::vector<schema::ServerSConnList> sconns;
  for (const auto& [key, s] : reg_.supers.snapshot()) {
    sconns.push_back({key, s->time});
  }
  schema::ProcessFacts p = Facts(_conf);
  net::Reply(ex.res, net::http::status::ok,
             schema::SystemSrvJson(p, pool, sconns, _conf.ReferenceID, _conf.Id, _conf.GatewayHost.String()));
  co_return;
}

}  // namespace bn::tunnel
