/*
 * Answers gateway clients from a TCP resource it dials or from files it opens itself. A request on
 * /agent is admitted, upgraded to a websocket and pooled under a bind id; a spawned coroutine then
 * owns the connection. There the control handler feeds messages to FuseServerStep and hands the
 * outcome through one-shot slots to two concurrent loops, one reading the client and one serving
 * it, with a keepalive beside them. Both loops work on the coroutine's locals: session handle,
 * resource socket and file objects. Health reports from snapshots of the same two tables that
 * these coroutines fill.
 */
#include "tunnel/fuse_server.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/ipfilter.hpp"
#include "schema/health.hpp"
#include "tunnel/control.hpp"
#include "tunnel/fuse_steps.hpp"
#include "tunnel/health.hpp"
#include "tunnel/transfer.hpp"
#include "util/base64.hpp"
#include "util/branding.hpp"
#include "util/helpers.hpp"
#include "util/log.hpp"
#include "util/oneslot.hpp"

namespace bn::tunnel {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using util::DbgLog;
using util::ErrLog;
using util::InfoLog;

namespace {
const char* const kRefusal = "error occurred during the request. verify with the gateway owner for more detail.";

// Wraps the text in a Failure exception only to hand it to PanicRecovery with its place of origin;
// callers carry on afterwards and must end the request themselves.
void fail(const std::string& text, const char* where) {
  util::PanicRecovery(std::make_exception_ptr(Failure(text)), where);
}

bool isTransfer(const std::string& op) { return op == FTP_REQUEST_UPLOAD || op == FTP_REQUEST_DWLOAD; }
}  // namespace

Result<std::string> FuseModeListen(const std::string& gpt) {
  const std::string port = gpt.starts_with(":") ? gpt.substr(1) : gpt;
  // Five digits at most keep std::stoi within int, and the digit test keeps it from throwing.
  // "70000" passes here and is refused by the range check below; an address with a host fails on
  // its dots, letters or inner colon.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoi(port) > 65535) {
    return err("-gpt of gw:server is a port, \":7990\" or \"7990\", served on every interface; \"" + gpt +
               "\" is not one");
  }
  return ":" + port;
}

// Members are initialised in declaration order: ctx_ comes first because both settings references
// are taken from it, and s_ precedes listen_, which parses its port. A bad port is kept in listen_
// as an error, since a constructor cannot return one; Listen and Hire report it.
FuseServer::FuseServer(RoleContextPtr ctx)
    : ctx_(std::move(ctx)),
      _conf(ctx_->settings()),
      s_(ctx_->settingsAs<settings::GatewaySettings>()),
      admission_(ctx_->rt(), _conf),
      listen_(FuseModeListen(s_.FuseModePort)) {}

Result<> FuseServer::Listen() {
  if (!listen_) {
    return listen_.error();
  }
  return ctx_->reserve(*listen_, "-gpt");
}

Task<Result<>> FuseServer::Hire() {
  if (!_conf.IsValidSettings()) {
    co_return err("agent config was unsuccessful.");
  }
  if (!listen_) {
    co_return listen_.error();
  }
  // Routes are registered before serve, so the first request accepted already finds its handler.
  ctx_->route("/agent", this, &FuseServer::BNRequest);
  ctx_->route("/health", this, &FuseServer::Health);
  // listen_ holds the port with a leading colon, so ":7990" is logged as "7990".
  InfoLog("health api will be available on the local port#", listen_->substr(1));
  if (auto r = ctx_->serve(*listen_); !r) {
    ctx_->stop();
    co_return r.error();
  }
  InfoLog("gw:server is listening on the fuse-mode port#", s_.FuseModePort);
  co_return ok();
}

// Pool entries stay until their connection's coroutine ends, paired or not, so walking this one
// table also reaches the clients that are relaying. Closing a connection makes its loops run out,
// and the coroutine then cleans up after itself.
void FuseServer::Fire() {
  ctx_->stop();
  for (const auto& [bindId, p] : reg_.pending.snapshot()) {
    p->client->Conn->Close();
  }
}

// Fills rconf as soon as the request decodes, so the caller may use it only when the result is ok.
// The detailed reason for a refusal goes back to BNRequest, which records it and sends the client
// just the general kRefusal text.
Task<Result<>> FuseServer::admit(net::HttpExchange& ex, service::ConnectRequest& rconf) {
  auto decoded = AgentRequest(ex, _conf);
  if (!decoded) {
    co_return decoded.error();
  }
  rconf = std::move(*decoded);
  // The token checked is the one the agent's record carries; a fuse gateway has no host to match.
  const bool client = rconf.ClientType == "client";
  const AdmissionVerdict verdict = co_await admission_.check(rconf, rconf.CFToken, client);
  if (verdict.refused) {
    co_return err(*verdict.refused);
  }
  // The group check needs the verdict of the check above and applies to client roles alone.
  if (client) {
    if (auto refusal = admission_.groupRefusal(rconf, verdict)) {
      co_return err(*refusal);
    }
  }
  co_return ok();
}

Task<void> FuseServer::BNRequest(net::HttpExchange& ex) {
  service::ConnectRequest rconf;
  if (auto r = co_await admit(ex, rconf); !r) {
    fail(r.error().msg, "core.GWServer.BNRequest");
    // An HTTP status can still be sent here because the upgrade has not happened; later failures
    // can only close the websocket.
    net::Reply(ex.res, net::http::status::unauthorized, kRefusal, "text/plain; charset=utf-8");
    co_return;
  }
  const auto here = co_await asio::this_coro::executor;
  // target yields null when the coroutine runs on another executor type; the connection then gets
  // the runtime's next one. The websocket and its session coroutine are both placed on this
  // choice.
  const Executor* accepted = here.target<Executor>();
  const Executor onto = accepted ? *accepted : ctx_->rt().next().get_executor();
  auto ws = co_await AcceptWebSocket(ex, static_cast<int>(rconf.CompressionLevel), onto);
  if (!ws) {
    fail(ws.error().msg, "core.GWServer.BNRequest");
    co_return;
  }
  auto a = std::make_shared<Agent>();
  a->Id = rconf.Id;
  a->Conn = *ws;
  // The move comes after the other reads of rconf; from here on the record is reached through
  // a->Options.
  a->Options = std::move(rconf);
  if (auto r = a->Conn->SetCompressionLevel(static_cast<int>(a->Options.CompressionLevel)); !r) {
    ErrLog("compression level#", a->Options.CompressionLevel, "is invalid. err:", r.error());
    a->Conn->Close();
    co_return;
  }
  // admit lets other kinds through without the group check; they end here, before being counted or
  // pooled.
  if (a->Options.ClientType != "client") {
    a->Conn->Close();  // a kind no handler serves
    co_return;
  }
  numOfconn().fetch_add(1);
  a->BindId = util::RandStringRunes(10, false);
  // The handle is moved into the session coroutine, which ties the pool entry to the connection's
  // lifetime. Without a handle no session is started.
  auto pooled = reg_.pending.insert(a->BindId, std::make_shared<Pooled>(a));
  if (!pooled) {
    a->Conn->Close();
    co_return;
  }
  ctx_->spawn(onto, clientSession(a, std::move(*pooled)));
}

// One client connection: b1 or c2, then what it asks for (the resource, or a file), and the relay.
Task<void> FuseServer::clientSession(AgentPtr client, Table<Pooled>::Handle pooled) {
  const Executor ex = client->Conn->executor();
  const std::string bindId = client->BindId;
  const std::string op = client->Options.OperationType;
  const FuseServerSide side{_conf.VLAN, s_.ResourceHost, s_.ResourcePorts, gatewayKey()};
  FuseClient state{client->Id, op, client->Options.ResourceAddress, false};
  struct Start {
    bool file = false;
    std::string target;  // the resource's address, or the file's name
    bool upload = false;
  };
  // These slots carry events from the control handler and the reading loop to serve: what to open,
  // that the size was asked for, and that the client is gone. Each wait on them in serve also has
  // another way to end.
  util::OneSlot<Start> start(ex);
  util::OneSlot<bool> sizeAsked(ex);
  util::OneSlot<bool> clientEnded(ex);
  ControlScope scope{*client->Conn};
  // The handler is a plain callback and cannot await, so it posts replies and uses trySend,
  // leaving dialling and file work to serve. It is installed before the greeting goes out, so a
  // quick answer is not missed.
  HandleControl(*client->Conn, [&](ControlMessage m) {
    DbgLog("d", m[MSG_CODE]);
    for (const FuseServerAction& a : FuseServerStep(state, side, m)) {
      std::visit(Overloaded{LogLines{"core.GWServer.clientPingHandler"},
                            [&](const act::Send& s) { client->Conn->PostControl(s.message); },
                            [&](const act::Refuse& r) { client->Conn->Abort(r.text); },
                            [&](const act::OpenResource& o) { start.trySend(Start{false, o.address, false}); },
                            [&](const act::OpenFile& f) { start.trySend(Start{true, f.name, f.upload}); },
                            [&](const act::SizeAsked&) { sizeAsked.trySend(true); }},
                 a);
    }
  });
  {
    // The operation type picks the greeting: a transfer gets FTP_REQUEST, anything else
    // CONN_REQUEST. The client's answer to it drives FuseServerStep.
    const std::string issued = ComposeControl({{MSG_CODE, isTransfer(op) ? FTP_REQUEST : CONN_REQUEST}, {BIND_ID, bindId}});
    (void)co_await SendControl(*client->Conn, issued);
  }
  auto& usage = ctx_->live().LastUsage;
  std::string sessionId;
  std::optional<Table<Session>::Handle> session;
  TcpSocketPtr resource;
  std::unique_ptr<ReceivingFile> target;
  std::unique_ptr<SendingFile> source;

  // What the client sends goes to the resource or the file once its session exists; before, it is
  // dropped.
  struct ToStream {
    // References, not copies: all three are still empty when the reading loop builds this sink,
    // and serve fills them in later.
    const TcpSocketPtr& resource;
    const std::unique_ptr<ReceivingFile>& file;
    const std::optional<Table<Session>::Handle>& session;
    Task<Result<>> write(std::string_view data) {
      if (!session) {
        co_return ok();
      }
      if (resource) {
        TcpSink sink{*resource};
        co_return co_await sink.write(data);
      }
      if (file) {
        co_return file->Write(data);
      }
      co_return ok();
    }
  };
  // Reads the client until its stream ends or a write fails, settles an upload, then releases
  // everything serve may be waiting on.
  auto fromClient = [&]() -> Task<void> {
    WsSource from{*client->Conn};
    ToStream to{resource, target, session};
    PumpEnd e = co_await Pump(from, to, usage);
    if (e.end.kind == EndKind::CloseFrame) {
      InfoLog("client sent close signal. (session#" + sessionId + " bind#" + bindId + ")");
    }
    LogRelayEnd(relay::GatewayFromClient, e, sessionId, bindId);
    // An upload is complete when the client's stream ends cleanly.
    if (target) {
      // Commit needs all three: a session, an end on the reading side and a whole ending. A failed
      // write to the file leaves atRead false, so the partial upload is abandoned.
      if (session && e.atRead && EndedWhole(e.end)) {
        if (auto c = target->Commit(); !c) {
          ErrLog("exception occurred whilst writing the file. err:", c.error());
        } else {
          InfoLog("file " + target->name() + " received, " + std::to_string(target->written()) + " bytes. (session#" +
                  sessionId + " bind#" + bindId + ")");
        }
      } else {
        ErrLog("file " + target->name() + " was not received whole. (session#" + sessionId + " bind#" + bindId + ")");
        target->Abandon();
      }
    }
    // Closing the slots wakes a serve that still waits for a request or a size inquiry,
    // clientEnded cuts its linger short, and closing the resource ends its pump.
    start.close();
    sizeAsked.close();
    clientEnded.trySend(true);
    CloseSocket(resource);
    client->Conn->Close();
  };
  auto serve = [&]() -> Task<void> {
    std::optional<Start> s;
    {
      // A client that asks for nothing within the pairing time leaves.
      asio::steady_timer pairing(ex, ctx_->timing().PAIRING_TIMEOUT);
      // Index 0 means the slot finished, with a request or, once closed, without one. Index 1
      // means the timer did, and an empty error code marks a real expiry. as_tuple delivers that
      // code as a value instead of an exception.
      auto first = co_await (start.receive() || pairing.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (first.index() == 0) {
        s = std::get<0>(std::move(first));
      } else if (!std::get<0>(std::get<1>(first))) {
        ErrLog("client (bind# " + bindId + ") pending longer than expected, is now being removed from the pool.");
        client->Conn->Close();
      }
    }
    if (!s) {
      co_return;
    }
    if (!s->file) {
      // Dialling comes before the session is made, so a client whose resource cannot be reached
      // never appears as a session.
      auto sock = co_await DialTcp(ex, s->target);
      if (!sock) {
        ErrLog(sock.error());
        fail("failed to add resource for bindId: " + bindId + ". failed to establish the session.",
             "core.GWServer.clientPingHandler");
        client->Conn->Close();
        co_return;
      }
      InfoLog("successful added resource (" + s->target + ") for clientId#" + client->Id + " with bindId#" + bindId);
      sessionId = util::RandStringRunes(10, false);
      session = reg_.sessions.insert(sessionId, std::make_shared<Session>(Session{client, Clock::now()}));
      pooled->paired.store(true);
      resource = *sock;
      {
        // Sent once session and socket are both set, so data the client sends in response reaches
        // the resource, and ahead of the pump, so it precedes the resource's first bytes.
        const std::string ready = ComposeControl({{MSG_CODE, CONN_ESTABLISHED}, {SESSION_ID, sessionId}, {BIND_ID, bindId}});
        (void)co_await SendControl(*client->Conn, ready);
      }
      InfoLog("server acknowledged the connection. sent client confirmation with bindId: " + bindId +
              ", sessionId: " + sessionId);
      TcpSource from{*resource};
      WsSink to{*client->Conn};
      PumpEnd e = co_await Pump(from, to, usage);
      LogRelayEnd(relay::GatewayFromServer, e, sessionId, bindId);
      CloseSocket(resource);
      client->Conn->Close();
      co_return;
    }
    const std::string& name = s->target;
    auto opened = OpenTransferFile(name, s->upload);
    if (!opened) {
      // The client ends its connection on e1.
      const std::string refused = ComposeControl({{MSG_CODE, FILE_OPEN_FAILED}, {BIND_ID, bindId}});
      (void)co_await SendControl(*client->Conn, refused);
      ErrLog("file " + name + " err.", opened.error());
      co_return;
    }
    // Which of the two is set tells the direction from here on: target for an upload, source for a
    // download.
    target = std::move(opened->target);
    source = std::move(opened->source);
    if (target && target->renamed()) {
      InfoLog("file " + name + " exists. creating a newer copy with timestamp as subfix instead..");
      const std::string renamed =
          ComposeControl({{MSG_CODE, FILE_RENAMED}, {RESPNSE_DATA, target->name()}, {BIND_ID, bindId}});
      (void)co_await SendControl(*client->Conn, renamed);
    }
    sessionId = util::RandStringRunes(10, false);
    // From this point ToStream writes client data into target. The client hears of the session
    // only afterwards, so an upload started on that message is not dropped.
    session = reg_.sessions.insert(sessionId, std::make_shared<Session>(Session{client, Clock::now()}));
    pooled->paired.store(true);
    {
      const std::string established =
          ComposeControl({{MSG_CODE, FTP_ESTABLISHED}, {SESSION_ID, sessionId}, {BIND_ID, bindId}});
      if (co_await SendControl(*client->Conn, established)) {
        InfoLog("acknowledged the ftp setting by sending client bindId: " + bindId + ", sessionId: " + sessionId);
      }
    }
    if (!source) {
      co_return;  // an upload: the client's stream decides
    }
    {
      // A client role asks for the size right after the name; the size goes before the data.
      asio::steady_timer wait(ex, ctx_->timing().PAIRING_TIMEOUT);
      auto asked = co_await (sizeAsked.receive() || wait.async_wait(asio::as_tuple(asio::use_awaitable)));
      // value_or(false) covers a slot closed because the client left. If the timer wins, the
      // download goes ahead without announcing a size.
      if (asked.index() == 0 && std::get<0>(asked).value_or(false)) {
        const std::string size =
            ComposeControl({{MSG_CODE, FILE_SIZE}, {RESPNSE_DATA, std::to_string(source->size())}, {BIND_ID, bindId}});
        (void)co_await SendControl(*client->Conn, size);
      }
    }
    FileSource from(*source);
    WsSink to{*client->Conn};
    PumpEnd e = co_await Pump(from, to, usage);
    LogRelayEnd(relay::GatewayFromServer, e, sessionId, bindId);
    // The client ends the connection once it has the announced size. Closed from here at once, the
    // connection would be reset by the client's late answers, and the file's last bytes lost.
    asio::steady_timer linger(ex, ctx_->timing().PAIRING_TIMEOUT);
    co_await (clientEnded.receive() || linger.async_wait(asio::as_tuple(asio::use_awaitable)));
    client->Conn->Close();
  };
  // Both loops must finish, so an upload keeps being read after serve has returned. If KeepAlive
  // returns first, the operator cancels both.
  co_await ((fromClient() && serve()) || KeepAlive(client, ctx_->timing()));
  DbgLog("exiting two-way piping; stopping keepalive. (session#" + sessionId + " bind#" + bindId + ")");
  // Closed again here because a win by KeepAlive cancels the loops before they reach their own
  // closes.
  CloseSocket(resource);
  client->Conn->Close();
  session.reset();
  pooled.reset();
  InfoLog("Both sessionId: " + sessionId + " and bindId: " + bindId + " have been removed from the pools.");
}

Task<void> FuseServer::Health(net::HttpExchange& ex) {
  if (!GatewayHealthAuthorised(ex, _conf, ctx_->live().token(), "BN Gateway Health APIs")) {
    co_return;
  }
  std::map<std::string, schema::SessionDetails> sessions;
  for (const auto& [id, s] : reg_.sessions.snapshot()) {
    const auto& c = s->client->Options;
    // The gateway itself fills the server side of the entry: its own id, combined with the
    // client's bind id, target and group.
    sessions[id] = schema::SessionDetails{id, schema::ConfigDetails{_conf.Id, s->client->BindId, c.TargetServerId, c.GroupID},
                                          schema::ConfigDetails{c.Id, s->client->BindId, c.TargetServerId, c.GroupID},
                                          s->time};
  }
  std::vector<schema::ClientPool> pool;
  for (const auto& [bindId, p] : reg_.pending.snapshot()) {
    // Paired connections are still in this table but belong to the session list above, so only
    // waiting ones are reported as pool.
    if (!p->paired.load()) {
      const auto& c = p->client->Options;
      pool.push_back({p->client->Id, schema::ConfigDetails{c.Id, bindId, c.TargetServerId, c.GroupID},
                      p->client->TimeCreated});
    }
  }
  net::Reply(ex.res, net::http::status::ok,
             schema::SystemGWServerJson(Facts(_conf), _conf.GatewayID, _conf.ReferenceID, numOfconn().load(), sessions,
                                        pool));
  co_return;
}

}  // namespace bn::tunnel
