/*
 * Turns control messages and bind events into ordered lists of actions; apart from the log lines
 * that LogLines writes, nothing here does I/O. ClientStep keeps its progress in the ClientLink it
 * is given, while the server and gateway steps depend just on their arguments. On the server, a
 * message's bind id leads to a pending bind, ServerStep decides on the pair, and ServerEvent then
 * follows that bind through its own life. The gateway sits between the two: a client's
 * acknowledgement becomes a bind request to the server, and the server's acknowledgement becomes
 * the session confirmation for the client. The order inside a list matters, because the caller
 * carries the actions out one after another.
 */
#include "tunnel/steps.hpp"

#include <algorithm>

#include "util/helpers.hpp"
#include "util/log.hpp"

namespace bn::tunnel {

void LogLines::operator()(const act::Info& a) const { util::InfoLog(a.text); }
void LogLines::operator()(const act::Error& a) const { util::ErrLog(a.text); }
void LogLines::operator()(const act::Failure& a) const {
  // The text is wrapped in an exception pointer though nothing was thrown, since the
  // panic-recovery log takes one. The unqualified Failure is not act::Failure, which has to be
  // named with its namespace here.
  util::PanicRecovery(std::make_exception_ptr(Failure(a.text)), where);
}

namespace {
act::Info info(std::string t) { return {std::move(t)}; }
act::Error error(std::string t) { return {std::move(t)}; }
act::Failure failure(std::string t) { return {std::move(t)}; }
}  // namespace

// --- client

ClientActions ClientStep(ClientLink& link, const ControlMessage& m) {
  // The bind id and the session id may come in either order, and Paired goes out when the second
  // of them arrives. A code that matches neither branch leaves the link alone and returns an empty
  // list.
  const std::string& code = m[MSG_CODE];
  ClientActions out;
  if (code == CONN_REQUEST) {
    const std::string& bindId = m[BIND_ID];
    out.push_back(info("connection request has been received by the gateway with the bindId# " + bindId));
    // Every b1 is answered; only the first names the bind id of this connection.
    out.push_back(act::Send{ComposeControl({{MSG_CODE, CONN_ACK}, {BIND_ID, bindId}})});
    if (link.bindId.empty()) {
      link.bindId = bindId;
      out.push_back(act::Bound{bindId});
      // A session id that overtook the bind id is taken up now. The exchange empties earlySession,
      // so the id lives in one field at a time, and Bound stands before Paired so that the loop
      // knows the bind id when relaying starts.
      if (!link.earlySession.empty()) {
        link.sessionId = std::exchange(link.earlySession, {});
        out.push_back(act::Paired{link.sessionId});
      }
    }
  } else if (code == CONN_ESTABLISHED) {
    const std::string& sessionId = m[SESSION_ID];
    out.push_back(info("connection is established with the session Id# " + sessionId));
    // Both fields are tested because the first id may be in use already or still be waiting for
    // its bind id. Without the second test, a repeated message before the bind id would overwrite
    // the waiting one.
    if (!link.sessionId.empty() || !link.earlySession.empty()) {
      return out;  // the first session id stands
    }
    // With "s1" arriving first, earlySession becomes "s1" and no Paired is sent; a later request
    // with "b1" then yields the acknowledgement, Bound "b1" and Paired "s1".
    if (link.bindId.empty()) {
      link.earlySession = sessionId;
    } else {
      link.sessionId = sessionId;
      out.push_back(act::Paired{sessionId});
    }
  }
  return out;
}

// --- server

std::string MessageBindId(const ControlMessage& m) {
  const std::string& code = m[MSG_CODE];
  if (code != SESSION_READY && code != FTP_SESSION_READY) {
    return m[BIND_ID];
  }
  // The field minimum is the one ServerStep uses for the same code. "s1|c1|b1" gives "b1" for
  // FTP_SESSION_READY but an empty id for SESSION_READY, which needs five fields; ServerStep then
  // reports the short description before it looks at pending.
  const auto parts = util::Split(m[RESPNSE_DATA], '|');
  return parts.size() < (code == SESSION_READY ? 5u : 3u) ? std::string() : parts[2];
}

// A pending bind has opposite meanings here: it rules out a new bind request, but a session or a
// file name needs one. Codes without a branch give an empty list.
SuperActions ServerStep(const ServerSide& side, const ControlMessage& m, const std::optional<PendingView>& pending) {
  const std::string& code = m[MSG_CODE];
  SuperActions out;
  if (code == BIND_REQUEST) {
    const std::string &bindId = m[BIND_ID], &clientId = m[CLIENT_ID];
    out.push_back(info("client#" + clientId + " requests connection with the bind id#" + bindId + "."));
    // A second OpenBind for the same id would set two bind connections against each other, so a
    // repeat is logged and goes no further.
    if (pending) {
      out.push_back(error("bind#" + bindId + " is already requested; the repeated request is ignored."));
      return out;
    }
    // OpenBind's op is left at its default here, which marks a bind that moves no file.
    out.push_back(act::OpenBind{clientId, bindId, m[GATEWAY_KEY]});
  } else if (code == FTP_BIND_UPLOAD || code == FTP_BIND_DOWNLOAD) {
    const std::string &bindId = m[BIND_ID], &clientId = m[CLIENT_ID];
    // The branch admits two codes, so whatever is not an upload is a download.
    const bool upload = code == FTP_BIND_UPLOAD;
    out.push_back(info("client#" + clientId + (upload ? " requests file upload over the bind id#" : " requests ftp download over the bind id#") +
                       bindId + "."));
    if (pending) {
      out.push_back(error("bind#" + bindId + " is already requested; the repeated request is ignored."));
      return out;
    }
    out.push_back(act::OpenBind{clientId, bindId, m[GATEWAY_KEY], upload ? FTP_REQUEST_UPLOAD : FTP_REQUEST_DWLOAD});
  } else if (code == FTP_SESSION_READY) {
    const auto parts = util::Split(m[RESPNSE_DATA], '|');
    // The highest index read below is 2, so "s1|c1" stops here with length 2 in the message.
    if (parts.size() < 3) {
      out.push_back(failure("runtime error: index out of range [2] with length " + std::to_string(parts.size())));
      return out;
    }
    const std::string &sessionId = parts[0], &clientId = parts[1], &bindId = parts[2];
    // The bind must exist, belong to the client the message names and have no session yet. The
    // client test keeps a session from reaching another client's bind, and the claimed test turns
    // away a second session for the same bind.
    if (!pending || pending->clientId != clientId || pending->claimed) {
      out.push_back(error("no bind connection is waiting for bindId#" + bindId + " clientId#" + clientId));
      return out;
    }
    // The resource address stays empty because a file transfer has no resource to dial.
    out.push_back(act::Claim{sessionId, bindId, {}});
  } else if (code == FTP_STANDBY) {
    out.push_back(error("gateway callback standby and was later removed."));
  } else if (code == FTP_RESPNSE_FILE_NAME_UPLOAD || code == FTP_RESPNSE_FILE_NAME_DWLOAD) {
    const std::string &bindId = m[BIND_ID], &name = m[RESPNSE_DATA];
    out.push_back(info("receveid file" + name + "from the gateway connection{host=" + side.gatewayHost + ", bindId#" + bindId));
    // The bind is tested before the name, so a message for an unknown bind is reported as such
    // even when its name is empty too.
    if (!pending) {
      out.push_back(failure("no bind connection is waiting for bindId#" + bindId));
      return out;
    }
    if (name.empty()) {
      out.push_back(failure("empty file name, request terminated. bind#" + bindId));
      return out;
    }
    out.push_back(act::NameFile{bindId, name, code == FTP_RESPNSE_FILE_NAME_UPLOAD});
  } else if (code == SERVER_STANDBY) {
    out.push_back(info("server standby in the gateway with session# " + m[SESSION_ID]));
  } else if (code == SESSION_READY) {
    const auto parts = util::Split(m[RESPNSE_DATA], '|');
    // The log line below already reads parts[3] and parts[4], so the length has to be tested
    // before it.
    if (parts.size() < 5) {
      out.push_back(failure("runtime error: index out of range [4] with length " + std::to_string(parts.size())));
      return out;
    }
    const std::string &sessionId = parts[0], &clientId = parts[1], &bindId = parts[2];
    out.push_back(info("gateway connection{host=" + side.gatewayHost + ", session=" + sessionId +
                       ",gatewayId=" + parts[3] + "} established for client# " + clientId + " with bindId#" + bindId +
                       ", to VLAN address: " + parts[4] + " if -vln is enabled."));
    // A mismatch leaves the pending bind as it is. No DropBind goes out, because the bind may
    // belong to another client or already have its session.
    if (!pending || pending->clientId != clientId || pending->claimed) {
      out.push_back(error("no bind connection is waiting for bindId#" + bindId + " clientId#" + clientId));
      return out;
    }
    std::string address;
    // In this mode the client names the address and resourceHost is the list of permitted ones. A
    // refusal also drops the bind, which would otherwise go on waiting for a session it cannot
    // get.
    if (side.listed) {
      address = util::TrimSpace(parts[4]);
      if (address.empty()) {
        out.push_back(failure("no RESOURCE_ADDR found in the ping request"));
        out.push_back(act::DropBind{bindId});
        return out;
      }
      const auto permitted = util::Split(side.resourceHost, ',');
      // Whole elements are compared after trimming, with no name lookup or prefix match. With
      // "db:5432, web:80" as the list, " web:80" is accepted, while "web:8080" and "web" are
      // refused.
      if (std::none_of(permitted.begin(), permitted.end(),
                       [&](const std::string& p) { return util::TrimSpace(p) == address; })) {
        out.push_back(failure("The remote addr is not registered in the list."));
        out.push_back(act::DropBind{bindId});
        return out;
      }
    } else if (side.vlan) {
      address = parts[4];
    } else {
      // Colons are stripped from a copy of the setting, so ":5432" and "5432" both end up as
      // "host:5432" with a single separator.
      std::string ports = side.resourcePorts;
      ports.erase(std::remove(ports.begin(), ports.end(), ':'), ports.end());
      address = side.resourceHost + ":" + ports;
    }
    out.push_back(act::Claim{sessionId, bindId, address});
  }
  return out;
}

// The usual path is Opened, Claimed, then ResourceOpened or ResourceFailed. From Claimed on, p
// must already carry the session id and the resource address, since both are copied into actions.
// The detail text is used by Failed alone.
BindActions ServerEvent(const PendingBind& p, BindEvent e, const std::string& detail) {
  BindActions out;
  const std::string& bindId = p.bindId;
  switch (e) {
    case BindEvent::Opened:
      out.push_back(info("server has been successfully created for clientId#" + p.clientId + " with bindId#" + bindId));
      break;
    case BindEvent::Claimed:
      out.push_back(info("websocket is found in the pool for clientId# " + p.clientId));
      // The outcome of this dial comes back as ResourceOpened or ResourceFailed.
      out.push_back(act::DialResource{p.resourceAddress, bindId});
      break;
    case BindEvent::Failed:
      out.push_back(failure(detail));
      break;
    case BindEvent::ResourceOpened:
      // The session is registered before SERVER_ACK goes out. The gateway answers that message by
      // telling the client that the connection is established, so relayed data could otherwise
      // arrive ahead of the session.
      out.push_back(act::StartSession{p.sessionId, bindId});
      out.push_back(info("session# " + p.sessionId + " created. client has been picked from the pool. Beginning two-way piping."));
      out.push_back(act::Send{ComposeControl({{MSG_CODE, SERVER_ACK}, {SESSION_ID, p.sessionId}, {BIND_ID, bindId}})});
      out.push_back(info("connection has been picked up and removed from the pool with bindId# " + bindId));
      break;
    case BindEvent::ResourceFailed:
      out.push_back(act::CloseBind{bindId});
      out.push_back(failure("failed to add resource for bindId: " + bindId +
                            ". the client connection has been removed from the pool."));
      break;
    case BindEvent::Expired:
      // A bind connection that a session has claimed is that session's, whatever the clock says.
      if (!p.sessionId.empty()) {
        break;
      }
      out.push_back(act::CloseBind{bindId});
      out.push_back(error("bind# " + bindId + " expired without a session and has been removed from the pool."));
      break;
  }
  return out;
}

// --- gateway

GatewayActions GatewayClientStep(const ControlMessage& m, const std::optional<PooledClient>& pooled,
                                 const std::string& superKey, const std::string& gatewayKey) {
  // The checks run from the pool entry to the super connection, and each failure ends with Refuse,
  // so the code below can rely on both being there.
  const std::string& bindId = m[BIND_ID];
  GatewayActions out;
  if (!pooled) {
    std::string text = "client not found in the pool with the bindId#" + bindId + ". connection aborted.";
    // The text is copied into the log line and used again for the refusal, so the log and the
    // failed read carry the same reason.
    out.push_back(error(text));
    out.push_back(act::Refuse{text});
    return out;
  }
  if (superKey.empty()) {
    std::string text = "super connection not found with the bindId:" + bindId + ", serverId:" +
                       pooled->targetServerId + ". connection aborted.";
    // This case has a pool entry to remove, unlike the one above. Refuse stays last because it
    // ends the connection this loop serves.
    out.push_back(act::DropClient{bindId});
    out.push_back(error(text));
    out.push_back(act::Refuse{text});
    return out;
  }
  // Every message of a client counts towards its server's usage, not only b2.
  out.push_back(act::UsageUp{superKey});
  const std::string& code = m[MSG_CODE];
  // The direction comes from the operation stored in the pool entry, not from the message. For an
  // entry with any other operation, FTP_ACK and the file codes match no branch and just count as
  // usage.
  const bool upload = pooled->op == FTP_REQUEST_UPLOAD, file = upload || pooled->op == FTP_REQUEST_DWLOAD;
  // Null means that no bind request is due, as after a file name or an unknown code.
  const char* request = nullptr;  // the bind request for the server
  if (code == CONN_ACK) {
    request = BIND_REQUEST;
  } else if (code == FTP_ACK && file) {
    request = upload ? FTP_BIND_UPLOAD : FTP_BIND_DOWNLOAD;
  } else if ((code == FILE_NAME || code == FILE_SIZE_INQUIRY) && file) {
    // the name the transfer moves; a size inquiry travels the same way, with no name
    out.push_back(act::SendTo{ComposeControl({{MSG_CODE, upload ? FTP_RESPNSE_FILE_NAME_UPLOAD : FTP_RESPNSE_FILE_NAME_DWLOAD},
                                              {BIND_ID, bindId}, {RESPNSE_DATA, m[RESPNSE_DATA]}}),
                              superKey, {}});
  }
  if (request) {
    // ServerStep answers this request with OpenBind: an FTP_ACK on an upload entry goes out as
    // FTP_BIND_UPLOAD and opens a bind with FTP_REQUEST_UPLOAD. The text travels inside SendTo so
    // that it is logged after the message has been sent.
    out.push_back(act::SendTo{ComposeControl({{MSG_CODE, request}, {BIND_ID, bindId}, {CLIENT_ID, pooled->id},
                                              {GATEWAY_KEY, gatewayKey}}),
                              superKey,
                              "client acknowledged the connection. requesting server callback with bindId: " + bindId +
                       ", clientId: " + pooled->id + ", gatewayKey: " + gatewayKey});
  }
  return out;
}

GatewayActions GatewaySuperStep(const ControlMessage& m, bool clientPooled, bool session, bool sessionHasServer) {
  GatewayActions out;
  const std::string& code = m[MSG_CODE];
  const std::string &bindId = m[BIND_ID], &sessionId = m[SESSION_ID];
  if (code == FILE_NAME_INQUIRY || code == FILE_OPEN_FAILED || code == FILE_RENAMED) {
    // Passed on as they came: without e1 and e2 a client would wait for a c4 that never comes.
    if (!clientPooled) {
      return out;
    }
    // FILE_RENAMED is the one code of the three whose data is passed on, because the client needs
    // the new name.
    std::string message = code == FILE_RENAMED
                              ? ComposeControl({{MSG_CODE, code}, {RESPNSE_DATA, m[RESPNSE_DATA]}, {BIND_ID, bindId}})
                              : ComposeControl({{MSG_CODE, code}, {BIND_ID, bindId}});
    out.push_back(act::SendTo{std::move(message), bindId, {}});
    if (code == FILE_NAME_INQUIRY) {
      out.push_back(info("server with bindId:" + bindId + "acknowledged the ft connection. make inquiry for file name."));
    }
    return out;
  }
  // Without a pooled client, an FTP_SERVER_ACK skips this branch and reaches the cleanup at the
  // end, which it shares with SERVER_ACK. That is why the next test lets both codes through.
  if (code == FTP_SERVER_ACK && clientPooled) {
    out.push_back(act::SendTo{ComposeControl({{MSG_CODE, FTP_ESTABLISHED}, {SESSION_ID, sessionId}, {BIND_ID, bindId}}),
                              bindId, {}});
    out.push_back(info("server session#" + sessionId + "for bind#" + bindId + "is established."));
    return out;
  }
  if (code != SERVER_ACK && code != FTP_SERVER_ACK) {
    return out;
  }
  if (clientPooled) {
    out.push_back(act::SendTo{ComposeControl({{MSG_CODE, CONN_ESTABLISHED}, {SESSION_ID, sessionId}, {BIND_ID, bindId}}),
                              bindId, {}});
    out.push_back(info("server acknowledged the connection. sent client confirmation with bindId: " + bindId +
                       ", sessionId: " + sessionId));
    return out;
  }
  out.push_back(error("missing client agent connection in the client pool with bindId: " + bindId +
                      ", deleting the sesssion: " + sessionId));
  // The client has gone, so the session has no one to serve. EndSession needs a registered session
  // with its server leg; if either is absent, the lack is logged and nothing is closed.
  // sessionHasServer counts only when session is true.
  if (!session) {
    out.push_back(failure("session# " + sessionId + " is missing in the pool"));
  } else if (!sessionHasServer) {
    out.push_back(failure("server agent is not registered with the session# " + sessionId));
  } else {
    out.push_back(act::EndSession{sessionId, bindId});
  }
  return out;
}

}  // namespace bn::tunnel
