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

#include "support/oauth2.hpp"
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
  // The port of its health listener (the gateway's own port).
  int healthPort() const { return healthPort_; }
  // Its health report; null when it does not answer.
  nlohmann::json health() const;
  // Its working directory, where the files it transfers are.
  const std::string& cwd() const { return options_.cwd; }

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
  // The same server in a network namespace of its own (unshare -n), joined to the gateway, the
  // service and the resource by relays over Unix sockets; its health API is relayed out on the same
  // port. Taking the namespace's loopback down cuts its link: packets vanish, nothing resets.
  RoleProc& startIsolatedServer(const RoleProc& gateway, const std::string& id, const std::string& instance);
  // A client of the group g1 for the gateway, asking for the server id; extra flags go last (and
  // win over the same flags before them). cwd: its working directory ("": its home).
  RoleProc& startClient(const RoleProc& gateway, const std::string& id, const std::string& target,
                        const std::vector<std::string>& extra = {}, const std::string& cwd = "");
  // A gw:server of the group g1 with the agent id, serving the rig's resource and the files of its
  // working directory (its home) on a port of its own, every interface.
  RoleProc& startFuseServer(const std::string& id = "s1");
  // A gw:client of the group g1 with the agent id, for the target server, listening for consumers
  // on the addresses of -rpt and -lpt; servers reach it at its address().
  RoleProc& startFuseClient(const std::string& id, const std::string& target,
                            const std::vector<std::string>& resourcePorts, const std::string& localPort);
  // The agent's command line of a gw:server (for a start that is to fail).
  std::vector<std::string> fuseServerArgs(const std::string& id, const std::string& gpt) const;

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
  std::vector<std::unique_ptr<Child>> relays_;
};

// Joins a role that runs in a network namespace of its own (unshare -n) to the host's loopback by
// socat relays over Unix sockets in dir: the role dials each port of reach inside as on the host,
// and the host reaches the inside address of each serve pair at its host port. Starts the host's
// relays (kept in relays) and returns the shell lines that start the inside ones and wait until they
// work, for a script that then execs the role, whose group they end with.
std::string JoinNamespace(const TempDir& dir, const std::vector<int>& reach,
                          const std::vector<std::pair<int, std::string>>& serve,
                          std::vector<std::unique_ptr<Child>>& relays);

// The token-secured family on loopback: the oauth2 mode as the provider, an x:gateway serving TLS,
// x:servers and x:clients with UUID identities, and a resource. The gateway and its servers share
// one identity: its id is their client id, and the servers serve the gateway instance named after
// it. Every agent dials the gateway as "localhost", a name its certificate carries.
class XTunnelRig {
 public:
  explicit XTunnelRig(std::map<std::string, std::string> env = {});
  ~XTunnelRig();

  // Subscription groups: a name and the ids it lists.
  using Groups = std::vector<std::pair<std::string, std::vector<std::string>>>;
  RoleProc& startGateway(const Groups& groups);
  // An x:server of the group that may dial the addresses of resourceHosts (-rht).
  RoleProc& startServer(const RoleProc& gateway, const std::string& group, const std::string& resourceHosts);
  // An x:client of the identity and group asking for the target, listening on listen; extra flags
  // go last. cwd: its working directory ("": its home).
  RoleProc& startClient(const RoleProc& gateway, const OpensslAgent& who, const std::string& group,
                        const std::string& target, const std::string& listen,
                        const std::vector<std::string>& extra = {}, const std::string& cwd = "");
  // The same x:client in a network namespace of its own, where it listens on listen (the
  // resource's own address, which the servers dial); relays over Unix sockets join it to the
  // gateway and the provider, and consumers reach it at the returned role's address().
  RoleProc& startIsolatedClient(const RoleProc& gateway, const OpensslAgent& who, const std::string& group,
                                const std::string& target, const std::string& listen);

  static std::string gatewayUrl(const RoleProc& gateway) {
    return "wss://localhost:" + std::to_string(gateway.port()) + "/agent";
  }
  // The passphrase of an identity as its store holds it, fresh.
  static std::string stamped(const OpensslAgent& who);
  // A bearer token of who's identity issued at the given time, signed with signer's key (who's
  // by default): made by hand, as the provider would make it.
  std::string bearerToken(const OpensslAgent& who, std::chrono::system_clock::time_point issued,
                          const OpensslAgent* signer = nullptr) const;

  TestDeployment keys;
  OpensslAgent relay;     // the gateway's and its servers' identity
  OpensslAgent user;      // a client's
  OpensslAgent stranger;  // a client no group lists
  std::unique_ptr<OAuth2Provider> provider;
  std::unique_ptr<Child> resource;
  std::string resourceAddress;  // host:port, the longest a loopback address can be

 private:
  ProcOptions options(const OpensslAgent& who);

  std::map<std::string, std::string> env_;
  std::vector<std::unique_ptr<TempDir>> homes_;
  std::vector<std::unique_ptr<Child>> relays_;
  std::vector<std::unique_ptr<RoleProc>> roles_;
};

}  // namespace bn::test
