#pragma once
// The decisions of the tunnel roles on their control messages, without sockets: each step takes
// the state of one connection (and the facts its role looked up) with one event, and returns the
// actions to carry out, in order. The connection's loop does the I/O; tests drive the steps in
// tables.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/control.hpp"

namespace bn::core {

enum class Act {
  Info,         // an info line: text
  Error,        // an error line: text
  Failure,      // a failure of the handling, logged through the panic-recovery log: text
  Send,         // a control message (text) on the connection the loop serves
  SendTo,       // a control message (text) on another connection, named by key
  Bound,        // client: the bind id (key) is known
  Paired,       // client: the session id (key) is known and the bind id too: start relaying
  OpenBind,     // server: dial a bind connection for bind id key, client id text, gateway key extra
  Claim,        // server: session text of bind id key, resource address extra: wake the bind
  DialResource, // server: dial the resource address text for bind id key
  StartSession, // server: session text (id) of bind id key: register it, start relaying
  CloseBind,    // server: close the bind connection of bind id key and forget it
  UsageUp,      // gateway: add 1 to the usage of the super connection key
  DropClient,   // gateway: close the client connection and delete bind id key from the pool
  EndSession,   // gateway: close the bind connection of session text, delete it with bind id key
  Refuse,       // gateway: end the connection the loop serves (its read fails): text
};

struct Action {
  Act act;
  std::string text;
  std::string key;
  std::string extra;
  bool operator==(const Action&) const = default;
};
using Actions = std::vector<Action>;

// Writes a log action (Info, Error, Failure; a failure through the panic-recovery log with where as
// its caller); false for every other kind, which the role carries out itself.
bool LogAction(const Action& a, const char* where);

// --- client: one gateway connection per consumer connection

struct ClientLink {
  std::string bindId;
  std::string sessionId;
  std::string earlySession;  // a session id that came before the bind id
};

Actions ClientStep(ClientLink& link, const ControlMessage& m);

// --- server: the super connection to one gateway instance, and one coroutine per bind connection

struct ServerSide {
  std::string gatewayHost;  // the gateway URL, as text
  bool vlan = false;
  std::string resourceHost;
  std::string resourcePorts;
};

// What the super connection's loop knows of the pending bind a message names.
struct PendingView {
  std::string clientId;
  bool claimed = false;  // a b5 has given it its session already
};

// The bind id a message is about: a2, or for b5 the third field of its description.
std::string MessageBindId(const ControlMessage& m);

// A message on the super connection. pending: the pending bind of MessageBindId(m), if any.
// b4 asks for OpenBind (text client id, key bind id, extra gateway key); b5 for Claim (text session
// id, key bind id, extra the resource address), which the loop hands to the bind's coroutine.
Actions ServerStep(const ServerSide& side, const ControlMessage& m, const std::optional<PendingView>& pending);

// What happens to one bind connection, in its own coroutine.
enum class BindEvent { Opened, Failed, Claimed, ResourceOpened, ResourceFailed, Expired };

struct PendingBind {
  std::string bindId;
  std::string clientId;
  std::string sessionId;        // once claimed
  std::string resourceAddress;  // once claimed
};

Actions ServerEvent(const PendingBind& p, BindEvent e, const std::string& detail = "");

// --- gateway: client and super connections

// What the gateway knows of a client connection's pool entry.
struct PooledClient {
  std::string id;
  std::string targetServerId;
  std::string groupId;
};

// A message on a client connection. pooled: the pool entry of the message's bind id (a2);
// superKey: the super connection chosen for its target, "" when none.
Actions GatewayClientStep(const ControlMessage& m, const std::optional<PooledClient>& pooled,
                          const std::string& superKey, const std::string& gatewayKey);

// A message on a super connection. clientPooled: a2 is in the client pool; session: a3 is
// registered, with its bind connection (sessionHasServer).
Actions GatewaySuperStep(const ControlMessage& m, bool clientPooled, bool session, bool sessionHasServer);

}  // namespace bn::core
