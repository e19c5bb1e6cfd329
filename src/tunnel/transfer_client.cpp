// The client end of a file transfer: the client roles dial the gateway with the operation c0
// (upload) or c1 (download), answer the file-name inquiry, and move the file on the relay pump.
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tunnel/client.hpp"
#include "tunnel/steps.hpp"
#include "util/helpers.hpp"
#include "util/log.hpp"
#include "util/netinfo.hpp"
#include "util/oneslot.hpp"

namespace bn::tunnel {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using util::DbgLog;
using util::ErrLog;
using util::InfoLog;

Result<> Client::RequestTransfer(const TransferRequest& request) {
  transfer_ = request;
  return ok();
}

// Checks the names and opens the local file before it dials, so a refused name or a missing file
// costs no connection. The request is taken by value because local and transferOn hold references
// into it across suspensions. This frame also owns source and target, of which transferOn gets
// plain pointers.
Task<void> Client::transfer(TransferRequest request) {
  const std::string& local = request.localName();
  auto localPath = ResolveTransferName(local);
  auto remote = ResolveTransferName(request.remoteName());
  if (!localPath || !remote) {
    ErrLog("file transfer refused:", (!localPath ? localPath : remote).error(), "resume launch agent.");
    co_return;
  }
  // The name is measured as it was given, not in its resolved form, because transferOn sends
  // request.remoteName() itself.
  if (!NameFitsMessages(request.remoteName())) {
    ErrLog("file transfer refused: the file name", request.remoteName(),
           "is too long to travel in a control message. resume launch agent.");
    co_return;
  }
  std::unique_ptr<SendingFile> source;
  std::unique_ptr<ReceivingFile> target;
  if (request.upload) {
    auto opened = SendingFile::Open(*localPath);
    if (!opened) {
      ErrLog("file", local, "not found. err:", opened.error(), "resume launch agent.");
      co_return;
    }
    source = std::move(*opened);
  } else {
    // Open settles the name at once, so name() may differ from local: with a non-empty a.txt in
    // place, the data goes to a name like a.txt_1700000000.
    auto opened = ReceivingFile::Open(*localPath);
    if (!opened) {
      ErrLog("file", local, " err.", opened.error());
      co_return;
    }
    target = std::move(*opened);
    if (target->renamed()) {
      InfoLog("file ", local, " exists. creating", target->name(), "instead..");
    }
  }
  service::ConnectRequest record = service::ConnectRecord(_conf, ctx_->live(), _conf.ClientType);
  record.OperationType = request.upload ? FTP_REQUEST_UPLOAD : FTP_REQUEST_DWLOAD;
  record.Ip = util::GetCurrentIPAddrs();
  const Executor ex = ctx_->rt().next().get_executor();
  HandshakeRefusal refusal;
  auto ws = co_await dialer_->dial(ex, record, std::nullopt, &refusal);
  if (!ws) {
    ErrLog("error while adding the client inst. err:", DialFailure(_conf.GatewayHost.String(), ws.error().msg, refusal),
           "resume launch agent.");
    co_return;
  }
  {
    std::lock_guard lk(transferMu_);
    transferWs_ = *ws;
  }
  // The connection's reads and writes stay on its own thread.
  co_await asio::co_spawn(ex, transferOn(*ws, request, source.get(), target.get()), asio::use_awaitable);
  {
    std::lock_guard lk(transferMu_);
    transferWs_.reset();
  }
  if (!tokenSecured_) {
    InfoLog("file transfer request completed.");
  } else {
    InfoLog(request.upload ? "file upload completed." : "file download completed.");
  }
}

// Control messages drive the transfer from inside the reads of ws, so a coroutine must be reading
// for them to arrive. An upload runs a reader, a sender and the watchdog, a download a receiver
// and the watchdog. Joined with &&, they must all finish before this returns, so each way out has
// to release the others through established, setup or Close.
Task<void> Client::transferOn(WSocketPtr ws, const TransferRequest& request, SendingFile* source,
                              ReceivingFile* target) {
  const Executor ex = ws->executor();
  auto& usage = ctx_->live().LastUsage;
  std::string bindId, sessionId;
  bool failed = false;                     // e1, or a size that does not read
  std::optional<std::int64_t> size;        // from d3
  util::OneSlot<bool> established(ex);     // c4 (true), or the transfer ended before it (false)
  // Until c4 the gateway's pairing and the server's pending wait bound the set-up; this bounds it
  // here too, so a transfer never waits for ever.
  asio::steady_timer setup(ex, ctx_->timing().PENDING_TIMEOUT);
  TransferProgress progress(request.upload, ::isatty(STDOUT_FILENO) == 1);
  if (source) {
    progress.setTotal(source->size());
  }
  const std::string& name = request.remoteName();
  // failed is set before Close so that the receiver, woken by the ended read, discards the data.
  // The false in established lets a waiting sender leave without reading the file.
  auto terminate = [&] {
    failed = true;
    established.trySend(false);
    ws->Close();
  };
  ControlScope scope{*ws};
  // The handler captures this frame's locals by reference and runs on the connection's executor,
  // so it takes no lock for them but must not be called once the frame is gone.
  HandleControl(*ws, [&](ControlMessage m) {
    const std::string& code = m[MSG_CODE];
    if (code == FTP_REQUEST) {
      bindId = m[BIND_ID];
      InfoLog("ftp negotiation has been received by the gateway with the bindId# " + bindId);
      ws->PostControl(ComposeControl({{MSG_CODE, FTP_ACK}, {BIND_ID, bindId}}));
    } else if (code == FILE_NAME_INQUIRY) {
      if (tokenSecured_) {
        InfoLog("replying the file name", name, "inquiry w/ bindId#", m[BIND_ID]);
      } else {
        InfoLog("replying the file name inquiry w/ bindId#", m[BIND_ID]);
      }
      // PostControl queues without waiting and keeps the order, so the name leaves before the size
      // inquiry below.
      ws->PostControl(ComposeControl({{MSG_CODE, FILE_NAME}, {RESPNSE_DATA, name}, {BIND_ID, m[BIND_ID]}}));
      if (!tokenSecured_ && !request.upload) {
        ws->PostControl(ComposeControl({{MSG_CODE, FILE_SIZE_INQUIRY}, {BIND_ID, m[BIND_ID]}}));
      }
    } else if (code == FILE_RENAMED) {
      InfoLog("file", name, "exists in target agent host, create a new file ", m[RESPNSE_DATA],
              " with the newer copy instead.");
    } else if (code == FILE_OPEN_FAILED) {
      ErrLog("file", name, "exception. ftp is now terminated.");
      terminate();
    } else if (code == FTP_ESTABLISHED) {
      // Stored before the sender is released, since its log lines use it. A download without a
      // size also takes a non-empty sessionId as the sign that c4 came.
      sessionId = m[SESSION_ID];
      InfoLog("ftp tunnel is established with the session Id#", sessionId, "transfering file..");
      setup.cancel();
      established.trySend(true);
    } else if (code == FILE_SIZE) {
      auto sz = ReadFileSize(m[RESPNSE_DATA]);
      if (!sz) {
        ErrLog("file size err:", sz.error(), "exception. ftp is now terminated.");
        terminate();
        return;
      }
      DbgLog("p_fileSize<-sz", *sz);
      size = *sz;
      progress.setTotal(*sz);
      // The receiver may be waiting in a read that will bring nothing more, and Close ends it. For
      // an empty file d3 is 0 and written() is 0, so 0 >= 0 closes here and the receiver then
      // commits the empty file.
      if (target && target->written() >= *sz) {
        ws->Close();  // every byte came before the size: the download is complete
      }
    }
  });
  auto watchdog = [&]() -> Task<void> {
    auto [ec] = co_await setup.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      ErrLog("file transfer of", name, "was not established within", ctx_->timing().PENDING_TIMEOUT.count(),
             "ms. ftp is now terminated.");
      terminate();
    }
  };

  if (request.upload) {
    // The gateway's messages are read (data discarded) so that its control messages arrive.
    auto reader = [&]() -> Task<void> {
      StreamEnd end = co_await ws->Drain();
      DbgLog("exception in FTP_REQUEST_UPLOAD reading. err:", end.text);
      established.close();
      // Without this the joined wait below would last until the timer expired, and the watchdog
      // would then report a failed set-up.
      setup.cancel();
      InfoLog("agent exiting FTP_REQUEST_UPLOAD.");
    };
    auto sender = [&]() -> Task<void> {
      auto go = co_await established.receive();
      // An empty result means the reader closed the slot, false that terminate ran; either way no
      // byte of the file is sent.
      if (!go || !*go) {
        co_return;
      }
      FileSource from(*source, [&](std::int64_t n) { progress.add(n); });
      WsSink to{*ws};
      PumpEnd e = co_await Pump(from, to, usage);
      progress.finish();
      const std::string tail = " (session#" + sessionId + " bind#" + bindId + ")";
      if (!e.atRead) {
        DbgLog("exception occurred whilst transfer the file to target. err:" + e.end.text + tail);
      } else if (e.end.kind == EndKind::Eof) {
        InfoLog("agent successfuly reading the file.");
        DbgLog("EOF occurred whilst reading the file. (session#" + sessionId + " bind#" + bindId + ")");
      } else {
        DbgLog("exception occurred whilst reading the file. err:" + e.end.text + tail);
      }
      // Closing the connection tells the server side that the file is complete.
      ws->Close();
      InfoLog(tokenSecured_ ? "client exited FTP_REQUEST_UPLOAD." : "agent exited file transfer.");
    };
    co_await (reader() && sender() && watchdog());
    co_return;
  }

  // A download: every data message goes to the file, those before c4 too. Once the size the server
  // announced has arrived the transfer is complete, however the connection then ends.
  auto receiver = [&]() -> Task<void> {
    WsSource from{*ws};
    // Keeps this value when the loop stops at the announced size, so that the write-failure branch
    // below is not taken.
    PumpEnd e{true, {}};
    for (;;) {
      auto r = co_await from.read();
      if (!r) {
        e = PumpEnd{true, r.error()};
        break;
      }
      usage.fetch_add(static_cast<std::int64_t>(r->size()), std::memory_order_relaxed);
      // The view must be used before the next read, which empties the connection's buffer.
      if (auto w = target->Write(*r); !w) {
        e = PumpEnd{false, {EndKind::Failure, w.error().msg}};
        break;
      }
      progress.add(static_cast<std::int64_t>(r->size()));
      // size is filled in by the control handler while a read is in progress. With 100000
      // announced, messages of 65536 and 34464 bytes reach it and end the loop without waiting for
      // the connection to close.
      if (size && target->written() >= *size) {
        break;
      }
    }
    established.close();
    setup.cancel();
    progress.finish();
    // Only the last two branches get as far as Commit. A known size must match exactly: 12 bytes
    // against an announced 10 are dropped, though the loop stopped normally. With no size, c4 must
    // have come and the stream must have ended by Eof or a close frame.
    if (!e.atRead) {
      ErrLog("exception occurred whilst writing the file. err:", e.end.text);
      target->Abandon();
    } else if (failed) {
      target->Abandon();
    } else if (size ? target->written() != *size : sessionId.empty() || !EndedWhole(e.end)) {
      ErrLog("file", target->name(), "was not received whole:", target->written(),
             size ? "of " + std::to_string(*size) + " bytes arrived." : "bytes arrived, then " + e.end.text,
             "ftp is now terminated.");
      target->Abandon();
    } else if (auto c = target->Commit(); !c) {
      ErrLog("exception occurred whilst writing the file. err:", c.error());
    } else {
      DbgLog("EOF occurred whilst reading the file.");
    }
    // The loop can stop at the size or on a failed write with the connection still open.
    ws->Close();
    InfoLog("agent exited FTP_REQUEST_DWLOAD.");
  };
  co_await (receiver() && watchdog());
}

}  // namespace bn::tunnel
