// The server end of a file transfer in the server role: once c6 has claimed a transfer's bind
// connection, the file-name inquiry, the file (received or sent) and its session.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tunnel/server.hpp"
#include "tunnel/transfer.hpp"
#include "util/log.hpp"

namespace bn::tunnel {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using util::DbgLog;
using util::ErrLog;
using util::InfoLog;

// super carries the control messages and bind the file's bytes. The steps run in a fixed order:
// ask for the name, open the file, register the session, acknowledge, then move the data. The file
// is open before a session exists, so a name that cannot be served ends the transfer without one.
Task<void> Server::fileSession(Executor ex, Table<Pending>::Handle entry, WSocketPtr bind, WSocketPtr super,
                               std::string sessionId) {
  // Copied because entry is reset further down while the id is still used in messages and logs.
  const std::string bindId = entry.key();
  {
    const std::string inquiry = ComposeControl({{MSG_CODE, FILE_NAME_INQUIRY}, {BIND_ID, bindId}});
    if (!co_await SendControl(*super, inquiry)) {
      bind->Close();
      co_return;
    }
  }
  InfoLog("server with bindId:" + bindId + "acknowledged the ft connection. make inquiry for file name.");
  std::optional<FileName> file;
  {
    asio::steady_timer expiry(ex, ctx_->timing().PENDING_TIMEOUT);
    // Whichever finishes first cancels the other, and index 0 is the name. On expiry file stays
    // empty and the connection is closed below.
    auto first = co_await (entry->named.receive() || expiry.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 0) {
      file = std::get<0>(std::move(first));
    }
  }
  if (!file) {
    ErrLog("bind# " + bindId + " received no file name and has been removed from the pool.");
    bind->Close();
    co_return;
  }
  const std::string& name = file->name;
  auto opened = OpenTransferFile(name, file->upload);
  if (!opened) {
    const std::string refused = ComposeControl({{MSG_CODE, FILE_OPEN_FAILED}, {BIND_ID, bindId}});
    (void)co_await SendControl(*super, refused);
    ErrLog("file " + name + " err.", opened.error());
    // The client ends the pairing on e1, and the bind connection ends with it.
    asio::steady_timer linger(ex, ctx_->timing().PENDING_TIMEOUT);
    co_await (bind->Drain() || linger.async_wait(asio::as_tuple(asio::use_awaitable)));
    bind->Close();
    co_return;
  }
  std::unique_ptr<ReceivingFile> target = std::move(opened->target);
  std::unique_ptr<SendingFile> source = std::move(opened->source);
  // Sent before the acknowledgement, so the client can learn the new name before the data moves. A
  // failed send is ignored because the client only logs this name.
  if (target && target->renamed()) {
    InfoLog("file" + name + " exists. creating a newer copy with timestamp as subfix instead..");
    const std::string renamed =
        ComposeControl({{MSG_CODE, FILE_RENAMED}, {RESPNSE_DATA, target->name()}, {BIND_ID, bindId}});
    (void)co_await SendControl(*super, renamed);
  }
  // The session is inserted before the pending entry is released. If the insert yields no handle,
  // the function leaves below and a received file goes uncommitted.
  auto session = reg_.sessions.insert(sessionId, std::make_shared<Session>(Session{nullptr, bind, Clock::now()}));
  entry.reset();
  if (!session) {
    bind->Close();
    co_return;
  }
  InfoLog("session#" + sessionId + " created. client with bind#" + bindId + " was picked up. initial two-way piping.");
  {
    const std::string ack = ComposeControl({{MSG_CODE, FTP_SERVER_ACK}, {SESSION_ID, sessionId}, {BIND_ID, bindId}});
    if (co_await SendControl(*super, ack)) {
      InfoLog("sessionId#" + sessionId + "is eastablished.");
    }
  }
  auto& usage = ctx_->live().LastUsage;
  if (target) {
    WsSource from{*bind};
    FileSink to{*target, {}};
    // No size is checked for an upload, so the way bind ends decides. The client closes its
    // connection once the file is sent, and Eof or a close frame leads to Commit; a reset or a
    // timeout drops the data, however many bytes came.
    PumpEnd e = co_await Pump(from, to, usage);
    if (!e.atRead) {
      ErrLog("exception occurred whilst writing the file. err:" + e.end.text + " (session#" + sessionId + " bind#" +
             bindId + ")");
      target->Abandon();
    } else if (!EndedWhole(e.end)) {
      ErrLog("file " + target->name() + " was not received whole: " + e.end.text + " (session#" + sessionId +
             " bind#" + bindId + ")");
      target->Abandon();
    } else if (auto c = target->Commit(); !c) {
      ErrLog("exception occurred whilst writing the file. err:", c.error());
    } else {
      InfoLog("file " + target->name() + " received, " + std::to_string(target->written()) + " bytes. (session#" +
              sessionId + " bind#" + bindId + ")");
    }
  } else {
    auto send = [&]() -> Task<void> {
      // A download starts right after the acknowledgement without waiting for an answer, so data
      // may reach the client before c4, which its receiver allows.
      FileSource from(*source);
      WsSink to{*bind};
      PumpEnd e = co_await Pump(from, to, usage);
      LogRelayEnd(relay::ServerToGateway, e, sessionId, bindId);
    };
    // The gateway's pings are read while the file goes out: a connection closed with unread
    // bytes would be reset, and the file's last bytes lost with it.
    co_await (send() || bind->Drain());
  }
  // Close lingers below the WebSocket for a short time, so the peer can still read the last bytes
  // of a download.
  bind->Close();
  session.reset();
  InfoLog("session#:", sessionId, "has been deleted.");
}

}  // namespace bn::tunnel
