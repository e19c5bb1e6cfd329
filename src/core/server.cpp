#include "core/server.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conf/service.hpp"
#include "core/connect.hpp"
#include "core/health.hpp"
#include "core/relay.hpp"
#include "schema/health.hpp"
#include "util/helpers.hpp"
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

std::chrono::milliseconds GATEWAY_LIST_VALIDATE() { return ProcessTiming().GATEWAY_LIST_VALIDATE; }

std::chrono::milliseconds PENDING_TIMEOUT() { return ProcessTiming().PENDING_TIMEOUT; }

namespace {
constexpr auto kPendingPoll = std::chrono::milliseconds(100);
constexpr int kRefusalLimit = 3;

Task<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(use_awaitable));
}
}  // namespace

Server::Server(std::shared_ptr<const conf::Config> conf, util::Runtime& rt) : _conf(std::move(conf)), rt_(rt) {}

void Server::Hire() {
  if (!_conf->IsValidSettings()) {
    throw Failure("agent config was unsuccessful.");
  }
  auto self = shared_from_this();
  if (!_conf->HealthPort.empty()) {
    std::string port = _conf->HealthPort;
    port.erase(std::remove(port.begin(), port.end(), ':'), port.end());
    net::DefaultRouter().handle("/health", [self](net::HttpExchange& ex) { return self->Health(ex); });
    InfoLog("health api will be available on the local port#", port);
    if (auto acc = net::Listen(rt_.io().get_executor(), ":" + port)) {
      util::spawnTask(rt_.io().get_executor(), net::Serve(std::move(*acc), net::DefaultRouter()));
    } else {
      ErrLog(acc.error());
    }
  }
  util::spawnTask(rt_.io().get_executor(), exchangeLoop());
}

void Server::Fire() {
  for (const auto& [key, s] : _super_list.snapshot()) {
    s.conn->Close();
  }
}

Task<void> Server::exchangeLoop() {
  auto self = shared_from_this();
  for (;;) {
    try {
      std::string nonce = util::RandStringRunes(4, false);
      std::string encrypted = co_await conf::GetEncryptedKey(rt_, *_conf, nonce);
      schema::GatewayReport report;
      report.GatewayList = schema::GatewayList{};
      for (const auto& [key, info] : _gateway_list.snapshot()) {
        (*report.GatewayList)[key] = info;
      }
      report.EncryptedData = encrypted;
      std::string json = schema::ToJson(report);
      DbgLog(json);
      auto list = co_await conf::ExchangeGatewayList(rt_, *_conf, json);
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
          DbgLog("CFRoutingURL:", url->String(), "Server:", _conf->GatewayHost.String());
          if (url->String() == _conf->GatewayHost.String()) {
            if (_gateway_list.set(key, info, false)) {
              util::spawnTask(rt_.io().get_executor(), admChannelReq(key, info));
            }
          } else {
            InfoLog("unidentified gateway hostname", url->String(), "bypassed from the gateway list.");
          }
        }
        for (const auto& [key, info] : _gateway_list.snapshot()) {
          if (!list->count(key)) {
            _gateway_list.erase(key);
          }
        }
      }
    } catch (...) {
      util::PanicRecovery(std::current_exception(), "core.Server.exchangeLoop");
    }
    co_await sleepFor(GATEWAY_LIST_VALIDATE());
  }
}

void Server::markInactive(const std::string& key) {
  _gateway_list.update(key, [](schema::GatewayInfo& g) { g.Active = false; });
}

Task<void> Server::admChannelReq(std::string key, schema::GatewayInfo info) {
  auto self = shared_from_this();
  DbgLog("retried by", key);
  if (_super_list.contains(key)) {
    co_return;
  }
  InfoLog("initialising super connection for gateway inst#" + info.ReferenceID);
  conf::ConnectRequest copy = conf::ConnectRecord(*_conf, *_conf->live, "admin");
  copy.Ip = util::GetCurrentIPAddrs();
  DbgLog(copy.Id);
  DbgLog("connecting gateway with header:", key);
  Strand strand = asio::make_strand(rt_.io());
  HandshakeRefusal refusal;
  // A named instance: g++ 12 destroys brace-built temporaries of a co_await expression twice.
  const std::optional<GatewayInstance> instance = GatewayInstance{key, info.ReferenceID};
  auto ws = co_await DialGateway(strand, copy, instance, &refusal);
  if (!ws) {
    DbgLog(ws.error());
    if (refusal.status) {
      DbgLog(refusal.status);
      DbgLog(refusal.body);
    }
    // A refused handshake and an unreachable gateway count alike: below the limit the key is
    // forgotten so that the next exchange tries again; at the limit the gateway is marked inactive.
    int count = 0;
    _err_list.set(key, 0, false);
    _err_list.update(key, [&count](int& n) { count = ++n; });
    DbgLog(count, key);
    if (count < kRefusalLimit) {
      _gateway_list.erase(key);
    } else {
      markInactive(key);
      _err_list.erase(key);
    }
    co_return;
  }
  WSocketPtr conn = *ws;
  std::weak_ptr<WSocket> weak = conn;
  conn->SetPingHandler(ControlHandler([this, weak](ControlMessage m) -> Result<> {
    if (auto c = weak.lock()) {
      return adminPingHandler(c, std::move(m));
    }
    return ok();
  }));
  InfoLog("super connection established for gateway inst#" + info.ReferenceID);
  _super_list.set(key, Super{conn, Clock::now()});
  _super_time.set(key, Clock::now());
  for (;;) {
    auto r = co_await conn->NextReader();
    if (!r) {
      ErrLog(r.error());
      break;
    }
  }
  conn->Close();
  markInactive(key);
  if (auto cur = _super_list.get(key); cur && cur->conn == conn) {
    _super_list.erase(key);
  }
}

Result<> Server::adminPingHandler(WSocketPtr super, ControlMessage m) {
  util::spawnTask(rt_.io().get_executor(), dispatch(std::move(super), std::move(m)));
  return ok();
}

Task<void> Server::dispatch(WSocketPtr super, ControlMessage m) {
  auto self = shared_from_this();
  const std::string code = m[MSG_CODE];
  if (code == BIND_REQUEST) {
    InfoLog("client#" + m[CLIENT_ID] + " requests connection with the bind id#" + m[BIND_ID] + ".");
    util::spawnTask(rt_.io().get_executor(), addServerInst(m, TCP_REQUEST));
  } else if (code == SERVER_STANDBY) {
    InfoLog("server standby in the gateway with session#", m[SESSION_ID]);
  } else if (code == SESSION_READY) {
    auto parts = util::Split(m[RESPNSE_DATA], '|');
    if (parts.size() < 5) {
      throw Failure("runtime error: index out of range [4] with length " + std::to_string(parts.size()));
    }
    InfoLog("gateway connection{host=" + _conf->GatewayHost.String() + ", session=" + parts[0] + ",gatewayId=" +
            parts[3] + "} established for client# " + parts[1] + " with bindId#" + parts[2] +
            ", to VLAN address: " + parts[4] + " if -vln is enabled.");
    m.set(SESSION_ID, parts[0]);
    m.set(CLIENT_ID, parts[1]);
    m.set(BIND_ID, parts[2]);
    m.set(GATEWAY_KEY, parts[3]);
    m.set(RESOURCE_ADDR, parts[4]);
    const std::string sessionId = parts[0], bindId = parts[2];
    auto pending = co_await xfetchPendingCSocketInPool(parts[1], bindId);
    if (!pending) {
      co_return;
    }
    auto resource = co_await addResourceInst(m, pending->client->strand());
    // Out of the pool, and its expiry wait told so.
    auto release = [&] {
      _poolLocker.erase(bindId);
      pending->claimed->trySend(true);
    };
    if (!resource) {
      pending->client->Close();
      release();
      throw Failure("failed to add resource for bindId: " + bindId + ". the client connection has been removed from the pool.");
    }
    _session.set(sessionId, Session{resource, pending->client, Clock::now()});
    util::spawnTask(pending->client->strand(), xpipeTwoWay(pending->client, resource, sessionId, bindId));
    release();
    InfoLog("session#", sessionId, "created. client has been picked from the pool. Beginning two-way piping.");
    const std::string ack = ComposeControl({{MSG_CODE, SERVER_ACK}, {SESSION_ID, sessionId}, {BIND_ID, bindId}});
    (void)co_await super->WriteMessage(MessageType::Ping, ack);
    InfoLog("connection has been picked up and removed from the pool with bindId#", bindId);
  }
}

Task<void> Server::addServerInst(ControlMessage m, std::string op) {
  auto self = shared_from_this();
  const std::string bindId = m[BIND_ID], clientId = m[CLIENT_ID], gwKey = m[GATEWAY_KEY];
  WSocketPtr conn;
  {  // the settings copy is not kept while the connection waits
    conf::ConnectRequest copy = conf::ConnectRecord(*_conf, *_conf->live, "server");
    copy.BindId = bindId;
    copy.Ip = util::GetCurrentIPAddrs();
    copy.OperationType = op;
    DbgLog(m.members(), "\"gwKey\"", gwKey);
    auto info = _gateway_list.get(gwKey);
    if (!info) {
      throw Failure("no gateway info found in the list.");
    }
    const std::optional<GatewayInstance> instance = GatewayInstance{gwKey, info->ReferenceID};
    auto ws = co_await DialGateway(asio::make_strand(rt_.io()), copy, instance);
    if (!ws) {
      throw Failure(ws.error());
    }
    conn = *ws;
  }
  auto claimed = std::make_shared<util::OneSlot<bool>>(co_await asio::this_coro::executor);
  _poolLocker.set(bindId, Pending{clientId, conn, bindId, gwKey, Clock::now(), claimed});
  if (auto w = _pendingWake.get(bindId)) {
    (*w)->trySend(true);
  }
  InfoLog("server has been successfully created for clientId#" + clientId + " with bindId#" + bindId);
  // A bind connection whose session never comes does not stay open for ever. The wait ends as soon
  // as a session takes the connection and holds no reference to it, so a finished session frees it.
  asio::steady_timer expiry(conn->strand(), PENDING_TIMEOUT());
  conn.reset();
  co_await (claimed->receive() || expiry.async_wait(asio::as_tuple(use_awaitable)));
  if (auto p = _poolLocker.get(bindId); p && p->claimed == claimed) {
    _poolLocker.erase(bindId);
    p->client->Close();
    ErrLog("bind#", bindId, "expired without a session and has been removed from the pool.");
  }
}

Task<std::optional<Server::Pending>> Server::xfetchPendingCSocketInPool(std::string clientId, std::string bindId) {
  auto deadline = std::chrono::steady_clock::now() + PENDING_TIMEOUT();
  // The session often comes before its bind connection has been stored: the store wakes this wait
  // at once, the poll stays as the fallback.
  auto wake = std::make_shared<util::OneSlot<bool>>(co_await asio::this_coro::executor);
  _pendingWake.set(bindId, wake);
  struct Unregister {
    Locker<std::shared_ptr<util::OneSlot<bool>>>& wakes;
    const std::string& bindId;
    const std::shared_ptr<util::OneSlot<bool>>& mine;
    ~Unregister() {
      if (auto w = wakes.get(bindId); w && *w == mine) {
        wakes.erase(bindId);
      }
    }
  } unregister{_pendingWake, bindId, wake};
  asio::steady_timer poll(co_await asio::this_coro::executor);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto p = _poolLocker.get(bindId); p && p->id == clientId) {
      InfoLog("websocket is found in the pool for clientId#", clientId);
      co_return p;
    }
    poll.expires_after(kPendingPoll);
    co_await (wake->receive() || poll.async_wait(asio::as_tuple(use_awaitable)));
  }
  ErrLog("no bind connection arrived for bindId#", bindId, "clientId#", clientId);
  co_return std::nullopt;
}

Task<std::shared_ptr<tcp::socket>> Server::addResourceInst(const ControlMessage& m, Strand strand) {
  std::string ports = _conf->ResourcePorts;
  ports.erase(std::remove(ports.begin(), ports.end(), ':'), ports.end());
  std::string address = _conf->VLAN ? m[RESOURCE_ADDR] : _conf->ResourceHost + ":" + ports;
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    ErrLog("dial tcp " + address + ": missing port in address");
    co_return nullptr;
  }
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto [rec, results] = co_await ResolveTcp(strand, host, port);
  if (rec) {
    ErrLog("dial tcp " + address + ": " + rec.message());
    co_return nullptr;
  }
  auto sock = std::make_shared<tcp::socket>(strand);
  auto [cec, ep] = co_await asio::async_connect(*sock, results, asio::as_tuple(use_awaitable));
  if (cec) {
    ErrLog("dial tcp " + address + ": connect: " + cec.message());
    co_return nullptr;
  }
  boost::system::error_code ignored;
  sock->set_option(tcp::no_delay(true), ignored);
  InfoLog("successful added resource (" + address + ") for clientId#" + m[CLIENT_ID] + " with bindId#" + m[BIND_ID]);
  co_return sock;
}

Task<void> Server::xpipeTwoWay(WSocketPtr bind, std::shared_ptr<tcp::socket> resource, std::string sessionId,
                               std::string bindId) {
  auto self = shared_from_this();
  const std::string ids = "(session#" + sessionId + " bind#" + bindId + ")";
  bind->SetCloseHandler([ids](int, std::string_view) -> Result<> {
    ErrLog("client sent close signal. " + ids);
    return ok();
  });
  auto& usage = _conf->live->LastUsage;
  // One direction ended: say how (reading its source or writing its sink), then end the session.
  auto ended = [&](const PumpEnd& e, const std::string& source, const std::string& sink) {
    if (e.readFailed && e.eof) {
      InfoLog("EOF occurred in " + source + " reading. " + ids);
    } else if (e.readFailed) {
      ErrLog("exception occurred in " + source + " reading. err:" + e.error + " " + ids);
    } else {
      ErrLog("exception occurred in " + sink + " writing. err:" + e.error + " " + ids);
    }
    DeleteSession(sessionId);
  };
  auto toResource = [&]() -> Task<void> {
    PumpEnd e = co_await WsToTcp(*bind, *resource, usage);
    ended(e, "wsocket client", "tcp server");
  };
  auto toGateway = [&]() -> Task<void> {
    PumpEnd e = co_await TcpToWs(*resource, *bind, usage);
    ended(e, "tcp server", "wsocket client");
  };
  co_await (toResource() && toGateway());
}

void Server::DeleteSession(const std::string& sessionId) {
  try {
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
  if (!AgentHealthAuthorised(ex, *_conf, "Vola Server Health APIs")) {
    co_return;
  }
  std::vector<schema::ServerPool> pool;
  for (const auto& [bindId, p] : _poolLocker.snapshot()) {
    pool.push_back({bindId, p.id, p.time});
  }
  std::vector<schema::ServerSConnList> sconns;
  for (const auto& [key, s] : _super_list.snapshot()) {
    sconns.push_back({key, _super_time.get(key).value_or(s.time)});
  }
  schema::ProcessFacts p = Facts(*_conf);
  net::Reply(ex.res, net::http::status::ok,
              schema::SystemSrvJson(p, pool, sconns, _conf->ReferenceID, _conf->Id, _conf->GatewayHost.String()));
  co_return;
}

}  // namespace bn::core
