#pragma once
// The watcher's runs: the daemon container that every long-running mode starts, the daemon's
// scheduler (-wtr -dae), the proxy watcher (-wtr -pxy) and the deployment (-wtr).
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "settings/confset.hpp"
#include "util/error.hpp"
#include "util/mode.hpp"

namespace bn::util {
class Runtime;
}

namespace bn::watcher {

// Where the daemon's executable comes from and whether it starts, read from the environment:
// BN_WATCHER_DAEMON=off turns the daemon start off; BN_CONTAINER_AGENT is the host path of the
// container build of the agent (the single-file form), copied into the per-user folder when no
// executable is there yet.
struct DaemonSettings {
  bool enabled = true;
  std::string containerAgent;
  static DaemonSettings FromEnvironment();
};

// Creates the daemon container w9 once its executable is in the per-user folder; the failure is the
// result. Blocking.
Result<std::string> InitDaemonContainer(const DaemonSettings& s);
// InitDaemonContainer on a thread of its own; a failure is logged at debug level. The future is
// ready once the set-up has ended.
std::shared_future<void> InitWatcherD();

// The scheduler's periods: health check, upgrade, scheduler check. Shortened for tests through
// BN_WATCHER_HEALTH_PERIOD_MS, BN_WATCHER_UPGRADE_PERIOD_MS and BN_WATCHER_CHECK_PERIOD_MS.
struct Schedule {
  std::chrono::milliseconds health = std::chrono::minutes(20);
  std::chrono::milliseconds upgrade = std::chrono::minutes(14400);
  std::chrono::milliseconds check = std::chrono::minutes(60);
  static Schedule FromEnvironment();
};

// -wtr -dae: the operations scheduler (and the gateway-list service) until stopped.
Result<std::shared_ptr<util::Mode>> NewDaemon(util::Runtime& rt);

// -wtr without -dae or -pxy: the watcher's settings, the deployment, and the daemon's set-up; ends
// once both have ended. argv0 is the program path as invoked.
Result<> RunWatcher(settings::ConfigSet& cs, util::Runtime& rt, const std::string& argv0);
// -wtr -pxy: the proxy watcher's settings, then the proxies over WATHCER_ENV_LBIP.
Result<std::shared_ptr<util::Mode>> NewProxyWatcher(settings::ConfigSet& cs, util::Runtime& rt);

// Copies src to dst whole: written beside it, then renamed over it, so a running copy is never
// seen half-written.
Result<> ReplaceFile(const std::string& src, const std::string& dst);

}  // namespace bn::watcher
