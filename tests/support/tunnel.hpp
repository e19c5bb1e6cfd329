#pragma once
// A tunnel on loopback made of real processes: the stand-in service and a resource, and gateways,
// servers and clients started as a test needs them. Every role serves its health API, without
// credentials, so that a test can see what each process still holds.
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/pki.hpp"
#include "support/process.hpp"
#include "support/standin.hpp"

namespace bn::test {

std::string binPath(const std::string& name);

// The gateway's own credential towards the service is a basic one.
inline const char* const kGatewayUser = "gw";
inline const char* const kGatewayPass = "gw-secret";
std::string basicCredential(const std::string& user, const std::string& pass);

// One agent process; it can be killed and started again with the same command line and ports.
class RoleProc {
 public:
  RoleProc(std::string name, std::vector<std::string> args, ProcOptions options, std::string ready, int port,
           int healthPort);
  // The role and its id, for failure messages.
  const std::string& name() const { return name_; }
  Child& proc() { return *child_; }
  Child* operator->() { return child_.get(); }
  // Starts the process again after it ended, and waits for its ready line.
  void restart();
  // The port it serves consumers on (client) or agents on (gateway); 0 for a server.
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Its health report; null when it does not answer.
  nlohmann::json health() const;

 private:
  void launch();

  std::string name_;
  std::vector<std::string> args_;
  ProcOptions options_;
  std::string ready_;
  int port_, healthPort_;
  std::unique_ptr<Child> child_;
};

class TunnelRig {
 public:
  // env: set for every agent, over the shortened periods (a gateway reports every 0.5 s);
  // silence: the seconds the service lists a gateway after its last report.
  explicit TunnelRig(std::map<std::string, std::string> env = {}, double silence = 3);

  // A gateway on a port of its own; gateways of one rig need instances of their own.
  RoleProc& startGateway(const std::string& instance = "x0");
  // A server of the group g1 for the gateway, with the resource at resourcePort (0: the rig's).
  RoleProc& startServer(const RoleProc& gateway, const std::string& id, const std::string& instance,
                        int resourcePort = 0);
  // A client of the group g1 for the gateway, asking for the server id; extra flags go last (and
  // win over the same flags before them).
  RoleProc& startClient(const RoleProc& gateway, const std::string& id, const std::string& target,
                        const std::vector<std::string>& extra = {});

  static std::string gatewayUrl(const RoleProc& gateway) { return "ws://" + gateway.address() + "/agent"; }

  // Waits until the gateway holds n super connections.
  bool awaitSuperConns(const RoleProc& gateway, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // netprobe with the arguments; killed after the timeout.
  RunResult probe(std::vector<std::string> args, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // One consumer connection through the client: set-up and a round trip of a few bytes.
  bool roundTrip(const RoleProc& client, std::chrono::milliseconds bound = std::chrono::seconds(5)) const;
  // A consumer connection through the client that the tunnel ends without a round trip (rather than
  // leaving it open).
  bool refused(const RoleProc& client) const;

  // What each role still holds, as "<pool>: <entries>" lines; empty when nothing.
  static std::string leftovers(const RoleProc& role);

  // (Re)starts the resource, on the same port when it ran before.
  void startResource();

  TestDeployment keys;
  std::unique_ptr<StandIn> service;
  std::unique_ptr<Child> resource;
  int resourcePort = 0;

 private:
  void extend(ProcOptions& o) const;

  std::map<std::string, std::string> env_;
  std::vector<std::unique_ptr<TempDir>> homes_;
  std::vector<std::unique_ptr<RoleProc>> roles_;
};

}  // namespace bn::test
