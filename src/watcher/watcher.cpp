/*
 * Puts the daemon's executable in place, has a container created for it, and runs the daemon's
 * periodic work. InitWatcherD runs InitDaemonContainer on a detached thread: the executable comes
 * from a checked download or, when none is there afterwards, from a host file copied by
 * ReplaceFile, and a Deployer then creates the container. Daemon opens the gRPC service first and
 * then a scheduler thread, which sleeps on a condition variable between due times. Stop has to
 * come before Drain, since that thread ends only on the stop flag or an exception.
 */
#include "watcher/watcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "util/branding.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "watcher/deploy.hpp"
#include "watcher/engine.hpp"
#include "watcher/grpc_service.hpp"
#include "watcher/upgrade.hpp"

namespace bn::watcher {
namespace {

std::string nowText() {
  std::time_t t = std::chrono::system_clock::to_time_t(util::Now());
  char buf[64];
  std::tm tm{};
  localtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  return buf;
}

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

// Only the exact value "off" disables the start: "OFF" or "0" leave it on. An empty
// BN_CONTAINER_AGENT counts as unset, because InitDaemonContainer tests for an empty path.
DaemonSettings DaemonSettings::FromEnvironment() {
  DaemonSettings s;
  if (const char* v = std::getenv("BN_WATCHER_DAEMON"); v && std::string(v) == "off") {
    s.enabled = false;
  }
  if (const char* v = std::getenv("BN_CONTAINER_AGENT")) {
    s.containerAgent = v;
  }
  return s;
}

Result<> ReplaceFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return err("open " + src + ": " + std::strerror(errno));
  }
  const std::string tmp = dst + ".new";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    // The message is built before close, which may change errno.
    Error e = err("open " + tmp + ": " + std::strerror(errno));
    ::close(in);
    return e;
  }
  char buf[1 << 16];
  std::optional<Error> failure;
  while (!failure) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      failure = err("read " + src + ": " + std::strerror(errno));
      break;
    }
    if (n == 0) {
      break;
    }
    // write may take less than asked: if 40000 of 65536 bytes go out, the next call starts at buf
    // + 40000 with 25536 left.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) {
        continue;
      }
      if (w < 0) {
        failure = err("write " + tmp + ": " + std::strerror(errno));
        break;
      }
      done += w;
    }
  }
  ::close(in);
  // The mode given to open is cut by the umask and ignored when a leftover .new file exists, so
  // the execute bits are set again here.
  if (::fchmod(out, 0755) != 0 && !failure) {
    failure = err("chmod " + tmp + ": " + std::strerror(errno));
  }
  // Some file systems report a failed write only at close, so a failure here must also prevent the
  // rename.
  if (::close(out) != 0 && !failure) {
    failure = err("close " + tmp + ": " + std::strerror(errno));
  }
  // The temporary file lies beside dst, as rename cannot cross file systems; until it succeeds,
  // dst is untouched.
  if (!failure && ::rename(tmp.c_str(), dst.c_str()) != 0) {
    failure = err("rename " + tmp + ": " + std::strerror(errno));
  }
  if (failure) {
    std::remove(tmp.c_str());
    return *failure;
  }
  return ok();
}

Result<std::string> InitDaemonContainer(const DaemonSettings& s) {
  if (!s.enabled) {
    return err("the daemon container is turned off (BN_WATCHER_DAEMON=off)");
  }
  // Looked up first, so that without an engine socket nothing is downloaded or copied.
  auto socket = EngineSocketFromEnvironment();
  if (!socket) {
    return socket.error();
  }
  WatcherConfig cfg;
  const std::string exe = util::UserDir() + "/" + util::Branding().ART_NAME;
  SetDaemonDefaults(cfg, exe);
  // The daemon runs the executable of the per-user folder: an upgrade when a distribution is
  // set, else the container build given on this host.
  if (auto up = ArtUpdateOps(UpgradeSettings::FromEnvironment()); !up) {
    // Not fatal: an executable already in the folder, or the host's copy below, can still be used.
    util::DbgLog("watcher healthcheck ops exception", up.error(), "at", nowText(), "continue update in container");
  }
  if (!executable(exe) && !s.containerAgent.empty()) {
    if (auto r = ReplaceFile(s.containerAgent, exe); !r) {
      return r.error();
    }
  }
  if (!executable(exe)) {
    return err("no daemon executable at " + exe + " (set BN_CONTAINER_AGENT or BN_DIST_URL)");
  }
  // The passed-on settings (the cell key among them, as a file) only once a container will use them.
  cfg.extraEnv = PassedOnEnvironment();
  Engine engine(*socket);
  Deployer d(engine, cfg);
  auto w9 = d.InitDaemonContainer();
  if (!w9) {
    return w9.error();
  }
  return w9->ContainerID;
}

// The task holds its own copy of the settings, since the detached thread can outlive this call. A
// failed set-up still makes the future ready without an exception; one that is thrown is stored in
// the future.
std::shared_future<void> InitWatcherD() {
  DaemonSettings s = DaemonSettings::FromEnvironment();
  std::packaged_task<void()> task([s] {
    if (auto r = InitDaemonContainer(s); !r) {
      util::DbgLog("daemon failed initialisd.", r.error());
    }
  });
  std::shared_future<void> done = task.get_future().share();
  std::thread(std::move(task)).detach();
  return done;
}

Schedule Schedule::FromEnvironment() {
  Schedule s;
  util::PeriodFromEnvironment("WATCHER_HEALTH_PERIOD", s.health);
  util::PeriodFromEnvironment("WATCHER_UPGRADE_PERIOD", s.upgrade);
  util::PeriodFromEnvironment("WATCHER_CHECK_PERIOD", s.check);
  return s;
}

namespace {

// The daemon: three tickers on a thread of their own, as every tick makes blocking engine calls.
class Daemon final : public util::Mode {
 public:
  boost::asio::awaitable<Result<>> Start() override {
    // A daemon without its service is of no use: a listen failure ends it.
    auto served = DeployGRPC(kGrpcAddress);
    if (!served) {
      util::ErrLog(served.error());
      co_return served.error();
    }
    grpc_ = std::move(*served);
    thread_ = std::thread([this] { run(); });
    co_return ok();
  }
  void Stop() override {
    if (grpc_) {
      grpc_->Stop();
    }
    {
      // Set under mu_, else the flag could change between the scheduler's test of it and its
      // sleep, and the notify would be missed.
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  boost::asio::awaitable<bool> Drain(std::chrono::milliseconds) override {
    // A tick in progress ends within its engine call's time-outs.
    if (thread_.joinable()) {
      thread_.join();
    }
    co_return true;
  }
  ~Daemon() override {
    Stop();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  void run() {
    try {
      util::InfoLog("scheduling watcher ops..");
      const Schedule sched = Schedule::FromEnvironment();
      using Clock = std::chrono::steady_clock;
      // The first run of each job comes one full period after the start. The steady clock keeps
      // the periods right when the wall clock is set.
      Clock::time_point health = Clock::now() + sched.health;
      Clock::time_point upgrade = Clock::now() + sched.upgrade;
      Clock::time_point check = Clock::now() + sched.check;
      auto socket = EngineSocketFromEnvironment();
      if (!socket) {
        throw Failure(socket.error());
      }
      Engine engine(*socket);
      WatcherConfig cfg;
      Deployer d(engine, cfg);
      std::unique_lock lk(mu_);
      while (!stopped_) {
        const Clock::time_point next = std::min({health, upgrade, check});
        // Returns true once stopped_ is set and false when the due time arrives; with the default
        // periods the first wake-up is the health check after 20 minutes.
        if (cv_.wait_until(lk, next, [this] { return stopped_; })) {
          break;
        }
        // The jobs run without mu_, so Stop need not wait for a blocking engine call to set the
        // flag; the loop test sees it after the relock.
        lk.unlock();
        const Clock::time_point now = Clock::now();
        if (now >= health) {
          // Counted from now, not from the missed due time: due at 20 and woken at 23 minutes, the
          // next is at 43, so a slow upgrade causes no burst of catch-up checks.
          health = now + sched.health;
          util::InfoLog("daemon begins healthcheck ops at", nowText());
          if (auto r = d.HealthCheckOps(); !r) {
            util::ErrLog("watcher healthcheck ops exception", r.error(), "at", nowText());
          }
        }
        if (now >= upgrade) {
          upgrade = now + sched.upgrade;
          util::InfoLog("watcher begins binary upgrade ops at", nowText());
          if (auto r = ArtUpdateOps(UpgradeSettings::FromEnvironment()); !r) {
            util::ErrLog("watcher healthcheck ops exception", r.error(), "at", nowText());
          }
        }
        if (now >= check) {
          check = now + sched.check;
          util::InfoLog("watcher scheduler check at", nowText());
        }
        lk.lock();
      }
    } catch (...) {
      util::PanicRecovery(std::current_exception());
    }
    util::InfoLog("watcher ops schedule off.");
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
  std::unique_ptr<GatewayService> grpc_;
};

}  // namespace

Result<std::shared_ptr<util::Mode>> NewDaemon(util::Runtime&) { return std::shared_ptr<util::Mode>(new Daemon()); }

}  // namespace bn::watcher
