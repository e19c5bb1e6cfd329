/*
 * Decides what a gateway does about a control message without doing any I/O: each step returns a
 * list of actions for its caller to carry out. FuseServerStep also updates the client state passed
 * in, so a connection opens its resource or file once. A message that fits no case gives an empty
 * list.
 */
#include "tunnel/fuse_steps.hpp"

#include <algorithm>

namespace bn::tunnel {

namespace {
bool isTransfer(const std::string& op) { return op == FTP_REQUEST_UPLOAD || op == FTP_REQUEST_DWLOAD; }
}  // namespace

// With vlan set the client's declared address is used as it is. Otherwise host and port come from
// the gateway's settings and the declared address is ignored; colons are stripped first, so host
// "db" with ":5432" gives "db:5432".
std::string FuseResourceAddress(const FuseServerSide& side, const std::string& declared) {
  if (side.vlan) {
    return declared;
  }
  std::string ports = side.resourcePorts;
  ports.erase(std::remove(ports.begin(), ports.end(), ':'), ports.end());
  return side.resourceHost + ":" + ports;
}

FuseServerActions FuseServerStep(FuseClient& client, const FuseServerSide& side, const ControlMessage& m) {
  const std::string &code = m[MSG_CODE], &bindId = m[BIND_ID];
  FuseServerActions out;
  const bool transfer = isTransfer(client.op);
  if (code == CONN_ACK && !transfer) {
    // A repeated acknowledgement must not open a second resource.
    if (client.started) {
      return out;
    }
    client.started = true;
    out.push_back(act::Info{"client acknowledged the connection. requesting server connection with bindId: " + bindId +
                            ", clientId: " + client.id + ", gatewayKey: " + side.gatewayKey});
    out.push_back(act::OpenResource{FuseResourceAddress(side, client.resourceAddress)});
  } else if (code == FTP_ACK && transfer) {
    out.push_back(act::Send{ComposeControl({{MSG_CODE, FILE_NAME_INQUIRY}, {BIND_ID, bindId}})});
    out.push_back(act::Info{"server with bindId:" + bindId + "acknowledged the connection. make inquiry for file name."});
  } else if (code == FILE_NAME && transfer) {
    if (client.started) {
      return out;
    }
    const std::string& name = m[RESPNSE_DATA];
    // started stays false here, since nothing was opened; Refuse makes the caller abort the
    // connection with this text.
    if (name.empty()) {
      const std::string text = "empty file name, request terminated. bind#" + bindId;
      out.push_back(act::Error{text});
      out.push_back(act::Refuse{text});
      return out;
    }
    client.started = true;
    out.push_back(act::OpenFile{name, client.op == FTP_REQUEST_UPLOAD});
  } else if (code == FILE_SIZE_INQUIRY && client.op == FTP_REQUEST_DWLOAD) {
    out.push_back(act::SizeAsked{});
  }
  return out;
}

FuseClientActions FuseClientSuperStep(const ControlMessage& m, bool session, bool sessionHasServer) {
  FuseClientActions out;
  if (m[MSG_CODE] != SERVER_ACK) {
    return out;
  }
  const std::string &sessionId = m[SESSION_ID], &bindId = m[BIND_ID];
  // The session is tested first, so the failure names the nearest cause; Relay is issued only when
  // both exist.
  if (!session) {
    out.push_back(act::Failure{"session# " + sessionId + " is missing in the pool"});
  } else if (!sessionHasServer) {
    out.push_back(act::Failure{"server agent is not registered with the session# " + sessionId});
  } else {
    out.push_back(act::Relay{sessionId, bindId});
    out.push_back(act::Info{"server acknowledged the connection for bindId: " + bindId + ", sessionId: " + sessionId +
                            ". begin two-way piping."});
  }
  return out;
}

}  // namespace bn::tunnel
