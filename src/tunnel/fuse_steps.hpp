#pragma once
// The decisions of the fuse roles on their control messages, without sockets (as steps.hpp for the
// plain roles): gw:server on a client's messages, gw:client on its super connections' messages.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tunnel/steps.hpp"

namespace bn::tunnel {

namespace act {
struct OpenResource {  // gw:server: dial the resource for a TCP client
  std::string address;
  bool operator==(const OpenResource&) const = default;
};
struct OpenFile {  // gw:server: open the transfer's file (an upload receives it)
  std::string name;
  bool upload = true;
  bool operator==(const OpenFile&) const = default;
};
struct SizeAsked {  // gw:server: the client asked for the size of the file it downloads
  bool operator==(const SizeAsked&) const = default;
};
struct Relay {  // gw:client: the server took the session: relay the local connection
  std::string sessionId;
  std::string bindId;
  bool operator==(const Relay&) const = default;
};
}  // namespace act

// --- gw:server: the server side itself, for TCP clients and file transfers

struct FuseServerSide {
  bool vlan = false;  // the resource is the address the client declared
  std::string resourceHost;
  std::string resourcePorts;  // every ":" is dropped
  std::string gatewayKey;
};

// One client connection: its record and what it has asked for.
struct FuseClient {
  std::string id;
  std::string op;
  std::string resourceAddress;
  bool started = false;  // the resource or the file has been asked for
};

using FuseServerAction = std::variant<act::Info, act::Error, act::Failure, act::Send, act::Refuse, act::OpenResource,
                                      act::OpenFile, act::SizeAsked>;
using FuseServerActions = std::vector<FuseServerAction>;

// b2 (a TCP client) asks for the resource; a transfer's c3 is answered with d0, its d1 opens the
// file (an empty name ends the connection), its d2 asks for the size. Anything else, a second
// start among it, is ignored.
FuseServerActions FuseServerStep(FuseClient& client, const FuseServerSide& side, const ControlMessage& m);

// The address of the resource a gw:server dials for a TCP client.
std::string FuseResourceAddress(const FuseServerSide& side, const std::string& declared);

// --- gw:client: local listeners joined to the bind connections of one target server

using FuseClientAction = std::variant<act::Info, act::Error, act::Failure, act::Relay>;
using FuseClientActions = std::vector<FuseClientAction>;

// A message on a super connection: only b7 counts; its session must exist and hold its bind
// connection (sessionHasServer).
FuseClientActions FuseClientSuperStep(const ControlMessage& m, bool session, bool sessionHasServer);

}  // namespace bn::tunnel
