#include "core/gateway.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conf/service.hpp"
#include "core/health.hpp"
#include "schema/health.hpp"
#include "util/branding.hpp"
#include "util/helpers.hpp"
#include "net/http_server.hpp"
#include "net/ipfilter.hpp"
#include "util/log.hpp"
#include "util/netinfo.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace bn::core {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using util::DbgLog;
using util::ErrLog;
using util::InfoLog;

namespace {
const char* const kRefusal = "error occurred during the request. verify with the gateway owner for more detail.";

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// How a relay read ended: an end of stream at info level, anything else as an error. The server
// side's end-of-stream line has no blank before "bind#".
void logReadEnd(const std::string& side, const Error& e, const std::string& sessionId, const std::string& bindId,
                const char* eofGap = " ") {
  if (contains(e.msg, "EOF")) {
    InfoLog("EOF occurred in " + side + " reading. (session#" + sessionId + eofGap + "bind#" + bindId + ")");
  } else {
    ErrLog("exception occurred in " + side + " reading. err:" + e.msg + " (session#" + sessionId + " bind#" + bindId +
           ")");
  }
}
}  // namespace

std::chrono::milliseconds PAIRING_TIMEOUT() { return ProcessTiming().PAIRING_TIMEOUT; }

std::string SuperKey(const conf::ConnectRequest& c) { return c.Id + c.ReferenceID + c.GroupID; }

Gateway::Gateway(std::shared_ptr<const conf::Config> conf, util::Runtime& rt) : _conf(std::move(conf)), rt_(rt) {}

void Gateway::Hire() {
  if (!_conf->IsValidSettings()) {
    throw Failure("agent config was unsuccessful.");
  }
  auto self = shared_from_this();
  net::DefaultRouter().handle("/agent", [self](net::HttpExchange& ex) { return self->BNRequest(ex); });
  net::DefaultRouter().handle("/health", [self](net::HttpExchange& ex) { return self->Health(ex); });
  auto acc = net::Listen(rt_.io().get_executor(), _conf->FuseModePort);
  if (!acc) {
    throw Failure(acc.error());
  }
  port_ = acc->local_endpoint().port();
  util::spawnTask(rt_.io().get_executor(), net::Serve(std::move(*acc), net::DefaultRouter()));
  InfoLog("gateway is listening on the port#", _conf->FuseModePort);
}

// Every check of a connect request before the upgrade; a failure is the reason for the 401.
Task<Result<>> Gateway::admit(net::HttpExchange& ex, std::shared_ptr<conf::ConnectRequest>& rconf) {
  std::string xff(ex.req["x-forwarded-for"]);
  DbgLog(xff.empty() ? ex.remote : xff);
  net::IpFilter filter{_conf->WhiteList, _conf->BlockList};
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
  rconf = std::make_shared<conf::ConnectRequest>(std::move(*decoded));
  DbgLog(rconf->Ip, "_rconf.GatewayHost.Host", rconf->GatewayHost.Host, "GatewayHost:Host", _conf->GatewayHost.Host);
  if (rconf->GatewayHost.Host.empty() || rconf->GatewayHost.Host != _conf->GatewayHost.Host) {
    co_return err("unidentified gateway hostname from the request.");
  }
  std::string auth(ex.req[util::Branding().HEADER_AUTH]);
  if (auth.empty()) {
    co_return err("incompatible authorization header.");
  }
  rconf->CFToken = auth;
  if (!co_await conf::TokenValidation(rt_, *_conf, auth)) {
    co_return err("authentication failed. verify oauth token and zone id.");
  }
  if (rconf->ClientType == "client") {
    bool found = false;
    for (const auto& [key, a] : _adm_conn.snapshot()) {
      if (contains(key, rconf->TargetServerId) && contains(key, rconf->GroupID)) {
        found = true;
        break;
      }
    }
    if (!found) {
      co_return err("superconn associated with server agent#" + rconf->TargetServerId + " could not be found.");
    }
    InfoLog("a superconn is identified for server agent#", rconf->TargetServerId);
    if (rconf->Id == rconf->TargetServerId) {
      co_return err("group validation failed. verify the agent ids. id(s):" + rconf->Id);
    }
    auto groups = co_await conf::GroupValidation(rt_, *_conf, rconf->Id, rconf->TargetServerId);
    if (!groups || groups->GroupIds.empty() || !util::StringInSlice(rconf->GroupID, groups->GroupIds)) {
      co_return err(
          "group is invalid. verify the service connection/detail or if the agent ids are in the same group. agent "
          "ids: " +
          rconf->Id + ", " + rconf->TargetServerId);
    }
  }
  if (_session.size() > MAX_SESSIONS - 1) {
    co_return err("maximum 50 sessions exceeded. try again later.");
  }
  if (rconf->ClientType == "admin" && _adm_conn.contains(SuperKey(*rconf))) {
    co_return err("connection reject for agent# " + rconf->Id + " due to a duplicate super channel.");
  }
  co_return ok();
}

Task<void> Gateway::BNRequest(net::HttpExchange& ex) {
  std::shared_ptr<conf::ConnectRequest> rconf;
  if (auto r = co_await admit(ex, rconf); !r) {
    util::PanicRecovery(std::make_exception_ptr(Failure(r.error())), "core.Gateway.BNRequest");
    net::Reply(ex.res, net::http::status::unauthorized, kRefusal, "text/plain; charset=utf-8");
    co_return;
  }
  auto ws = co_await AcceptWebSocket(ex, static_cast<int>(rconf->CompressionLevel));
  if (!ws) {
    util::PanicRecovery(std::make_exception_ptr(Failure(ws.error())), "core.Gateway.BNRequest");
    co_return;
  }
  auto a = std::make_shared<Agent>();
  a->Id = rconf->Id;
  a->Conn = *ws;
  a->Options = rconf;
  if (auto r = a->Conn->SetCompressionLevel(static_cast<int>(rconf->CompressionLevel)); !r) {
    ErrLog("compression level ", rconf->CompressionLevel, "is invalid. err:", r.error());
    a->Conn->Close();
    co_return;
  }
  const std::string& kind = rconf->ClientType;
  if (kind == "admin") {
    onAdmin(a);
  } else if (kind == "client") {
    onClient(a);
  } else if (kind == "server") {
    co_await onServer(a);
  } else {
    a->Conn->Close();  // a kind no handler serves
  }
}

void Gateway::onAdmin(const AgentPtr& a) {
  std::string key = SuperKey(*a->Options);
  std::weak_ptr<Agent> weak = a;
  a->Conn->SetPingHandler(ControlHandler([this, weak](ControlMessage m) -> Result<> {
    if (auto s = weak.lock()) {
      return adminPingHandler(s, std::move(m));
    }
    return ok();
  }));
  if (!_adm_conn.set(key, a, false)) {
    // a second super connection raced the first past the duplicate check
    ErrLog("connection reject for agent# " + a->Id + " due to a duplicate super channel.");
    a->Conn->Close();
    return;
  }
  StopChannel stop = KeepAlive(a);
  util::spawnTask(a->Conn->strand(), superReader(a, key, stop));
}

Task<void> Gateway::superReader(AgentPtr a, std::string key, StopChannel keepAlive) {
  for (;;) {
    auto r = co_await a->Conn->NextReader();
    if (!r) {
      ErrLog(r.error());
      break;
    }
  }
  a->Conn->Close();
  if (auto cur = _adm_conn.get(key); cur && *cur == a) {
    _adm_conn.erase(key);
  }
  keepAlive->trySend(true);
  InfoLog("support connection for Server Agent Id#" + a->Id + " has been deleted.");
}

void Gateway::onClient(const AgentPtr& a) {
  numOfconn().fetch_add(1);
  std::weak_ptr<Agent> weak = a;
  a->Conn->SetPingHandler(ControlHandler([this, weak](ControlMessage m) -> Result<> {
    if (auto c = weak.lock()) {
      return clientPingHandler(c, std::move(m));
    }
    return ok();
  }));
  std::string bindId = util::RandStringRunes(10, false);
  a->BindId = bindId;
  a->SessionIdChan = std::make_shared<util::OneSlot<std::string>>(a->Conn->strand());
  _client_pool.set(bindId, a);
  util::spawnTask(a->Conn->strand(), ClientPiping(a, bindId));
  std::string op = a->Options->OperationType;
  std::string code = op == FTP_REQUEST_UPLOAD || op == FTP_REQUEST_DWLOAD ? FTP_REQUEST : CONN_REQUEST;
  util::spawnTask(a->Conn->strand(), [a, msg = ComposeControl({{MSG_CODE, code}, {BIND_ID, bindId}})]() -> Task<void> {
    co_await SendControl(*a->Conn, msg);
  });
}

Task<void> Gateway::onServer(AgentPtr a) {
  numOfconn().fetch_add(1);
  InfoLog("received server# " + a->Id + " request");
  const std::string bindId = a->Options->BindId;
  if (bindId.empty()) {
    util::PanicRecovery(std::make_exception_ptr(Failure("server tried connecting without a bindId.")),
                        "core.Gateway.BNRequest");
    a->Conn->Close();
    co_return;
  }
  auto super = _adm_conn.get(SuperKey(*a->Options));
  if (!super) {
    util::PanicRecovery(std::make_exception_ptr(Failure("super connection does not exist. server#" + a->Id)),
                        "core.Gateway.BNRequest");
    a->Conn->Close();
    co_return;
  }
  auto client = _client_pool.get(bindId);
  if (!client) {
    // (composed outside the co_await: g++ 12 mishandles brace lists inside one)
    const std::string standby =
        ComposeControl({{MSG_CODE, SERVER_STANDBY}, {BIND_ID, bindId}, {GATEWAY_KEY, gatewayKey()}});
    co_await SendControl(*(*super)->Conn, standby);
    a->Conn->Close();  // nothing will pair it
    co_return;
  }
  std::string sessionId = util::RandStringRunes(10, false);
  InfoLog("piping server# " + a->Id + " request");
  util::spawnTask(a->Conn->strand(), ServerPiping(a, *client, sessionId, bindId));
  std::string desc = sessionId + "|" + (*client)->Id + "|" + bindId + "|" + _conf->GatewayID + "|" +
                     (*client)->Options->ResourceAddress;
  const std::string ready = ComposeControl({{MSG_CODE, SESSION_READY}, {RESPNSE_DATA, desc}});
  co_await SendControl(*(*super)->Conn, ready);
  InfoLog("ping server# " + a->Id + " via super conn.");
}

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

Result<> Gateway::clientPingHandler(const AgentPtr& client, ControlMessage m) {
  try {
    const std::string& bindId = m[BIND_ID];
    auto pooled = _client_pool.get(bindId);
    if (!pooled) {
      std::string text = "client not found in the pool with the bindId#" + bindId + ". connection aborted.";
      ErrLog(text);
      return err(text);
    }
    std::string key = getTheLowestRatingServer((*pooled)->Options->TargetServerId, (*pooled)->Options->GroupID);
    auto super = key.empty() ? std::nullopt : _adm_conn.get(key);
    if (!super) {
      client->Conn->Close();
      _client_pool.erase(bindId);
      std::string text = "super connection not found with the bindId:" + bindId +
                         ", serverId:" + (*pooled)->Options->TargetServerId + ". connection aborted.";
      ErrLog(text);
      return err(text);
    }
    (*super)->UsageRate.fetch_add(1);
    if (m[MSG_CODE] == CONN_ACK) {
      std::string clientId = (*pooled)->Id;
      std::string gk = gatewayKey();
      std::string msg = ComposeControl({{MSG_CODE, BIND_REQUEST}, {BIND_ID, bindId}, {CLIENT_ID, clientId}, {GATEWAY_KEY, gk}});
      util::spawnTask((*super)->Conn->strand(), [s = *super, msg, bindId, clientId, gk]() -> Task<void> {
        if (co_await SendControl(*s->Conn, msg)) {
          InfoLog("client acknowledged the connection. requesting server callback with bindId: " + bindId +
                  ", clientId: " + clientId + ", gatewayKey: " + gk);
        }
      });
    }
  } catch (...) {
    util::PanicRecovery(std::current_exception(), "core.Gateway.clientPingHandler");
  }
  return ok();
}

Result<> Gateway::adminPingHandler(const AgentPtr&, ControlMessage m) {
  try {
    if (m[MSG_CODE] != SERVER_ACK) {
      return ok();
    }
    const std::string bindId = m[BIND_ID];
    const std::string sessionId = m[SESSION_ID];
    if (auto client = _client_pool.get(bindId)) {
      std::string msg = ComposeControl({{MSG_CODE, CONN_ESTABLISHED}, {SESSION_ID, sessionId}, {BIND_ID, bindId}});
      util::spawnTask((*client)->Conn->strand(), [c = *client, msg, bindId, sessionId]() -> Task<void> {
        co_await SendControl(*c->Conn, msg);
        InfoLog("server acknowledged the connection. sent client confirmation with bindId: " + bindId +
                ", sessionId: " + sessionId);
      });
      return ok();
    }
    ErrLog("missing client agent connection in the client pool with bindId: " + bindId +
           ", deleting the sesssion: " + sessionId);
    auto session = _session.get(sessionId);
    if (!session) {
      throw Failure("session# " + sessionId + " is missing in the pool");
    }
    if (!session->server) {
      throw Failure("server agent is not registered with the session# " + sessionId);
    }
    session->server->Conn->Close();
    util::spawnTask(rt_.io().get_executor(), DeleteSession(sessionId, bindId));
  } catch (...) {
    util::PanicRecovery(std::current_exception(), "core.Gateway.adminPingHandler");
  }
  return ok();
}

Task<void> Gateway::ClientPiping(AgentPtr client, std::string bindId) {
  // Shared with the session-id wait, which may resume after this task has ended.
  struct Pairing {
    std::string sessionId;
    AgentPtr target;  // the bind connection, once paired
  };
  auto st = std::make_shared<Pairing>();
  std::string& sessionId = st->sessionId;
  client->Conn->SetCloseHandler([st, bindId](int, std::string_view) -> Result<> {
    InfoLog("client sent close signal. (session#" + st->sessionId + " bind#" + bindId + ")");
    return ok();
  });
  // The pairing timer: a client that relays nothing within the pairing time is removed, paired or not.
  auto timer = std::make_shared<asio::steady_timer>(client->Conn->strand(), PAIRING_TIMEOUT());
  util::spawnTask(client->Conn->strand(), [this, timer, bindId]() -> Task<void> {
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      ErrLog("client (bind# " + bindId + ") pending longer than expected, is now being removed from the pool.");
      util::spawnTask(rt_.io().get_executor(), DeleteClientInPool(bindId));
    }
  });
  StopChannel keepAlive = KeepAlive(client);
  // The wait for the session id ends with the reader.
  util::spawnTask(client->Conn->strand(), [this, client, st]() -> Task<void> {
    auto id = co_await client->SessionIdChan->receive();
    if (!id) {
      co_return;
    }
    st->sessionId = *id;
    auto session = _session.get(*id);
    if (!session) {
      throw Failure("session# " + *id + " not found while trying client piping.");
    }
    if (!session->server) {
      throw Failure("sagt server does not register with session# " + *id);
    }
    st->target = session->server;
  });
  AgentPtr& target = st->target;
  auto& usage = _conf->live->LastUsage;
  bool timerStopped = false;
  try {
    for (;;) {
      auto msg = co_await client->Conn->ReadMessage();
      if (!msg) {
        logReadEnd("client", msg.error(), sessionId, bindId);
        break;
      }
      usage.fetch_add(static_cast<std::int64_t>(msg->size()), std::memory_order_relaxed);
      if (!target) {
        continue;  // not paired yet: dropped
      }
      if (!timerStopped) {
        timer->cancel();
        timerStopped = true;
      }
      if (auto w = co_await target->Conn->WriteMessage(MessageType::Binary, *msg); !w) {
        ErrLog("exception occurred in client writing. err:" + w.error().msg + " (session#" + sessionId + " bind#" +
               bindId + ")");
      }
    }
  } catch (...) {
    util::PanicRecovery(std::current_exception(), "core.Gateway.ClientPiping");
  }
  DbgLog("Data transmitting done at total " + std::to_string(usage.load()) + " bytes.");
  client->SessionIdChan->close();
  util::spawnTask(rt_.io().get_executor(), DeleteSession(sessionId, bindId));
  keepAlive->trySend(true);
  client->Conn->SetCloseHandler(nullptr);
}

Task<void> Gateway::ServerPiping(AgentPtr bind, AgentPtr client, std::string sessionId, std::string bindId) {
  StopChannel keepAlive = KeepAlive(bind);
  bind->Conn->SetCloseHandler([](int, std::string_view) -> Result<> {
    ErrLog("websocket.Conn sent close signal.");
    return ok();
  });
  bind->SessionId = sessionId;
  bind->BindId = bindId;
  _session.set(sessionId, SessionEntry{bind, client, Clock::now()});
  client->SessionIdChan->trySend(sessionId);
  auto& usage = _conf->live->LastUsage;
  try {
    for (;;) {
      auto msg = co_await bind->Conn->ReadMessage();
      if (!msg) {
        logReadEnd("server", msg.error(), sessionId, bindId, "");
        break;
      }
      usage.fetch_add(static_cast<std::int64_t>(msg->size()), std::memory_order_relaxed);
      if (auto w = co_await client->Conn->WriteMessage(MessageType::Binary, *msg); !w) {
        ErrLog("exception occurred in client writing. err:" + w.error().msg + " (session#" + sessionId + " bind#" +
               bindId + ")");
        break;
      }
    }
  } catch (...) {
    util::PanicRecovery(std::current_exception(), "core.Gateway.ServerPiping");
  }
  util::spawnTask(rt_.io().get_executor(), DeleteSession(sessionId, bindId));
  keepAlive->trySend(true);
}

Task<void> Gateway::DeleteSession(std::string sessionId, std::string bindId) {
  try {
    if (auto s = _session.take(sessionId)) {
      if (s->server) {
        s->server->Conn->Close();
      }
      if (s->client) {
        s->client->Conn->Close();
      }
    }
    co_await DeleteClientInPool(bindId);
    InfoLog("Both sessionId: " + sessionId + " and bindId: " + bindId + " have been removed from the pools.");
  } catch (...) {
    ErrLog("exception in removing session#" + sessionId + "bind#" + bindId);
    util::PanicRecovery(std::current_exception(), "core.Gateway.DeleteSession");
  }
}

Task<void> Gateway::DeleteClientInPool(std::string bindId) {
  try {
    if (auto c = _client_pool.take(bindId)) {
      (*c)->Conn->Close();
    }
    InfoLog("client with bindId:" + bindId + "has been removed from the pools.");
  } catch (...) {
    ErrLog("exception in removing bind#" + bindId + "from client pool");
    util::PanicRecovery(std::current_exception(), "core.Gateway.DeleteClientInPool");
  }
  co_return;
}

Task<void> Gateway::Health(net::HttpExchange& ex) {
  if (_conf->HealthAuth) {
    auto creds = net::BasicAuth(ex.req);
    if (!creds) {
      ex.res.set(net::http::field::www_authenticate, "Basic realm=\"BN Gateway Health APIs\"");
      net::ErrResponse(ex.res, net::http::status::unauthorized, "internal error", "invalid authentication request.");
      co_return;
    }
    if (!net::SecretEquals(util::Base64Encode(creds->user + ":" + creds->password), _conf->live->token())) {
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
    sessions[id] = schema::SessionDetails{id, details(*s.server->Options, s.server->Options->BindId),
                                          details(*s.client->Options, s.client->BindId), s.time};
  }
  std::vector<schema::SuperConns> supers;
  for (const auto& [key, a] : _adm_conn.snapshot()) {
    supers.push_back({a->Id, details(*a->Options, a->Options->BindId), a->TimeCreated, a->Conn->RemoteAddr(),
                      Clock::time_point(Clock::duration(a->LastPong.load()))});
  }
  std::vector<schema::ClientPool> pool;
  for (const auto& [bindId, a] : _client_pool.snapshot()) {
    pool.push_back({a->Id, details(*a->Options, bindId), a->TimeCreated});
  }
  schema::ProcessFacts p = Facts(*_conf);
  net::Reply(ex.res, net::http::status::ok,
              schema::SystemGwyJson(p, _conf->GatewayID, _conf->ReferenceID, numOfconn().load(), sessions, supers, pool));
  co_return;
}

}  // namespace bn::core
