#pragma once
// Deploying agents as containers of the local engine: the network, the instances x0..x(N-1), the
// proxy watcher w0 and the daemon w9, and the clean-up of an earlier deployment. Blocking: run on
// threads of their own or the blocking pool.
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "watcher/engine.hpp"

namespace bn::watcher {

inline constexpr const char* kImage = "busybox";
inline constexpr const char* kImageTag = "latest";
inline constexpr const char* kLbipVar = "WATHCER_ENV_LBIP";
inline constexpr const char* kGrpcPort = "57993";

// One deployed container.
struct CmdInfo {
  std::string RefID;
  std::string ContainerID;
  std::string ContainerIP;
  bool isDaemon = false;
  bool isWatcher = false;
};

// The deployed containers by reference id, under a reader-writer lock: instances are created on
// parallel threads.
class ProcessLocker {
 public:
  void Put(const CmdInfo& info) {
    std::unique_lock lock(mu_);
    procs_[info.RefID] = info;
  }
  std::map<std::string, CmdInfo> Snapshot() const {
    std::shared_lock lock(mu_);
    return procs_;
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, CmdInfo> procs_;
};

struct WatcherConfig {
  ProcessLocker procList;
  std::string exeContDir;       // host path of the instances' executable
  std::string exeWatrDir;       // host path of the proxy watcher's executable
  std::string ExternalCfgFile;  // host path of the configuration file, mounted when set
  std::string ExternalCertDir;  // host folder of CA certificates, mounted when set
  std::string logDir;           // the per-user folder
  std::string devId;
  std::string Http_Port = ":57991";
  std::string Tcp_Port = ":57990";
  std::string Custom_Port = ":57992";
  std::string clientSecret;
  int NumInst = 0;
  int64_t cpuPeriod = 100000;
  int64_t cpuShared = 128;
  int64_t cpuQuota = 50000;
  int64_t inMemory = 65536000;
  int64_t swapMemory = 65536000;
  bool oci_Internal = false;
  std::string networkName;
  std::string networkId;
  std::string subnet;
  std::string gateway;
  std::string ipRange;
  // "NAME=value" lines every container gets besides its own (the distribution settings, so that a
  // daemon can check the archives it fetches).
  std::vector<std::string> extraEnv;
};

// "NAME=value" for the settings of this process that the containers' agents need as well: the
// distribution settings, the watcher's test schedule, and the cell key, which never goes into a
// container's environment (the engine shows that to whoever inspects it): it is written, readable
// by its owner only, to the per-user folder every container mounts at /root/.bn, and passed as
// BN_CELL_KEY_FILE naming it there.
std::vector<std::string> PassedOnEnvironment();

// The fixed network plan and name.
void SetNetworkPlan(WatcherConfig& c);
// The daemon's defaults: addresses, no instances, resources, the network plan.
void SetDaemonDefaults(WatcherConfig& c, const std::string& executable);

// The engine's create bodies; nothing in them comes from a request.
nlohmann::json NetworkBody(const WatcherConfig& c);
nlohmann::json ContainerBody(const WatcherConfig& c, const std::string& engineSocket,
                          const std::vector<std::string>& cmd, const std::string& refId, bool isWatcher,
                          bool isDaemon, const std::string& lbip);
// Brand abbreviation + "_" + device id + "_" + reference id.
std::string ContainerName(const std::string& devId, const std::string& refId);
// Whether a container of the engine is one this watcher may remove: its own (the brand prefix and
// "_"), never the daemon.
bool Selected(const ContainerInfo& c);

// The instance map the proxy watcher balances over, as a JSON object of reference id -> address.
std::string GetIPMap(const ProcessLocker& procs);
// Reads a WATHCER_ENV_LBIP value: a JSON object of text values; anything else is a failure.
Result<std::map<std::string, std::string>> ParseIPMap(std::string_view value);

class Deployer {
 public:
  Deployer(Engine& engine, WatcherConfig& cfg) : engine_(engine), cfg_(cfg) {}

  // The network's id: the existing one of that name, else a new one.
  Result<std::string> CreateNetwork();
  // Removes every selected container; the first failure is returned.
  Result<> KillContainers();
  // KillContainers, then the watcher's network when nothing uses it.
  Result<> KillProc();
  // Creates, starts and inspects one container; one that fails after its creation is removed.
  Result<CmdInfo> CreateProc(const std::string& refId, int index, const std::vector<std::string>& cmd,
                             bool isWatcher, bool isDaemon);
  // The network, the removal of the old containers, the instances in parallel, then w0.
  // refreshSecret runs first; its failure ends the deployment.
  Result<> DeployWatcher(const std::function<Result<>()>& refreshSecret);
  // The network (failure logged), then w9 from the executable in the per-user folder.
  Result<CmdInfo> InitDaemonContainer();
  // Logs every selected container.
  Result<> HealthCheckOps();

 private:
  Result<CmdInfo> createContainer(const std::vector<std::string>& cmd, const std::string& refId, bool isWatcher,
                                  bool isDaemon);
  Engine& engine_;
  WatcherConfig& cfg_;
};

}  // namespace bn::watcher
