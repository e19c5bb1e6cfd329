/*
 * Keeps one super connection to each listed gateway on the configured host and, on request, joins
 * a bind connection to a TCP resource. exchangeLoop fetches the gateway list and starts
 * admChannelReq for new keys, which dials and then stays in superLoop. There, control messages and
 * the results of helper tasks arrive through one queue, ServerStep or ServerEvent turns each into
 * actions, and the loop carries them out. A finished pair goes to xpipeTwoWay, which relays on its
 * own and no longer depends on the super connection.
 */
#include "core/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conf/service.hpp"
#include "core/connect.hpp"
#include "core/health.hpp"
#include "schema/health.hpp"
#include "util/helpers.hpp"
#include "util/log.hpp"
#include "util/netinfo.hpp"

namespace bn::core {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::use_awaitable;
using util::DbgLog;
using util::ErrLog;
using util::InfoLog;

namespace {
// Failed dials counted per gateway key before the key is marked inactive.
constexpr int kRefusalLimit = 3;
}  // namespace

// settingsAs casts by reference, so a context built around another family's settings throws
// std::bad_cast here.
Server::Server(RoleContextPtr ctx) : ctx_(std::move(ctx)), _conf(ctx_->settingsAs<conf::ServerSettings>()) {}

Task<Result<>> Server::Hire() {
  if (!_conf.IsValidSettings()) {
    co_return err("agent config was unsuccessful.");
  }
  auto self = shared_from_this();
  if (!_conf.HealthPort.empty()) {
    std::string port = _conf.HealthPort;
    // Colons are dropped so that "8080" and ":8080" both end up as ":8080" in the serve call. A
    // port that cannot be bound is only logged, and the exchange loop still starts.
    port.erase(std::remove(port.begin(), port.end(), ':'), port.end());
    ctx_->route("/health", self, &Server::Health);
    InfoLog("health api will be available on the local port#", port);
    if (auto r = ctx_->serve(":" + port); !r) {
      ErrLog(r.error());
    }
  }
  ctx_->spawn(ctx_->rt().io().get_executor(), exchangeLoop());
  co_return ok();
}

void Server::Fire() {
  for (const auto& [key, s] : _super_list.snapshot()) {
    s.conn->Close();
  }
  // Unlike a bare process exit, a role fired inside a running process must leave nothing behind.
  ctx_->stop();
  for (const auto& [id, s] : _session.snapshot()) {
    CloseSocket(s.server);
    s.client->Close();
  }
}

Task<void> Server::exchangeLoop() {
  auto self = shared_from_this();
  asio::steady_timer sleep(co_await asio::this_coro::executor);
  for (;;) {
    try {
      std::string nonce = util::RandStringRunes(4, false);
      std::string encrypted = co_await conf::GetEncryptedKey(ctx_->rt(), _conf, nonce);
      schema::GatewayReport report;
      report.GatewayList = schema::GatewayList{};
      // Inactive gateways are still in this list, so the report also carries the Active flag that
      // markInactive cleared.
      for (const auto& [key, info] : _gateway_list.snapshot()) {
        (*report.GatewayList)[key] = info;
      }
      report.EncryptedData = encrypted;
      std::string json = schema::ToJson(report);
      DbgLog(json);
      auto list = co_await conf::ExchangeGatewayList(ctx_->rt(), _conf, json);
      if (!list) {
        ErrLog("initial gateway list failed. re-try in next 10 sec.");
      } else {
        DbgLog("gateway list exchange called.");
        for (const auto& [key, info] : *list) {
          auto url = schema::ParseUrl(util::TrimSpace(info.CFURL));
          if (!url) {
            ErrLog("invalid gateway host value. please verify in the gateway deployment. is it (-hst) set? ");
            continue;
          }
          DbgLog("CFRoutingURL:", util::RedactUrl(url->String()), "Server:", util::RedactUrl(_conf.GatewayHost.String()));
          // Only gateways published under the configured host are dialled; both sides are compared
          // as the text of parsed URLs.
          if (url->String() == _conf.GatewayHost.String()) {
            // A dial starts only for a key that is new to the list. A listed key is either being
            // served or was marked inactive, and is left alone until something erases it.
            if (_gateway_list.set(key, info, false)) {
              const Executor ex = ctx_->rt().next().get_executor();
              ctx_->spawn(ex, admChannelReq(ex, key, info));
            }
          } else {
            InfoLog("unidentified gateway hostname", util::RedactUrl(url->String()), "bypassed from the gateway list.");
          }
        }
        for (const auto& [key, info] : _gateway_list.snapshot()) {
          // Erasing a key that the answer lacks also clears its inactive mark, so the gateway is
          // dialled afresh if a later answer names it again.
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
    // Outside the try, so that a failed round waits as long as a good one, and a wait aborted by
    // the role's stop throws out of the loop and ends the task.
    sleep.expires_after(ctx_->timing().GATEWAY_LIST_VALIDATE);
    co_await sleep.async_wait(use_awaitable);
  }
}

// The entry stays in the list on purpose: its presence is what keeps exchangeLoop from dialling
// the gateway again.
void Server::markInactive(const std::string& key) {
  _gateway_list.update(key, [](schema::GatewayInfo& g) { g.Active = false; });
}

Task<void> Server::admChannelReq(Executor ex, std::string key, schema::GatewayInfo info) {
  auto self = shared_from_this();
  DbgLog("retried by", key);
  if (_super_list.contains(key)) {
    co_return;
  }
  InfoLog("initialising super connection for gateway inst#" + info.ReferenceID);
  conf::ConnectRequest record = conf::ConnectRecord(_conf, ctx_->live(), "admin");
  record.Ip = util::GetCurrentIPAddrs();
  DbgLog(record.Id);
  DbgLog("connecting gateway with header:", key);
  HandshakeRefusal refusal;
  const std::optional<GatewayInstance> instance = GatewayInstance{key, info.ReferenceID};
  auto ws = co_await DialGateway(ex, record, instance, &refusal);
  if (!ws) {
    DbgLog(ws.error());
    if (refusal.status) {
      DbgLog(refusal.status);
      DbgLog(refusal.body);
    }
    // A refused handshake and an unreachable gateway count alike: below the limit the key is
    // forgotten so that the next exchange tries again; at the limit the gateway is marked inactive.
    int count = 0;
    // Creates the counter at zero if there is none yet; a count left by earlier attempts must
    // survive, or the limit would never be reached.
    _err_list.set(key, 0, false);
    _err_list.update(key, [&count](int& n) { count = ++n; });
    DbgLog(count, key);
    // With the limit at 3, counts 1 and 2 erase the key and so allow another dial, while 3 leaves
    // it listed as inactive and clears the counter.
    if (count < kRefusalLimit) {
      _gateway_list.erase(key);
    } else {
      markInactive(key);
      _err_list.erase(key);
    }
    co_return;
  }
  WSocketPtr conn = *ws;
  InfoLog("super connection established for gateway inst#" + info.ReferenceID);
  _super_list.set(key, Super{conn, Clock::now()});
  _super_time.set(key, Clock::now());
  // Does not return until the super connection has ended, so what follows is the cleanup.
  co_await superLoop(conn);
  conn->Close();
  markInactive(key);
  // Removes the entry only if it still holds this connection, so that a newer one under the same
  // key is not dropped.
  if (auto cur = _super_list.get(key); cur && cur->conn == conn) {
    _super_list.erase(key);
  }
}

// Only the loop below changes link and binds, so they need no lock. Tasks on other executors must
// not touch them and report back by pushing an event to the queue.
Task<void> Server::superLoop(WSocketPtr super) {
  auto queue = std::make_shared<util::EventQueue<Event>>(super->executor());
  ForwardControl(*super, queue);
  const ServerSide side{_conf.GatewayHost.String(), _conf.VLAN, _conf.ResourceHost, _conf.ResourcePorts};
  SuperLink link;
  std::map<std::string, WSocketPtr> binds;  // bind connections parked for their session
  auto reader = [&]() -> Task<void> {
    StreamEnd end = co_await super->Drain();
    ErrLog(end.text);
    // Closing the queue is what ends the other coroutine: next() then yields nothing, and the &&
    // at the bottom, which waits for both, can complete.
    queue->close();
  };
  auto loop = [&]() -> Task<void> {
    while (auto e = co_await queue->next()) {
      Actions actions;
      if (e->message) {
        actions = ServerStep(link, side, *e->message);
      } else {
        if (e->kind == BindEvent::Opened) {
          // Parked before ServerEvent runs, because the actions it returns look the connection up
          // in binds by its id.
          binds[e->bindId] = e->bind;
          if (auto p = link.pending.find(e->bindId); p != link.pending.end()) {
            _poolLocker.set(e->bindId, Pending{p->second.clientId, p->second.gwKey, Clock::now()});
            // Nothing cancels this timer when the session starts, so an Expired event can also
            // arrive for a bind id that is no longer waiting.
            ctx_->spawn(e->bind->executor(), expire(queue, e->bind->executor(), e->bindId));
          }
        }
        actions = ServerEvent(link, e->kind, e->bindId, e->detail);
      }
      for (const Action& a : actions) {
        if (LogAction(a, "core.Server.dispatch")) {
          continue;
        }
        switch (a.act) {
          case Act::OpenBind: {
            // Dialling in a task of its own keeps this loop free for further control messages; the
            // outcome comes back as an Opened or Failed event.
            const Executor ex = ctx_->rt().next().get_executor();
            ctx_->spawn(ex, addServerInst(queue, ex, a.key, a.extra));
            break;
          }
          case Act::DialResource:
            if (auto b = binds.find(a.key); b != binds.end()) {
              // The resource is dialled on the bind connection's executor, so both ends of the
              // later session run on the same one.
              ctx_->spawn(b->second->executor(),
                          addResourceInst(queue, b->second->executor(), a.key, a.text, link.pending[a.key].clientId));
            }
            break;
          case Act::StartSession: {
            // The resource comes from the event in hand, so this action has to result from a
            // ResourceOpened event. Taking the connection out of binds hands it to the session;
            // otherwise the cleanup after the loop would close a live relay.
            WSocketPtr bind = binds[a.key];
            binds.erase(a.key);
            _poolLocker.erase(a.key);
            _session.set(a.text, Session{e->resource, bind, Clock::now()});
            ctx_->spawn(bind->executor(), xpipeTwoWay(bind, e->resource, a.text, a.key));
            break;
          }
          case Act::CloseBind:
            if (auto b = binds.find(a.key); b != binds.end()) {
              b->second->Close();
              binds.erase(b);
            }
            _poolLocker.erase(a.key);
            break;
          case Act::Send:
            (void)co_await super->WriteMessage(MessageType::Ping, a.text);
            break;
          default:
            break;
        }
      }
    }
  };
  // Both lambdas capture locals by reference, which is sound because this frame waits here until
  // both are done.
  co_await (reader() && loop());
  // Bind connections still waiting for their session have no one to tell them anything.
  for (auto& [bindId, conn] : binds) {
    conn->Close();
    _poolLocker.erase(bindId);
  }
}

Task<void> Server::addServerInst(EventQueuePtr queue, Executor ex, std::string bindId, std::string gwKey) {
  auto self = shared_from_this();
  conf::ConnectRequest record = conf::ConnectRecord(_conf, ctx_->live(), "server");
  record.BindId = bindId;
  record.Ip = util::GetCurrentIPAddrs();
  record.OperationType = TCP_REQUEST;
  DbgLog("\"gwKey\"", gwKey);
  auto info = _gateway_list.get(gwKey);
  // The exchange loop may have removed the gateway since the request was queued, so a missing
  // entry is reported as a failed bind.
  if (!info) {
    queue->push(Event(BindEvent::Failed, bindId, "no gateway info found in the list."));
    co_return;
  }
  const std::optional<GatewayInstance> instance = GatewayInstance{gwKey, info->ReferenceID};
  auto ws = co_await DialGateway(ex, record, instance);
  if (!ws) {
    queue->push(Event(BindEvent::Failed, bindId, ws.error().msg));
    co_return;
  }
  Event opened(BindEvent::Opened, bindId);
  opened.bind = *ws;
  // push returns false once the queue is closed. The local pointer still refers to the connection
  // after the move, so it can be closed here.
  if (!queue->push(std::move(opened))) {
    (*ws)->Close();  // its super connection is gone
  }
}

Task<void> Server::addResourceInst(EventQueuePtr queue, Executor ex, std::string bindId, std::string address,
                                   std::string clientId) {
  auto sock = co_await DialTcp(ex, address);
  if (!sock) {
    ErrLog(sock.error());
    queue->push(Event(BindEvent::ResourceFailed, bindId));
    co_return;
  }
  InfoLog("successful added resource (" + address + ") for clientId#" + clientId + " with bindId#" + bindId);
  Event opened(BindEvent::ResourceOpened, bindId);
  opened.resource = *sock;
  // As with a bind connection, a resource that nobody will collect is closed at once.
  if (!queue->push(std::move(opened))) {
    CloseSocket(*sock);
  }
}

// A bind connection whose session never comes does not stay open for ever.
Task<void> Server::expire(EventQueuePtr queue, Executor ex, std::string bindId) {
  asio::steady_timer t(ex, ctx_->timing().PENDING_TIMEOUT);
  auto [ec] = co_await t.async_wait(asio::as_tuple(use_awaitable));
  // An error means the wait was cancelled, as when the role stops, and then there is nothing to
  // expire.
  if (!ec) {
    queue->push(Event(BindEvent::Expired, bindId));
  }
}

// Relays both directions at once. Whichever pump ends first calls DeleteSession, which closes both
// connections; that makes the other pump fail as well, so the && completes.
Task<void> Server::xpipeTwoWay(WSocketPtr bind, TcpSocketPtr resource, std::string sessionId, std::string bindId) {
  auto self = shared_from_this();
  auto& usage = ctx_->live().LastUsage;
  auto toResource = [&]() -> Task<void> {
    WsSource from{*bind};
    TcpSink to{*resource};
    PumpEnd e = co_await Pump(from, to, usage);
    if (e.end.kind == EndKind::CloseFrame) {
      ErrLog("client sent close signal. (session#" + sessionId + " bind#" + bindId + ")");
    }
    LogRelayEnd(relay::ServerToResource, e, sessionId, bindId);
    DeleteSession(sessionId);
  };
  auto toGateway = [&]() -> Task<void> {
    TcpSource from{*resource};
    WsSink to{*bind};
    PumpEnd e = co_await Pump(from, to, usage);
    LogRelayEnd(relay::ServerToGateway, e, sessionId, bindId);
    DeleteSession(sessionId);
  };
  co_await (toResource() && toGateway());
}

void Server::DeleteSession(const std::string& sessionId) {
  try {
    // take removes the entry as it returns it, so of the two calls per session only the first
    // closes anything. Here server is the resource's TCP socket and client the bind connection, as
    // StartSession stored them.
    if (auto s = _session.take(sessionId)) {
      CloseSocket(s->server);
      s->client->Close();
    }
    InfoLog("session#:", sessionId, "has been deleted.");
  } catch (...) {
    ErrLog("exception in removing session#", sessionId);
    util::PanicRecovery(std::current_exception(), "core.Server.DeleteSession");
  }
}

Task<void> Server::Health(net::HttpExchange& ex) {
  if (!AgentHealthAuthorised(ex, _conf, "Vola Server Health APIs")) {
    co_return;
  }
  std::vector<schema::ServerPool> pool;
  // Lists bind connections still waiting for their session; superLoop drops the entry when the
  // session starts or the bind is closed.
  for (const auto& [bindId, p] : _poolLocker.snapshot()) {
    pool.push_back({bindId, p.id, p.time});
  }
  std::vector<schema::ServerSConnList> sconns;
  for (const auto& [key, s] : _super_list.snapshot()) {
    // Falls back to the time stored with the connection if the separate time table has no entry
    // for the key.
    sconns.push_back({key, _super_time.get(key).value_or(s.time)});
  }
  schema::ProcessFacts p = Facts(_conf);
  net::Reply(ex.res, net::http::status::ok,
             schema::SystemSrvJson(p, pool, sconns, _conf.ReferenceID, _conf.Id, _conf.GatewayHost.String()));
  co_return;
}

}  // namespace bn::core
