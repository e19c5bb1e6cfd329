#pragma once
// The decisions of the tunnel roles on their control messages, without sockets: each step takes
// the state of one connection (and the facts its role looked up) with one event, and returns the
// actions to carry out, in order. The connection's loop does the I/O; tests drive the steps in
// tables.
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tunnel/control.hpp"

namespace bn::tunnel {

// The actions, one named struct each. Each role (and each loop of the server) has its own variant,
// and visits it with Overloaded: a loop that forgets an action of its variant does not compile.
namespace act {
struct Info {  // an info line
  std::string text;
  bool operator==(const Info&) const = default;
};
struct Error {  // an error line
  std::string text;
  bool operator==(const Error&) const = default;
};
struct Failure {  // a failure of the handling, logged through the panic-recovery log
  std::string text;
  bool operator==(const Failure&) const = default;
};
struct Send {  // a control message on the connection the loop serves
  std::string message;
  bool operator==(const Send&) const = default;
};
struct SendTo {  // gateway: a control message on another connection (a super key or a bind id)
  std::string message;
  std::string key;
  std::string line;  // an info line once it is sent; "" for none
  bool operator==(const SendTo&) const = default;
};
struct Bound {  // client: the bind id is known
  std::string bindId;
  bool operator==(const Bound&) const = default;
};
struct Paired {  // client: the session id is known and the bind id too: start relaying
  std::string sessionId;
  bool operator==(const Paired&) const = default;
};
struct OpenBind {  // server: start a bind for the client
  std::string clientId;
  std::string bindId;
  std::string gwKey;
  std::string op = "b0";  // c0 and c1: the bind moves a file
  bool operator==(const OpenBind&) const = default;
};
struct NameFile {  // server: the file a transfer's bind moves (d4: receive it, d5: send it)
  std::string bindId;
  std::string name;
  bool upload = true;
  bool operator==(const NameFile&) const = default;
};
struct Claim {  // server: hand the session to the waiting bind
  std::string sessionId;
  std::string bindId;
  std::string resourceAddress;
  bool operator==(const Claim&) const = default;
};
struct DialResource {  // server: dial the session's resource
  std::string address;
  std::string bindId;
  bool operator==(const DialResource&) const = default;
};
struct StartSession {  // server: register the session and relay
  std::string sessionId;
  std::string bindId;
  bool operator==(const StartSession&) const = default;
};
struct DropBind {  // server: the pending bind gets no session; its coroutine closes it
  std::string bindId;
  bool operator==(const DropBind&) const = default;
};
struct CloseBind {  // server: close the bind connection
  std::string bindId;
  bool operator==(const CloseBind&) const = default;
};
struct UsageUp {  // gateway: one more use of the super connection
  std::string superKey;
  bool operator==(const UsageUp&) const = default;
};
struct DropClient {  // gateway: close the pooled client and let it leave the pool
  std::string bindId;
  bool operator==(const DropClient&) const = default;
};
struct EndSession {  // gateway: close both legs of the session
  std::string sessionId;
  std::string bindId;
  bool operator==(const EndSession&) const = default;
};
struct Refuse {  // gateway: end the connection the loop serves (its read fails with text)
  std::string text;
  bool operator==(const Refuse&) const = default;
};
}  // namespace act

using ClientAction = std::variant<act::Info, act::Error, act::Failure, act::Send, act::Bound, act::Paired>;
// A super connection's message, and a bind's own events.
using SuperAction =
    std::variant<act::Info, act::Error, act::Failure, act::OpenBind, act::Claim, act::DropBind, act::NameFile>;
using BindAction =
    std::variant<act::Info, act::Error, act::Failure, act::DialResource, act::StartSession, act::CloseBind, act::Send>;
using GatewayAction =
    std::variant<act::Info, act::Error, act::Failure, act::SendTo, act::UsageUp, act::DropClient, act::EndSession, act::Refuse>;
using ClientActions = std::vector<ClientAction>;
using SuperActions = std::vector<SuperAction>;
using BindActions = std::vector<BindAction>;
using GatewayActions = std::vector<GatewayAction>;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Writes the log actions; a failure through the panic-recovery log with where as its caller. A
// part of every role's visitor.
struct LogLines {
  const char* where;
  void operator()(const act::Info& a) const;
  void operator()(const act::Error& a) const;
  void operator()(const act::Failure& a) const;
};

// --- client: one gateway connection per consumer connection

struct ClientLink {
  std::string bindId;
  std::string sessionId;
  std::string earlySession;  // a session id that came before the bind id
};

ClientActions ClientStep(ClientLink& link, const ControlMessage& m);

// --- server: the super connection to one gateway instance, and one coroutine per bind connection

struct ServerSide {
  std::string gatewayHost;  // the gateway URL, as text
  bool vlan = false;
  std::string resourceHost;
  std::string resourcePorts;
  // The resource is the address the client declared, when resourceHost (host:port elements
  // separated by ",") lists it; vlan and resourcePorts then play no part.
  bool listed = false;
};

// What the super connection's loop knows of the pending bind a message names.
struct PendingView {
  std::string clientId;
  bool claimed = false;  // a b5 has given it its session already
};

// The bind id a message is about: a2, or for b5 and c6 the third field of their description.
std::string MessageBindId(const ControlMessage& m);

// A message on the super connection. pending: the pending bind of MessageBindId(m), if any.
// b4 asks for OpenBind; b5 for Claim, which the loop hands to the bind's coroutine, or for DropBind
// when its resource may not be dialled. A file transfer: c5 and c9 ask for OpenBind with their
// operation, c6 for Claim (no resource), d4 and d5 for NameFile.
SuperActions ServerStep(const ServerSide& side, const ControlMessage& m, const std::optional<PendingView>& pending);

// What happens to one bind connection, in its own coroutine.
enum class BindEvent { Opened, Failed, Claimed, ResourceOpened, ResourceFailed, Expired };

struct PendingBind {
  std::string bindId;
  std::string clientId;
  std::string sessionId;        // once claimed
  std::string resourceAddress;  // once claimed
};

BindActions ServerEvent(const PendingBind& p, BindEvent e, const std::string& detail = "");

// --- gateway: client and super connections

// What the gateway knows of a client connection's pool entry.
struct PooledClient {
  std::string id;
  std::string targetServerId;
  std::string groupId;
  std::string op;  // its operation code: c0 and c1 move a file
};

// A message on a client connection. pooled: the pool entry of the message's bind id (a2);
// superKey: the super connection chosen for its target, "" when none.
GatewayActions GatewayClientStep(const ControlMessage& m, const std::optional<PooledClient>& pooled,
                          const std::string& superKey, const std::string& gatewayKey);

// A message on a super connection. clientPooled: a2 is in the client pool; session: a3 is
// registered, with its bind connection (sessionHasServer). Besides b7, the file-transfer answers of
// a server (c8, d0, e1, e2) are passed on to the pooled client.
GatewayActions GatewaySuperStep(const ControlMessage& m, bool clientPooled, bool session, bool sessionHasServer);

}  // namespace bn::tunnel
