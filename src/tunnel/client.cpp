/*
 * Listens on local TCP ports and carries each accepted connection to the gateway over a WebSocket
 * of its own. Listen reserves the ports and must come before Hire, which serves the health API,
 * runs a pending transfer and opens the ports. From there listen accepts a socket, connection
 * dials the gateway for it, and xpipeTwoWay relays bytes both ways while control messages file the
 * request and session. Those entries live in reg_, which Health reports and Fire walks to close
 * what is still open.
 */
#include "tunnel/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tunnel/connect.hpp"
#include "tunnel/health.hpp"
#include "tunnel/refusal.hpp"
#include "tunnel/steps.hpp"
#include "net/accept.hpp"
#include "net/endpoint.hpp"
#include "net/http_client.hpp"
#include "settings/proxy.hpp"
#include "schema/health.hpp"
#include "util/helpers.hpp"
#include "util/log.hpp"
#include "util/netinfo.hpp"
#include "util/oneslot.hpp"

namespace bn::tunnel {

// The realm the health API and /metrics name when credentials are wrong or missing.
constexpr const char* kHealthRealm = "BN Client Health APIs";

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using util::DbgLog;
using util::ErrLog;
using util::InfoLog;

// A nonzero refusal status means the gateway did answer, so the status decides the line and the
// dial error is left out. For example, status 403 with an unrecognised reason gives "gateway
// refused the connection: status 403".
std::string DialFailure(const std::string& gateway, const std::string& error, const HandshakeRefusal& refusal) {
  if (refusal.status) {
    std::string line = "gateway refused the connection: status " + std::to_string(refusal.status);
    if (Refusal r = ParseRefusal(refusal.reason); r != Refusal::None) {
      line += ", " + std::string(RefusalText(r));
    }
    return line;
  }
  const std::string url = util::RedactUrl(gateway);
  if (error.starts_with("dial tcp")) {
    return "gateway " + url + " (-hst) unreachable: " + error;
  }
  return "gateway " + url + " (-hst): " + error;
}

// _conf refers to settings reached through ctx_, so ctx_ has to stay declared first among the
// members. The dynamic type of the settings picks the family once, and every later branch tests
// tokenSecured_.
Client::Client(RoleContextPtr ctx, std::unique_ptr<Dialer> dialer)
    : ctx_(std::move(ctx)),
      _conf(ctx_->settings()),
      tokenSecured_(dynamic_cast<const settings::TokenSettings*>(&_conf) != nullptr),
      dialer_(dialer ? std::move(dialer) : std::make_unique<ServiceDialer>()) {
  // The consumer ports: the token-secured family's list (-lpt), or the VLAN list (-rpt) then -lpt;
  // blanks around an address do not count.
  auto add = [this](const std::string& list, const char* flag) {
    // Empty pieces are skipped: " :80, ,:81" yields two addresses. Each keeps its flag so that a
    // port failure can name the option it came from.
    for (const auto& a : util::Split(list, ',')) {
      if (std::string address = util::TrimSpace(a); !address.empty()) {
        addresses_.emplace_back(std::move(address), flag);
      }
    }
  };
  if (tokenSecured_) {
    add(ctx_->settingsAs<settings::TokenSettings>().LocalPort, "-lpt");
  } else {
    const auto& c = ctx_->settingsAs<settings::ClientSettings>();
    add(c.ResourcePorts, "-rpt");
    add(c.LocalPort, "-lpt");
  }
}

// Every port, the health API's too, is had before anything is served: a port that cannot be had
// fails the start.
Result<> Client::Listen() {
  // A token-secured client serves no health API, so its HealthPort is not reserved even when set.
  // Hire repeats this same condition, and the two must stay in step.
  if (!tokenSecured_ && !_conf.HealthPort.empty()) {
    if (auto r = ctx_->reserve(_conf.HealthPort, "-hca"); !r) {
      return r.error();
    }
  }
  for (const auto& [address, flag] : addresses_) {
    if (auto r = ctx_->reserve(address, flag); !r) {
      return r.error();
    }
  }
  return ok();
}

// The order matters: settings and dialer are checked before anything is served, and a failure once
// the health API may be up calls ctx_->stop() before returning the error.
Task<Result<>> Client::Hire() {
  if (!_conf.IsValidSettings()) {
    co_return err("agent config was unsuccessful.");
  }
  if (auto r = co_await dialer_->start(); !r) {
    co_return r;
  }
  // The callback reads reg_ through this each time it runs, so the client must outlive its use by
  // the metrics.
  ctx_->metrics().observe([this] { return reg_.sessions.size(); }, [] { return std::size_t{0}; });
  if (!tokenSecured_ && !_conf.HealthPort.empty()) {
    ctx_->route("/health", this, &Client::Health);
    ctx_->routeObservability([this](net::HttpExchange& ex) { return AgentHealthAuthorised(ex, _conf, kHealthRealm); },
                             [this]() -> std::optional<std::string> {
                               // The first unmet condition is the one reported, and nullopt means
                               // ready. Since listening_ is set at the very end of Hire, a long
                               // transfer at start shows as "not listening".
                               if (!listening_) {
                                 return "not listening";
                               }
                               if (!gatewayAnswered_) {
                                 return "gateway " + util::RedactUrl(_conf.GatewayHost.String()) + " not answering";
                               }
                               return std::nullopt;
                             });
    // The probe is started only along with the health API, because the readiness answer above is
    // what reads gatewayAnswered_.
    ctx_->spawn(ctx_->rt().io().get_executor(), probeGateway());
    InfoLog("health api will be available on the local port#", _conf.HealthPort);
    if (auto r = ctx_->serve(_conf.HealthPort, nullptr, true); !r) {
      ctx_->stop();
      co_return r.error();
    }
  }
  if (transfer_) {
    // A transfer asked for at start runs first, and once; the listeners follow.
    co_await transfer(*std::exchange(transfer_, std::nullopt));
  }
  std::vector<std::string> listening;
  for (const auto& [address, flag] : addresses_) {
    listening.push_back(address);
  }
  DbgLog(listening);
  // All ports are opened before any accept loop starts. If the third address fails, no consumer
  // has yet been taken on the first two.
  std::vector<tcp::acceptor> acceptors;
  for (const auto& [address, flag] : addresses_) {
    auto acc = ctx_->open(address, flag);
    if (!acc) {
      ctx_->stop();
      co_return acc.error();
    }
    InfoLog(tokenSecured_ ? "client is listening on port#" : "[VLAN] client is listening on port#", address);
    acceptors.push_back(std::move(*acc));
  }
  for (auto& acc : acceptors) {
    ctx_->spawnListener(ctx_->rt().io().get_executor(), listen(std::move(acc)));
  }
  // With an empty address list Hire still succeeds, but readiness keeps answering "not listening".
  listening_ = !acceptors.empty();
  co_return ok();
}

// Stops the context first, then closes the sockets so that relays waiting on a read come to an
// end. The loops walk snapshots because those relays remove their own entries from the tables
// meanwhile.
void Client::Fire() {
  ctx_->stop();
  {
    std::lock_guard lk(transferMu_);
    if (transferWs_) {
      transferWs_->Close();
    }
  }
  for (const auto& [id, s] : reg_.sessions.snapshot()) {
    CloseSocket(s->requestor);
    s->gateway->Close();
  }
  // A request stays filed after pairing, so a paired connection can be met in both loops. One that
  // is not yet paired has only its local socket recorded here.
  for (const auto& [bindId, r] : reg_.pending.snapshot()) {
    CloseSocket(r->requestor);
  }
}

Task<void> Client::listen(tcp::acceptor acc) {
  // Kept outside the loop so that its state carries over from one accept to the next.
  net::AcceptBackoff backoff;
  for (;;) {
    // Chosen before the accept so that the socket is created on it. The connection coroutine is
    // spawned on the same executor, which is why the relay state needs no lock.
    const Executor ex = ctx_->rt().next().get_executor();
    auto accepted = co_await net::Accept(acc, ex, backoff);
    if (!accepted) {
      if (accepted.error() == asio::error::operation_aborted) {
        co_return;  // the role is stopping
      }
      throw Failure(accepted.error().message());
    }
    auto sock = std::make_shared<TcpSocket>(std::move(*accepted));
    // The error_code overloads keep a consumer that has already gone from throwing here and ending
    // the accept loop for everyone else.
    boost::system::error_code ignored;
    sock->set_option(tcp::no_delay(true), ignored);
    net::KeepAliveOptions(*sock);
    DbgLog(net::EndpointText(sock->local_endpoint(ignored)));
    ctx_->spawn(ex, connection(sock));
  }
}

// Dials the gateway on the consumer socket's own executor and relays only once the WebSocket is
// up. Until then the consumer's bytes are left unread in its socket.
Task<void> Client::connection(TcpSocketPtr local) {
  boost::system::error_code ec;
  service::ConnectRequest record = service::ConnectRecord(_conf, ctx_->live(), _conf.ClientType);
  // This is the address the consumer connected to, so the record tells which of the listening
  // ports was used.
  record.ResourceAddress = net::EndpointText(local->local_endpoint(ec));
  record.ResourceNetwork = "tcp";
  record.OperationType = TCP_REQUEST;
  record.Ip = util::GetCurrentIPAddrs();
  // target gives null for any other executor type. The dereference relies on listen having
  // accepted the socket on an Executor.
  const Executor ex = *local->get_executor().target<Executor>();
  const std::optional<GatewayInstance> noInstance;
  HandshakeRefusal refusal;
  auto ws = co_await dialer_->dial(ex, record, noInstance, &refusal);
  if (!ws) {
    // A status is set when the gateway answered and turned the connection down; zero counts as
    // unreachable.
    ctx_->metrics().refused(refusal.status ? "refused" : "unreachable");
    ErrLog("error while adding the client inst.");
    ErrLog(DialFailure(_conf.GatewayHost.String(), ws.error().msg, refusal));
    CloseSocket(local);  // the consumer learns at once that no tunnel is coming
    throw Failure(ws.error());
  }
  (*ws)->CountControl(ctx_->metrics().control());
  // The gateway pings its connections; an agent that hears nothing probes once, then lets go.
  (*ws)->WatchSilence(ctx_->timing().PONG_TIMEOUT, ctx_->timing().PROBE_AFTER);
  InfoLog("client#" + _conf.Id + " connection is pending for a confirmation from the gateway");
  co_await xpipeTwoWay(*ws, local);
}

// Runs both directions as coroutines over locals of this frame, which they and the control handler
// capture by reference. The frame must therefore outlast them, and the final co_await on both sees
// to that.
Task<void> Client::xpipeTwoWay(WSocketPtr ws, TcpSocketPtr local) {
  auto& usage = ctx_->live().LastUsage;
  RoleMetrics::Relay relayed = ctx_->metrics().relay();
  ClientLink link;
  // This connection's entries: its request once bound, its session once paired.
  std::optional<Table<Request>::Handle> request;
  std::optional<Table<Session>::Handle> session;
  // Both directions may call this for the same connection. The second call finds the handle
  // already empty, so the entry is removed once.
  auto dropRequest = [&] {
    request.reset();
    CloseSocket(local);
    InfoLog("bind#:", link.bindId, "has been removed from the pool.");
  };
  util::OneSlot<bool> paired(ws->executor());  // the session id arrived: relay the consumer's bytes
  // The gateway's control messages, each handled as the read of the gateway's data hands it over.
  ControlScope scope{*ws};
  // Installed before toLocal starts reading, so the first control message already finds its
  // handler. ClientStep updates link and returns the actions, which are carried out in order.
  HandleControl(*ws, [&](ControlMessage m) {
    for (const ClientAction& a : ClientStep(link, m)) {
      std::visit(Overloaded{LogLines{"core.Client.clientPingHandler"},
                            [&](const act::Send& s) { ws->PostControl(s.message); },
                            [&](const act::Bound& b) {
                              request = reg_.pending.insert(b.bindId, std::make_shared<Request>(Request{local, Clock::now()}));
                            },
                            [&](const act::Paired& p) {
                              // The session is filed before paired is signalled, because toGateway
                              // tests the handle when it ends to decide whether there is anything
                              // to take down.
                              session = reg_.sessions.insert(
                                  p.sessionId, std::make_shared<Session>(Session{local, ws, link.bindId, Clock::now()}));
                              ctx_->metrics().sessionStarted();
                              paired.trySend(true);
                            }},
                 a);
    }
  });

  // Gateway to consumer: runs from the start, since reading drives the control messages.
  auto toLocal = [&]() -> Task<void> {
    DbgLog("entering thread#", util::GetGRId());
    WsSource from{*ws};
    TcpSink to{*local};
    PumpEnd e = co_await Pump(from, to, usage, relayed.down());
    if (e.end.kind == EndKind::CloseFrame) {
      ErrLog("websocket.Conn sent close signal.");
    }
    LogRelayEnd(relay::ClientToLocal, e, link.sessionId, link.bindId);
    // An end that was not at the read means writing to the consumer failed while the WebSocket may
    // still be delivering, so it has to be closed from here.
    if (!e.atRead) {
      ws->Close();
    }
    CloseSocket(local);
    paired.close();  // never paired: the other direction has nothing to do
    InfoLog("agent exiting TCP_REQUEST.");
    DbgLog("exiting thread#", util::GetGRId());
    dropRequest();
  };
  // Consumer to gateway, once paired.
  auto toGateway = [&]() -> Task<void> {
    if (!co_await paired.receive()) {
      co_return;
    }
    const std::string sessionId = link.sessionId, bindId = link.bindId;
    DbgLog("begining two-way binding for bind#", bindId, "session#", sessionId);
    DbgLog("entering thread#", util::GetGRId());
    TcpSource from{*local};
    WsSink to{*ws};
    PumpEnd e = co_await Pump(from, to, usage, relayed.up());
    LogRelayEnd(relay::ClientToGateway, e, sessionId, bindId);
    // The mirror of toLocal: a failed write to the gateway closes the consumer, and a read error
    // other than end of input closes the gateway connection.
    if (!e.atRead) {
      CloseSocket(local);
    } else if (e.end.kind != EndKind::Eof) {
      ws->Close();
    }
    InfoLog("agent exiting TCP_REQUEST.");
    DbgLog("exiting thread#", util::GetGRId());
    // With a session filed, any end of this direction, end of input included, removes both entries
    // and closes both connections. Closing the WebSocket is what lets the read in toLocal finish.
    if (session) {
      session.reset();
      dropRequest();
      ws->Close();
    }
    InfoLog("session#:", sessionId, "has been removed from the sessions list.");
  };
  co_await (toLocal() && toGateway());
  DbgLog("exiting two-way binding for bind#", link.bindId, "session#", link.sessionId);
}

// Asks the gateway's /live every GATEWAY_PROBE; any HTTP answer means the gateway is there.
Task<void> Client::probeGateway() {
  // The loop has no exit of its own; it ends when the wait is cancelled and throws.
  asio::steady_timer wait(co_await asio::this_coro::executor);
  schema::Url url = _conf.GatewayHost;
  url.Scheme = url.Scheme == "wss" || url.Scheme == "https" ? "https" : "http";
  url.Path = "/live";
  url.RawPath.clear();
  url.RawQuery.clear();
  net::HttpRequest req;
  req.url = url.String();
  req.proxy = settings::ProxySetting(url);
  for (;;) {
    auto answer = co_await net::SendHttpAsync(req);
    gatewayAnswered_ = answer.has_value();
    wait.expires_after(ctx_->timing().GATEWAY_PROBE);
    co_await wait.async_wait(asio::use_awaitable);
  }
}

// The two tables are copied one after the other, not at one instant. A paired connection normally
// shows in both lists, since its request stays filed until the session ends.
Task<void> Client::Health(net::HttpExchange& ex) {
  if (!AgentHealthAuthorised(ex, _conf, kHealthRealm)) {
    co_return;
  }
  std::vector<schema::RequestDetail> requests;
  for (const auto& [bindId, r] : reg_.pending.snapshot()) {
    requests.push_back({_conf.Id, bindId, _conf.TargetServerId, _conf.GroupID, r->time});
  }
  std::vector<schema::ClientSession> sessions;
  for (const auto& [id, s] : reg_.sessions.snapshot()) {
    sessions.push_back({id, s->bindId, s->time});
  }
  schema::ProcessFacts p = Facts(_conf);
  net::Reply(ex.res, net::http::status::ok, schema::SystemCltJson(p, _conf.Id, requests, sessions));
  co_return;
}

}  // namespace bn::tunnel
