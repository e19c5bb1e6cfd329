/*
 * Runs the agent containers on one bridge network through the container engine and keeps track of
 * them. The configuration is the shared state: its defaults come first, CreateNetwork adds the
 * network id, and ContainerBody reads both when a container is created. A deployment clears old
 * containers, starts the instances in parallel and waits for them, and only then creates the
 * watcher, because the watcher's environment carries the addresses the instances were given.
 * Cleanup and monitoring recognise containers by name through Selected, which passes over the
 * daemon's container.
 */
#include "watcher/deploy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "crypto/deployment.hpp"
#include "util/branding.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "watcher/env.hpp"

namespace bn::watcher {
namespace {

using json = nlohmann::json;

// ":57991" -> "57991".
std::string portOf(const std::string& addr) {
  size_t c = addr.rfind(':');
  // An address without a colon is taken to be a bare port and returned whole.
  return c == std::string::npos ? addr : addr.substr(c + 1);
}

bool validIPv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

}  // namespace

// Writes a file of the per-user folder, which every container mounts, with the given mode; whether
// it could be written whole.
bool writeSharedFile(const std::string& path, const std::string& text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    return false;
  }
  // (an older file keeps its mode through O_CREAT: set it again)
  bool good = ::fchmod(fd, mode) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close() stands first so that it runs even when the write failed.
  return ::close(fd) == 0 && good;
}

// Returns NAME=value entries for the containers. Key and root certificate travel as files: they
// are written to the per-user folder on the host, but the entries name them under /root/.bn, where
// the containers see that folder. A file that cannot be written is logged and its variable left
// out, so that no container is pointed at a file that was not fully written.
std::vector<std::string> PassedOnEnvironment() {
  std::vector<std::string> out;
  if (auto key = crypto::CellKey(); key) {
    const std::string file = "cell_key";
    if (writeSharedFile(util::UserDir() + "/" + file, util::HexEncode(*key), 0600)) {
      out.push_back(std::string(crypto::ENV_CELL_KEY_FILE) + "=/root/.bn/" + file);
    } else {
      util::ErrLog("the cell key could not be written for the containers to", util::UserDir() + "/" + file);
    }
  }
  // The deployment root, which the agents in the containers check every chain against (public).
  if (auto root = crypto::RootCaPem(); root) {
    const std::string file = "root_ca.pem";
    if (writeSharedFile(util::UserDir() + "/" + file, *root, 0644)) {
      out.push_back(std::string(crypto::ENV_ROOT_CA_FILE) + "=/root/.bn/" + file);
    } else {
      util::ErrLog("the deployment root could not be written for the containers to", util::UserDir() + "/" + file);
    }
  }
  static const char* const names[] = {"BN_DIST_URL",
                                      "BN_DIST_SHA256",
                                      "BN_WATCHER_HEALTH_PERIOD_MS",
                                      "BN_WATCHER_UPGRADE_PERIOD_MS",
                                      "BN_WATCHER_CHECK_PERIOD_MS"};
  for (const char* n : names) {
    // A variable that is set but empty is passed on as "NAME="; an unset one is omitted.
    if (const char* v = std::getenv(n)) {
      out.push_back(std::string(n) + "=" + v);
    }
  }
  return out;
}

void SetNetworkPlan(WatcherConfig& c) {
  c.networkName = util::Branding().BRAND_CONFIG + "_Network";
  c.subnet = "101.101.14.0/16";
  c.ipRange = "101.101.16.10/25";
  c.gateway = "101.101.16.254";
  c.oci_Internal = false;
}

void SetDaemonDefaults(WatcherConfig& c, const std::string& executable) {
  c.exeContDir = executable;
  c.exeWatrDir = executable;
  c.ExternalCertDir = "/etc/ssl/certs";
  c.logDir = util::UserDir();
  c.Http_Port = ":57991";
  c.Tcp_Port = ":57990";
  c.Custom_Port = ":57992";
  // With zero, DeployWatcher's instance loop starts nothing and only the watcher is created.
  c.NumInst = 0;
  SetNetworkPlan(c);
  c.cpuPeriod = 100000;
  // 50000 of every 100000 microseconds is half of one CPU.
  c.cpuQuota = 50000;
  c.cpuShared = 128;
  c.inMemory = 65536000;
  // The engine counts this as memory plus swap, so a value equal to inMemory (62.5 MiB) leaves the
  // container no swap.
  c.swapMemory = 65536000;
}

// Config has to be a JSON array even for one subnet, hence the explicit json::array around that
// object.
json NetworkBody(const WatcherConfig& c) {
  return json{{"Name", c.networkName},
              {"CheckDuplicate", true},
              {"Driver", "bridge"},
              {"Internal", c.oci_Internal},
              {"IPAM",
               {{"Driver", "default"},
                {"Config", json::array({{{"Subnet", c.subnet}, {"IPRange", c.ipRange}, {"Gateway", c.gateway}}})}}}};
}

// Selected depends on this layout: the brand prefix marks a container as ours, and the refId at
// the end shows whether it is w9.
std::string ContainerName(const std::string& devId, const std::string& refId) {
  return util::Branding().BRAND_CONFIG + "_" + devId + "_" + refId;
}

// Builds the create request without calling the engine. The network's name and id are read from c,
// so CreateNetwork has to run first. A watcher publishes the three configured ports, a daemon the
// gRPC port and a plain instance none; if both flags are set, the watcher's ports are used.
json ContainerBody(const WatcherConfig& c, const std::string& engineSocket, const std::vector<std::string>& cmd,
                   const std::string& refId, bool isWatcher, bool isDaemon, const std::string& lbip) {
  const std::string& idxVar = util::Branding().ENV_INST_IDX;
  json env = json::array({idxVar + "=" + refId});
  if (isWatcher) {
    env.push_back(std::string(kLbipVar) + "=" + lbip);
  }
  for (const std::string& e : c.extraEnv) {
    env.push_back(e);
  }

  std::vector<std::string> ports;
  if (isWatcher) {
    ports = {portOf(c.Http_Port), portOf(c.Tcp_Port), portOf(c.Custom_Port)};
  } else if (isDaemon) {
    ports = {kGrpcPort};
  }
  json exposed = json::object();
  json bindings = json::object();
  // Port 57991 becomes the key "57991/tcp" in both objects and is bound to the same number on
  // every IPv4 interface of the host.
  for (const std::string& p : ports) {
    exposed[p + "/tcp"] = json::object();
    bindings[p + "/tcp"] = json::array({{{"HostIp", "0.0.0.0"}, {"HostPort", p}}});
  }

  // A bind with no host side would fail the whole create: a folder that is not set is not mounted.
  json binds = json::array();
  auto bind = [&binds](const std::string& host, const char* inside) {
    if (!host.empty()) {
      binds.push_back(host + ":" + inside);
    }
  };
  // Gives the agent inside access to the same engine that runs its container.
  bind(engineSocket, "/var/run/docker.sock");
  bind(c.ExternalCertDir, "/etc/ssl/certs");
  bind(isWatcher ? c.exeWatrDir : c.exeContDir, "/root/agent");
  // The /root/.bn paths from PassedOnEnvironment resolve through this mount, so logDir has to be
  // the per-user folder for them to work.
  bind(c.logDir, "/root/.bn");
  bind(c.ExternalCfgFile, "/root/conf.yml");

  return json{{"Hostname", idxVar + "-" + refId},
              {"Image", kImage},
              {"Cmd", cmd},
              {"Env", env},
              {"WorkingDir", "/root"},
              {"ExposedPorts", exposed},
              {"HostConfig",
               {{"Binds", binds},
                {"PortBindings", bindings},
                {"RestartPolicy", {{"Name", "always"}}},
                {"CpuPeriod", c.cpuPeriod},
                {"CpuQuota", c.cpuQuota},
                {"CpuShares", c.cpuShared},
                {"Memory", c.inMemory},
                {"MemorySwap", c.swapMemory},
                {"NetworkMode", c.networkName}}},
              {"NetworkingConfig", {{"EndpointsConfig", {{c.networkName, {{"NetworkID", c.networkId}}}}}}}};
}

// The engine reports names with a leading slash, so the prefix has one too. A "w9" in any name
// vetoes the container, even after another name has matched: "/<brand>_d1_x0" is selected,
// "/<brand>_d1_w9" is not. This keeps cleanup from removing the daemon.
bool Selected(const ContainerInfo& c) {
  const std::string prefix = "/" + util::Branding().BRAND_CONFIG + "_";
  bool own = false;
  for (const std::string& n : c.Names) {
    if (n.find("w9") != std::string::npos) {
      return false;
    }
    own = own || n.compare(0, prefix.size(), prefix) == 0;
  }
  return own;
}

std::string GetIPMap(const ProcessLocker& procs) {
  json m = json::object();
  for (const auto& [ref, info] : procs.Snapshot()) {
    if (!info.isWatcher && !info.isDaemon) {
      m[ref] = info.ContainerIP;
    }
  }
  return m.dump();
}

Result<std::map<std::string, std::string>> ParseIPMap(std::string_view value) {
  // The false turns off exceptions: malformed text yields a discarded value, which is tested next.
  json j = json::parse(value, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return err("ip list is not a JSON object");
  }
  std::map<std::string, std::string> out;
  for (const auto& [ref, addr] : j.items()) {
    if (!addr.is_string()) {
      // One entry of the wrong type refuses the whole list, so callers never get a partial map.
      return err("ip list entry " + ref + " is not a text");
    }
    out[ref] = addr.get<std::string>();
  }
  return out;
}

// Reuses the first network with the configured name and creates one otherwise. A failed listing
// also leads to the create attempt, and that attempt's result is what the caller gets. On success
// networkId is set on either path.
Result<std::string> Deployer::CreateNetwork() {
  auto find = [this]() -> Result<std::string> {
    auto nets = engine_.Networks();
    if (!nets) {
      return nets.error();
    }
    for (const NetworkInfo& n : *nets) {
      if (n.Name == cfg_.networkName) {
        return n.Id;
      }
    }
    return err("no network:" + cfg_.networkName + " matches");
  };
  auto found = find();
  if (found) {
    cfg_.networkId = *found;
    return found;
  }
  util::DbgLog(found.error(), ". continue create", cfg_.networkName);
  util::InfoLog("creating", cfg_.networkName, "..");
  auto id = engine_.CreateNetwork(NetworkBody(cfg_));
  if (id) {
    cfg_.networkId = *id;
  }
  return id;
}

// Carries on past a container that cannot be removed, so one failure does not leave the others
// running. The first error is returned once the whole list has been tried, and only that one is
// logged in detail.
Result<> Deployer::KillContainers() {
  util::InfoLog("clean up containers..");
  auto list = engine_.Containers();
  if (!list) {
    return list.error();
  }
  std::optional<Error> first;
  for (const ContainerInfo& c : *list) {
    if (!Selected(c)) {
      continue;
    }
    if (auto r = engine_.RemoveContainer(c.Id); !r) {
      util::ErrLog("failed clean up container");
      if (!first) {
        util::ErrLog("remove the container:", c.Names, "err:", r.error());
        first = r.error();
      }
      continue;
    }
    util::DbgLog("container id", c.Id, "has been removed.");
  }
  if (first) {
    return *first;
  }
  return ok();
}

Result<> Deployer::KillProc() {
  if (auto r = KillContainers(); !r) {
    return r;
  }
  // Only the watcher's own network, and only when nothing is attached any more: the engine's
  // other networks belong to someone else.
  auto nets = engine_.Networks();
  if (!nets) {
    return nets.error();
  }
  for (const NetworkInfo& n : *nets) {
    if (n.Name != cfg_.networkName) {
      continue;
    }
    auto inspected = engine_.InspectNetwork(n.Id);
    // Removal is tried only after the inspection has shown no attached containers. A failure in
    // either step leaves the network in place and does not fail the call.
    if (inspected && inspected->containers == 0 && engine_.RemoveNetwork(n.Id)) {
      util::DbgLog("network prune", n.Name, "has been removed.");
    }
  }
  return ok();
}

Result<CmdInfo> Deployer::createContainer(const std::vector<std::string>& cmd, const std::string& refId,
                                          bool isWatcher, bool isDaemon) {
  // The engine answers a failed pull even when the image is at hand (no registry reachable):
  // only a missing image stops the create.
  if (auto pulled = engine_.PullImage(kImage, kImageTag); !pulled) {
    auto present = engine_.ImageExists(std::string(kImage) + ":" + kImageTag);
    if (!present || !*present) {
      return pulled.error();
    }
    util::DbgLog("pull failed, image present:", pulled.error());
  }
  // The map is fixed when the container is created, so instances recorded in procList later do not
  // appear in it.
  const std::string lbip = isWatcher ? GetIPMap(cfg_.procList) : "";
  json body = ContainerBody(cfg_, engine_.SocketPath(), cmd, refId, isWatcher, isDaemon, lbip);
  auto id = engine_.CreateContainer(ContainerName(cfg_.devId, refId), body);
  if (!id) {
    return id.error();
  }
  CmdInfo info{refId, *id, "", isDaemon, isWatcher};
  // From here on a container exists under this name. Each later failure has to remove it, or the
  // name stays taken and the next create with the same refId is refused. The caller gets the
  // original error even if the removal fails too.
  auto fail = [&](Error e) -> Result<CmdInfo> {
    if (auto r = engine_.RemoveContainer(info.ContainerID); !r) {
      util::ErrLog("failed clean up container");
    }
    return e;
  };
  if (auto r = engine_.StartContainer(*id); !r) {
    return fail(r.error());
  }
  // The address is assigned when the container starts, so the inspection has to come after
  // StartContainer.
  auto state = engine_.InspectContainer(*id);
  if (!state) {
    return fail(state.error());
  }
  auto it = state->Addresses.find(cfg_.networkName);
  if (it == state->Addresses.end()) {
    return fail(err("network is invalid."));
  }
  if (!validIPv4(it->second)) {
    return fail(err("invalid ip format."));
  }
  info.ContainerIP = it->second;
  return info;
}

// Records a container only once it has started and has a valid address, so procList gets no entry
// from a failed attempt. DeployWatcher calls this from several threads at once. The number is
// accepted but not used.
Result<CmdInfo> Deployer::CreateProc(const std::string& refId, int, const std::vector<std::string>& cmd,
                                     bool isWatcher, bool isDaemon) {
  auto info = createContainer(cmd, refId, isWatcher, isDaemon);
  if (info) {
    cfg_.procList.Put(*info);
  }
  return info;
}

// A failed secret refresh, network setup or cleanup aborts the deployment. After that, failures to
// create an instance or the watcher are only logged and the result is still ok, so success does
// not mean that every container is up.
Result<> Deployer::DeployWatcher(const std::function<Result<>()>& refreshSecret) {
  if (auto r = refreshSecret(); !r) {
    return r;
  }
  if (auto r = CreateNetwork(); !r) {
    util::ErrLog("failed create network");
    return r.error();
  }
  util::InfoLog("network", cfg_.networkName, "created.");
  if (auto r = KillContainers(); !r) {
    return r;
  }
  const std::vector<std::string> instCmd = {"./agent", "-cfg", "./conf.yml"};
  std::vector<std::thread> workers;
  for (int j = 0; j < cfg_.NumInst; ++j) {
    // j is captured by value because the loop goes on changing it; instCmd can be a reference
    // because the threads are joined before it goes out of scope.
    workers.emplace_back([this, j, &instCmd] {
      const std::string ref = "x" + std::to_string(j);
      if (auto r = CreateProc(ref, j, instCmd, false, false); !r) {
        util::DbgLog("error creating instance", ref, "err:", r.error(), "continue deploy daemon.");
        return;
      }
      util::InfoLog("instance#", ref, "created");
    });
  }
  // All instances must be finished before the watcher is created: if x0 and x2 came up and x1
  // failed, its address map holds exactly x0 and x2.
  for (std::thread& t : workers) {
    t.join();
  }
  util::InfoLog("creating watcher instance..");
  auto w0 = CreateProc("w0", 0, {"./agent", "-cfg", "./conf.yml", "-pxy", "-wtr"}, true, false);
  if (!w0) {
    util::DbgLog("error creating watcher container.", w0.error(), "continue deploy daemon.");
  } else {
    util::InfoLog("watcher instance#", "w0 with ip", w0->ContainerIP, "created.");
    // The settings are read first and written back with one field changed, so the others go back
    // as they were read.
    Env env = GetEnv();
    env.WatcherId = w0->ContainerID;
    if (auto r = SetEnv(env); !r) {
      util::DbgLog("failed set env.");
    }
  }
  util::InfoLog("depoyment finalised.");
  return ok();
}

// Clears no old containers, unlike DeployWatcher. A network failure is only logged, and the
// container creation then decides the result. If the id cannot be stored, the running container is
// kept and still returned.
Result<CmdInfo> Deployer::InitDaemonContainer() {
  if (auto r = CreateNetwork(); !r) {
    util::DbgLog("failed create network", r.error(), "continue daemon subprocess");
  }
  auto w9 = CreateProc("w9", 9, {"/root/.bn/agent", "-wtr", "-dae"}, false, true);
  if (!w9) {
    return w9;
  }
  util::InfoLog("daemon (w9) bootstrap.");
  Env env = GetEnv();
  env.DaemonId = w9->ContainerID;
  if (auto r = SetEnv(env); !r) {
    util::DbgLog("failed set env.");
  }
  return w9;
}

// Only lists and logs: it neither inspects nor restarts a container, and it fails only when the
// engine cannot list them. Restarting is left to the engine through the "always" policy set in
// ContainerBody.
Result<> Deployer::HealthCheckOps() {
  auto list = engine_.Containers();
  if (!list) {
    return list.error();
  }
  for (const ContainerInfo& c : *list) {
    if (Selected(c)) {
      util::DbgLog("the agent container is being monitored:", c.Names, "ID:", c.Id);
    }
  }
  util::DbgLog("monitor procedure finalised.");
  return ok();
}

}  // namespace bn::watcher
