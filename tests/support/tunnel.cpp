/*
 * Runs tunnels out of real processes on loopback for tests. Each start method makes a fresh home
 * and environment for its role, builds the agent's command line, and stores a RoleProc that
 * launches at once and, where it has a ready text, waits for it. The service or provider and the
 * resource come up in the rig's constructor, since the roles' arguments carry their addresses. A
 * role is started with its gateway's RoleProc, whose port goes into the URL it dials. Homes and
 * roles are kept in the rig, so returned references stay good while it lives.
 */
#include "support/tunnel.hpp"

#include <signal.h>

#include <stdexcept>

#include "crypto/cipher.hpp"
#include "util/base64.hpp"
#include "util/clock.hpp"

namespace bn::test {

std::string binPath(const std::string& name) { return std::string(BN_BIN_DIR) + "/" + name; }

// Gives the bare Base64 of "user:pass", with no scheme word before it. The rig's service list and
// the gateways' -tkn are both made by this call, so the two stay equal.
std::string basicCredential(const std::string& user, const std::string& pass) {
  return util::Base64Encode(user + ":" + pass);
}

// Launches before it returns, so a role that misses its ready text throws here and no object is
// left to hold. Arguments and options are kept as given for restart() to use again.
RoleProc::RoleProc(std::string name, std::vector<std::string> args, ProcOptions options, std::string ready, int port,
                   int healthPort)
    : name_(std::move(name)),
      args_(std::move(args)), options_(std::move(options)), ready_(std::move(ready)), port_(port),
      healthPort_(healthPort) {
  launch();
}

// With an empty ready text this returns as soon as the process is created, and the caller has to
// wait by other means, such as awaitSuperConns(). The output of a failed start goes into the
// exception, because the Child holding it is lost with the role.
void RoleProc::launch() {
  child_ = std::make_unique<Child>(args_, options_);
  if (!ready_.empty() && !child_->waitForOutput(ready_)) {
    throw std::runtime_error(name_ + " did not start: " + child_->out() + child_->err());
  }
}

void RoleProc::restart() {
  // The old process has to go first: the new one takes the same ports, and assigning child_ in
  // launch() would destroy the old Child only after the new one was made. SIGKILL gives the role
  // no chance to say goodbye to its peers.
  child_->stop(SIGKILL);
  launch();
}

nlohmann::json RoleProc::health() const {
  HttpAnswer a = httpGet("http://127.0.0.1:" + std::to_string(healthPort_) + "/health");
  // Parsing without exceptions turns a malformed body into a discarded value, not a null one. Both
  // answer false to contains(), so callers that poll can test for a key without checking the
  // report first.
  return a.status == 200 ? nlohmann::json::parse(a.body, nullptr, false) : nlohmann::json();
}

std::string TunnelRig::leftovers(const RoleProc& role) {
  nlohmann::json h = role.health();
  if (h.is_null()) {
    // A role that does not answer must not look like one that holds nothing, so this text makes
    // the result non-empty.
    return "no health report\n";
  }
  std::string out;
  for (const char* pool : {"Sessions", "ClientPool", "RequestPool", "ServerPool"}) {
    if (h.contains(pool) && !h[pool].empty()) {
      out += std::string(pool) + ": " + h[pool].dump() + "\n";
    }
  }
  return out;
}

// The members' order matters: keys is complete before the service takes its certificate from it.
// The resource starts last and sets resourcePort, which the roles' command lines then carry.
TunnelRig::TunnelRig(std::map<std::string, std::string> env, double silence) : env_(std::move(env)) {
  service = std::make_unique<StandIn>("serviceCert: service.pem\nserviceKey: service.key\n"
                                      "silence: " + std::to_string(silence) + "\n"
                                      "record: true\n"
                                      "tokens:\n"
                                      "  - {token: " + basicCredential(kGatewayUser, kGatewayPass) +
                                          ", status: \"192001\", code: \"200\", devId: gw}\n"
                                          "  - {token: agent-token, status: \"192001\", code: \"200\", devId: agent}\n"
                                          "agents:\n"
                                          "  - {id: c1, groups: [g1]}\n"
                                          "  - {id: c2, groups: [g1]}\n"
                                          "  - {id: c3, groups: [g1]}\n"
                                          "  - {id: s1, groups: [g1]}\n"
                                          "  - {id: s2, groups: [g1]}\n"
                                          "  - {id: s10, groups: [g1]}\n",
                                      false, serviceIdentity(keys), keys.env());
  startResource();
}

void TunnelRig::startResource() {
  if (resource) {
    // The running resource still holds the port that its successor is about to ask for.
    resource->stop(SIGKILL);
  }
  // On the first call resourcePort is 0 and the system picks a port. Later calls pass the number
  // read below, so roles already started with it in -rpt reach the new process.
  resource = std::make_unique<Child>(
      std::vector<std::string>{binPath("netprobe"), "serve", "127.0.0.1:" + std::to_string(resourcePort)});
  if (!resource->waitForOutput("netprobe listening on ")) {
    throw std::runtime_error("the resource did not start: " + resource->err());
  }
  const std::string out = resource->out();
  // Takes the number after " on ": "netprobe listening on 40000" gives 40000, and stoi stops at
  // whatever follows the digits.
  resourcePort = std::stoi(out.substr(out.find(" on ") + 4));
}

// Callers apply this after agentEnv(), so the test's values replace the defaults, and before they
// set BN_INSTANCE_INDEX, so an instance given to a start method wins over one in env_.
void TunnelRig::extend(ProcOptions& o) const {
  for (const auto& [name, value] : env_) {
    o.env[name] = value;
  }
}

RoleProc& TunnelRig::startGateway(const std::string& instance) {
  const int port = freePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  homes_.push_back(std::make_unique<TempDir>());
  ProcOptions o = agentEnv(*homes_.back(), keys);
  extend(o);
  o.env["BN_INSTANCE_INDEX"] = instance;
  // The same port is passed twice because the gateway answers /health on the port it serves agents
  // on. The vector holds pointers, so the reference returned here survives later starts that make
  // it grow.
  roles_.push_back(std::make_unique<RoleProc>(
      "gateway " + instance,
      std::vector<std::string>{BN_AGENT_BIN, "-mod", "gateway", "-zon", "z1", "-sst", service->url(), "-hst",
                               "ws://" + address + "/agent", "-gpt", address, "-tkn",
                               basicCredential(kGatewayUser, kGatewayPass)},
      o, "gateway is listening", port, port));
  return *roles_.back();
}

// There is no ready text, so this returns before the server has connected; awaitSuperConns() on
// the gateway tells when it has.
RoleProc& TunnelRig::startServer(const RoleProc& gateway, const std::string& id, const std::string& instance,
                                 int resourceAt) {
  const int health = freePort();
  homes_.push_back(std::make_unique<TempDir>());
  ProcOptions o = agentEnv(*homes_.back(), keys);
  extend(o);
  o.env["BN_INSTANCE_INDEX"] = instance;
  roles_.push_back(std::make_unique<RoleProc>(
      "server " + id + " " + instance,
      std::vector<std::string>{BN_AGENT_BIN, "-mod", "server", "-hst", gatewayUrl(gateway), "-grp", "g1", "-aid", id,
                               "-zon", "z1", "-rht", "127.0.0.1", "-rpt",
                               std::to_string(resourceAt ? resourceAt : resourcePort), "-sst", service->url(), "-tkn",
                               "agent-token", "-hca", std::to_string(health)},
      o, "", 0, health));
  return *roles_.back();
}

RoleProc& TunnelRig::startIsolatedServer(const RoleProc& gateway, const std::string& id, const std::string& instance) {
  const int health = freePort();
  homes_.push_back(std::make_unique<TempDir>());
  ProcOptions o = agentEnv(*homes_.back(), keys);
  extend(o);
  o.env["BN_INSTANCE_INDEX"] = instance;
  // Cuts the port off the end of the URL: one ending in ":8080" gives "8080".
  const std::string servicePort = service->url().substr(service->url().rfind(':') + 1);
  const std::string script =
      JoinNamespace(*homes_.back(), {gateway.port(), std::stoi(servicePort), resourcePort},
                    {{health, "127.0.0.1:" + std::to_string(health)}}, relays_) +
      "exec " + BN_AGENT_BIN + " -mod server -hst " + gatewayUrl(gateway) + " -grp g1 -aid " + id +
      " -zon z1 -rht 127.0.0.1 -rpt " + std::to_string(resourcePort) + " -sst " + service->url() +
      " -tkn agent-token -hca " + std::to_string(health) + "\n";
  roles_.push_back(std::make_unique<RoleProc>("isolated server " + id + " " + instance,
                                              std::vector<std::string>{"unshare", "-n", "sh", "-c", script}, o, "",
                                              0, health));
  return *roles_.back();
}

RoleProc& TunnelRig::startClient(const RoleProc& gateway, const std::string& id, const std::string& target,
                                 const std::vector<std::string>& extra, const std::string& cwd) {
  const int port = freePort(), health = freePort();
  homes_.push_back(std::make_unique<TempDir>());
  ProcOptions o = agentEnv(*homes_.back(), keys);
  extend(o);
  if (!cwd.empty()) {
    o.cwd = cwd;
  }
  std::vector<std::string> args{BN_AGENT_BIN, "-mod", "client", "-hst", gatewayUrl(gateway), "-grp", "g1", "-aid", id,
                                "-tid", target, "-lpt", "127.0.0.1:" + std::to_string(port), "-tkn", "agent-token",
                                "-hca", "127.0.0.1:" + std::to_string(health)};
  // The role below keeps the port and health port picked above, so address() and health() do not
  // follow a -lpt or -hca given in extra.
  args.insert(args.end(), extra.begin(), extra.end());
  roles_.push_back(
      std::make_unique<RoleProc>("client " + id, std::move(args), o, "client is listening on port#", port, health));
  return *roles_.back();
}

std::vector<std::string> TunnelRig::fuseServerArgs(const std::string& id, const std::string& gpt) const {
  const std::string port = gpt.substr(gpt.rfind(':') + 1);
  return {BN_AGENT_BIN, "-mod", "gw:server", "-zon", "z1", "-sst", service->url(), "-hst",
          "ws://127.0.0.1:" + port + "/agent", "-gpt", gpt, "-tkn", basicCredential(kGatewayUser, kGatewayPass),
          "-aid", id, "-grp", "g1", "-rht", "127.0.0.1", "-rpt", std::to_string(resourcePort)};
}

RoleProc& TunnelRig::startFuseServer(const std::string& id) {
  const int port = freePort();
  homes_.push_back(std::make_unique<TempDir>());
  ProcOptions o = agentEnv(*homes_.back(), keys);
  extend(o);
  roles_.push_back(std::make_unique<RoleProc>("gw:server " + id, fuseServerArgs(id, ":" + std::to_string(port)), o,
                                              "gw:server is listening on the fuse-mode port#", port, port));
  return *roles_.back();
}

RoleProc& TunnelRig::startFuseClient(const std::string& id, const std::string& target,
                                     const std::vector<std::string>& resourcePorts, const std::string& localPort) {
  const int port = freePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  homes_.push_back(std::make_unique<TempDir>());
  ProcOptions o = agentEnv(*homes_.back(), keys);
  extend(o);
  // The count is taken before this role is added: with two roles running, it gets "2".
  o.env["BN_INSTANCE_INDEX"] = std::to_string(roles_.size());  // an instance of its own in the service's list
  std::string rpt;
  for (const std::string& a : resourcePorts) {
    rpt += (rpt.empty() ? "" : ",") + a;
  }
  std::vector<std::string> args{BN_AGENT_BIN, "-mod", "gw:client", "-zon", "z1", "-sst", service->url(), "-hst",
                                "ws://" + address + "/agent", "-gpt", address, "-tkn",
                                basicCredential(kGatewayUser, kGatewayPass), "-aid", id, "-tid", target, "-grp", "g1",
                                "-lpt", localPort};
  // The flag is left out altogether when there are no addresses, rather than passed with an empty
  // value.
  if (!rpt.empty()) {
    args.insert(args.end(), {"-rpt", rpt});
  }
  roles_.push_back(std::make_unique<RoleProc>("gw:client " + id, std::move(args), o,
                                              "[VLAN] client is listening on port#", port, port));
  return *roles_.back();
}

// The count must be exactly n, so a gateway with more connections keeps this waiting as well. A
// report that is missing or lacks the key counts as not yet.
bool TunnelRig::awaitSuperConns(const RoleProc& gateway, size_t n, std::chrono::milliseconds timeout) {
  return eventually(
      [&] {
        auto h = gateway.health();
        return h.contains("SuperConns") && h["SuperConns"].size() == n;
      },
      timeout);
}

RunResult TunnelRig::probe(std::vector<std::string> args, std::chrono::milliseconds timeout) const {
  args.insert(args.begin(), binPath("netprobe"));
  return run(args, {}, timeout);
}

// Only exit status 0 counts, so a probe killed at the bound is a failure just like one that was
// cut off.
bool TunnelRig::roundTrip(const RoleProc& client, std::chrono::milliseconds bound) const {
  return probe({"setup", client.address(), "1"}, bound).status == 0;
}

bool TunnelRig::refused(const RoleProc& client) const {
  // netprobe fails with 1 when its connection ends; killed at the time-out, it has 128 + 9
  return probe({"setup", client.address(), "1"}, std::chrono::seconds(20)).status == 1;
}

}  // namespace bn::test

namespace bn::test {

namespace {
// Joins with commas and no spaces: a and b give "a,b", and no ids give an empty text. The caller
// adds the quotes.
std::string yamlList(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    out += (out.empty() ? "" : ",") + id;
  }
  return out;
}
}  // namespace

// keys is declared before the three identities, so it exists when they are made from it. They in
// turn must exist before the provider, which gets them as its subscriptions.
XTunnelRig::XTunnelRig(std::map<std::string, std::string> env)
    : relay(keys.opensslAgent("relay pass", {"localhost"})),
      user(keys.opensslAgent("user pass")),
      stranger(keys.opensslAgent("stranger pass")),
      env_(std::move(env)) {
  keys.exportEnv();  // the stamps and tokens made here use the deployment's cell key
  std::vector<SubscriptionEntry> subscriptions(3);
  subscriptions[0].id = relay;
  subscriptions[1].id = user;
  subscriptions[2].id = stranger;
  provider = std::make_unique<OAuth2Provider>(keys, subscriptions);
  resource = std::make_unique<Child>(std::vector<std::string>{binPath("netprobe"), "serve", "127.255.255.254:0"});
  if (!resource->waitForOutput("netprobe listening on ")) {
    throw std::runtime_error("the resource did not start: " + resource->err());
  }
  const std::string out = resource->out();
  resourceAddress = "127.255.255.254:" + std::to_string(std::stoi(out.substr(out.find(" on ") + 4)));
}

// Roles go before the relays that carry their connections, and both before the homes with the
// relays' sockets, the resource and the provider.
XTunnelRig::~XTunnelRig() {
  roles_.clear();
  relays_.clear();
}

// Pads the passphrase with spaces to 36 characters before stamping: "user pass" has 9 and gets 27.
// A longer one is left as it is. value() throws when the stamping fails.
std::string XTunnelRig::stamped(const OpensslAgent& who) {
  const std::string& pass = who.pass;
  return crypto::timeStampEnc(pass + std::string(pass.size() < 36 ? 36 - pass.size() : 0, ' ')).value();
}

std::string XTunnelRig::bearerToken(const OpensslAgent& who, std::chrono::system_clock::time_point issued,
                                    const OpensslAgent* signer) const {
  // The clock is replaced for this one stamp, which is how a test gets a token issued in the past
  // or future; the override is dropped before anything else is done.
  util::SetClock([issued] { return issued; });
  const std::string text = who.uid + "." + crypto::timeStampEnc(who.uid).value();
  util::SetClock({});
  // The text names who whatever key signs it, so passing another signer gives a token whose
  // signature does not fit the identity it claims.
  const OpensslAgent& by = signer ? *signer : who;
  TempDir d;
  d.write("text", text);
  d.write("key.pem", by.keyPem);
  RunResult r = openssl({"dgst", "-sha256", "-sign", d.file("key.pem"), "-passin", "pass:" + by.pass, "-out",
                         d.file("sig"), d.file("text")});
  if (r.status != 0) {
    throw std::runtime_error("openssl could not sign: " + r.err);
  }
  // The text has a dot of its own between id and stamp. Encoding it hides that one, because Base64
  // has no dot, and leaves a single separator between signature and text.
  return util::Base64Encode(readFile(d.file("sig"))) + "." + util::Base64Encode(text);
}

// Adds the role's home as the last of homes_, and callers that write files or sockets use
// homes_.back(), so they must call this first. The stamp is made once per start method: restart()
// reuses the stored options and with them the old stamp. env_ is applied last and can replace any
// value set here.
ProcOptions XTunnelRig::options(const OpensslAgent& who) {
  homes_.push_back(std::make_unique<TempDir>());
  ProcOptions o = agentEnv(*homes_.back(), keys);
  o.env["BN_CSC"] = stamped(who);
  // The whole deployment keeps the provider's time, so that a test can move it for every process.
  o.env["BN_CLOCK_OFFSET_FILE"] = provider->home().file("clock-offset");
  for (const auto& [name, value] : env_) {
    o.env[name] = value;
  }
  return o;
}

RoleProc& XTunnelRig::startGateway(const Groups& groups) {
  const int port = freePort();
  ProcOptions o = options(relay);
  // The URL says localhost to match the certificate, while the listener binds 127.0.0.1. Base64
  // turns the multi-line PEM texts into single YAML values.
  std::string yaml = "bn-config:\n  conf:\n    mod: x:gateway\n    cid: " + relay.uid + "\n    oa2: " + provider->url() +
                     "\n    hst: wss://localhost:" + std::to_string(port) + "/agent\n    gpt: 127.0.0.1:" +
                     std::to_string(port) + "\n    tls: true\n  cred:\n    publicCrt: " +
                     util::Base64Encode(relay.chainPem) + "\n    privateKey: " + util::Base64Encode(relay.keyPem) +
                     "\n  subGroup:\n";
  for (const auto& [name, ids] : groups) {
    yaml += "    - name: " + name + "\n      ids: \"" + yamlList(ids) + "\"\n";
  }
  // The file must be in the home before the role is made, as the process starts at once and reads
  // it by its relative name.
  homes_.back()->write("xgw.yml", yaml);
  // Health port 0 means that this rig records none for its roles, so health() is of no use on
  // them.
  roles_.push_back(std::make_unique<RoleProc>("x:gateway", std::vector<std::string>{BN_AGENT_BIN, "-cfg", "xgw.yml"}, o,
                                              "x:gateway is launched with TLS/SSL port#", port, 0));
  return *roles_.back();
}

// The ready text appears once the server is connected, so unlike the other rig's startServer()
// this needs no further wait. It names inst#x0, so it fits only a gateway of that instance.
RoleProc& XTunnelRig::startServer(const RoleProc& gateway, const std::string& group, const std::string& resourceHosts) {
  ProcOptions o = options(relay);
  roles_.push_back(std::make_unique<RoleProc>(
      "x:server " + group,
      std::vector<std::string>{BN_AGENT_BIN, "-mod", "x:server", "-hst", gatewayUrl(gateway), "-grp", group, "-rht",
                               resourceHosts, "-cid", relay.uid, "-oa2", provider->url()},
      o, "super connection established for gateway inst#x0", 0, 0));
  return *roles_.back();
}

RoleProc& XTunnelRig::startClient(const RoleProc& gateway, const OpensslAgent& who, const std::string& group,
                                  const std::string& target, const std::string& listen,
                                  const std::vector<std::string>& extra, const std::string& cwd) {
  ProcOptions o = options(who);
  if (!cwd.empty()) {
    o.cwd = cwd;
  }
  std::vector<std::string> args{BN_AGENT_BIN, "-mod", "x:client", "-hst", gatewayUrl(gateway), "-grp", group, "-tid",
                                target, "-lpt", listen, "-cid", who.uid, "-oa2", provider->url()};
  args.insert(args.end(), extra.begin(), extra.end());
  roles_.push_back(std::make_unique<RoleProc>("x:client " + listen, std::move(args), o, "client is listening on port#",
                                              std::stoi(listen.substr(listen.rfind(':') + 1)), 0));
  return *roles_.back();
}

// Each hop is a pair of socats meeting at a Unix socket, since unshare -n separates the network
// but not the file system. For a reach port 8080 the inside one listens on TCP 8080 and connects
// to reach8080.sock, where the host's one listens and dials the real 8080. A serve pair runs the
// other way, with the host on TCP and the inside on the socket. dir must outlive the role, and
// relays must be kept as long as the hops are needed.
std::string JoinNamespace(const TempDir& dir, const std::vector<int>& reach,
                          const std::vector<std::pair<int, std::string>>& serve,
                          std::vector<std::unique_ptr<Child>>& relays) {
  auto hostSide = [&](const std::string& args) {
    // With exec, socat replaces the shell, so stopping the Child stops the relay itself.
    relays.push_back(std::make_unique<Child>(std::vector<std::string>{"sh", "-c", "exec socat " + args}));
  };
  // Without fork a relay would end after its first connection.
  const std::string opts = ",fork,backlog=128";
  // A new network namespace starts with its loopback down, and ip may live in an sbin directory
  // that PATH lacks.
  std::string inside = "PATH=$PATH:/usr/sbin:/sbin\nip link set lo up\n";
  std::string ready;
  for (int p : reach) {
    const std::string port = std::to_string(p), sock = dir.file("reach" + port + ".sock");
    hostSide("UNIX-LISTEN:" + sock + opts + " TCP:127.0.0.1:" + port);
    inside += "socat TCP-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr" + opts + " UNIX-CONNECT:" + sock + " &\n";
    // Connecting shows that the inside listener is up. Reading /dev/null ends the probe at once
    // instead of leaving it open.
    ready += " && socat -u OPEN:/dev/null TCP:127.0.0.1:" + port + " 2>/dev/null";
  }
  for (const auto& [hostPort, address] : serve) {
    const std::string port = std::to_string(hostPort), sock = dir.file("serve" + port + ".sock");
    hostSide("TCP-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr" + opts + " UNIX-CONNECT:" + sock);
    inside += "socat UNIX-LISTEN:" + sock + opts + " TCP:" + address + " &\n";
    // Only the socket file can be tested here: the role that will answer behind it starts after
    // this check.
    ready += " && [ -S " + sock + " ]";
  }
  for (const auto& hop : serve) {
    const int hostPort = hop.first;
    if (!eventually([&] { return accepts(hostPort); }, std::chrono::seconds(10))) {
      throw std::runtime_error("the relays did not start");
    }
  }
  // The leading true lets each condition begin with "&&". The loop leaves at the first round in
  // which all hold; after 100 rounds, some 5 seconds of sleep, the script goes on regardless and
  // the role is started anyway.
  return inside + "for i in $(seq 100); do true" + ready + " && break; sleep 0.05; done\n";
}

RoleProc& XTunnelRig::startIsolatedClient(const RoleProc& gateway, const OpensslAgent& who, const std::string& group,
                                          const std::string& target, const std::string& listen) {
  ProcOptions o = options(who);
  // Consumers on the host connect to this port and the relay leads them to listen inside. It is
  // also the role's recorded port, so address() works from the host, while listen may repeat an
  // address in use outside, as the namespace has ports of its own.
  const int consumers = freePort();
  // The relays within are children of the shell that becomes the agent: they end with its group.
  const std::string script =
      JoinNamespace(*homes_.back(), {gateway.port(), provider->port()}, {{consumers, listen}}, relays_) + "exec " +
      BN_AGENT_BIN + " -mod x:client -hst " + gatewayUrl(gateway) + " -grp " + group + " -tid " + target + " -lpt " +
      listen + " -cid " + who.uid + " -oa2 " + provider->url() + "\n";
  roles_.push_back(std::make_unique<RoleProc>("isolated x:client " + listen,
                                              std::vector<std::string>{"unshare", "-n", "sh", "-c", script}, o,
                                              "client is listening on port#", consumers, 0));
  return *roles_.back();
}

}  // namespace bn::test
