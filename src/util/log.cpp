#include "util/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "util/branding.hpp"
#include "util/failure_text.hpp"

namespace bn::util {
namespace {

struct LogState {
  std::shared_mutex mu;  // guards the four fields below
  bool debug = false;
  std::string index = "x0";
  std::string tag = " [BN Agent] ";
  std::string dbgTag = " [BN Agent Dbg] ";
  // Held shared while a line goes through the sink, so replacing the sink waits for the lines
  // being written to it (a test's sink must not be called once its test has ended).
  std::shared_mutex sinkMu;
  ConsoleSink sink;
};

LogState& state() {
  static LogState s;
  return s;
}

// One process-wide lock for the file writes: name choice, size check, open, write, close.
std::mutex& fileMutex() {
  static std::mutex m;
  return m;
}
std::string& fileName() {
  static std::string n;
  return n;
}
std::mutex& consoleMutex() {
  static std::mutex m;
  return m;
}

std::string roleWord(std::string_view mode) {
  static const std::pair<std::string_view, std::string_view> kWords[] = {
      {"client", " Client"},       {"server", " Server"},       {"gateway", " Gateway"},
      {"x:client", " X:Client"},   {"x:server", " X:Server"},   {"x:gateway", " X:Gateway"},
      {"gw:client", " GW:Client"}, {"gw:server", " GW:Server"}, {"api", " API"},
      {"oauth", " OAuth"},         {"watcher", " Watcher"},     {"daemon", " Daemon"},
      {"proxy", " Proxy"},         {"tls", " TLS"},             {"vlan", " VLAN"},
  };
  for (const auto& [m, w] : kWords) {
    if (m == mode) {
      return std::string(w);
    }
  }
  return {};
}

std::pair<std::string, std::string> filePrefixSuffix(const std::string& tag) {
  static const std::tuple<std::string_view, std::string_view, std::string_view> kNames[] = {
      {"TLS", "tls.", "plugin.log"},
      {"VLAN", "vln.", "plugin.log"},
      {" Server", "server.", "connectivity.log"},
      {" Client", "client.", "connectivity.log"},
      {" Gateway", "gateway.", "connectivity.log"},
      {"X:Gateway", "xgateway.", "connectivity.log"},
      {"X:Server", "xserver.", "connectivity.log"},
      {"X:Client", "xclient.", "connectivity.log"},
      {"GW:Client", "gwclient.", "connectivity.log"},
      {"GW:Server", "gwserver.", "connectivity.log"},
      {"API", "api.", "connectivity.log"},
      {"OAuth", "oauth.", "connectivity.log"},
      {"Watcher", "watr.", "connectivity.log"},
      {"Daemon", "daemn.", "connectivity.log"},
      {"Proxy", "lber.", "connectivity.log"},
      {"Agent", "agt.", "connectivity.log"},
  };
  for (const auto& [word, prefix, suffix] : kNames) {
    if (tag.find(word) != std::string::npos) {
      return {std::string(prefix), std::string(suffix)};
    }
  }
  return {"agt.", "connectivity.log"};
}

std::string timestamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

std::string joinList(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) {
      s += ' ';
    }
    s += items[i];
  }
  s += ']';
  return s;
}

void console(std::string_view line) {
  {
    std::shared_lock lk(state().sinkMu);
    if (state().sink) {
      state().sink(line);
      return;
    }
  }
  std::lock_guard lk(consoleMutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::int64_t fileSize(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

// Appends one line to the log file, switching to a new file past LOGSIZE.
void fileLog(const std::string& tag, const std::string& body) {
  try {
    std::lock_guard lk(fileMutex());
    const std::string dir = UserDir() + "/";
    std::string& name = fileName();
    for (int attempt = 0;; ++attempt) {
      if (name.empty()) {
        auto [prefix, suffix] = filePrefixSuffix(tag);
        name = prefix + std::to_string(std::time(nullptr)) + "." + suffix;
        // A file of the same second that is already full: a further suffix, never a loop.
        for (int n = 1; fileSize(dir + name) > LOGSIZE; ++n) {
          name = prefix + std::to_string(std::time(nullptr)) + "-" + std::to_string(n) + "." + suffix;
        }
      }
      if (attempt > 0 || fileSize(dir + name) <= LOGSIZE) {
        break;
      }
      console(tag + timestamp() + "log " + name + "  exceeds the maximum log size ( " +
              std::to_string(LOGSIZE) + " ). A new log file has been hence created " +
              std::to_string(LOGSIZE) + "\n");
      name.clear();
    }
    std::FILE* f = std::fopen((dir + name).c_str(), "ae");
    if (!f) {
      return;
    }
    std::string line = tag + timestamp() + body + "\n";
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  } catch (...) {
    // logging never fails its caller
  }
}

}  // namespace

void Init(std::string_view mode, bool debug) {
  try {
    std::error_code ec;
    std::filesystem::create_directories(UserDir(), ec);
    std::string index = "x0";
    const BrandingConfig& b = Branding();
    if (const char* v = std::getenv(b.ENV_CF_INST_IDX.c_str()); v && *v) {
      index = v;
    } else if (const char* w = std::getenv(b.ENV_INST_IDX.c_str()); w && *w) {
      index = w;
    }
    std::string word = roleWord(mode);
    std::string core = word.empty() ? " [" + b.BRAND_CONFIG + " Agent" : " [" + b.BRAND_CONFIG + word + " " + index;
    std::unique_lock lk(state().mu);
    state().debug = debug;
    state().index = index;
    state().tag = core + "] ";
    state().dbgTag = core + " Dbg] ";
  } catch (...) {
  }
}

bool DebugMode() {
  std::shared_lock lk(state().mu);
  return state().debug;
}

std::string INST_INDEX() {
  std::shared_lock lk(state().mu);
  return state().index;
}

std::string Tag() {
  std::shared_lock lk(state().mu);
  return state().tag;
}

std::string LogFileName() {
  std::lock_guard lk(fileMutex());
  return fileName();
}

namespace detail {
void write(LogLevel level, const std::vector<std::string>& items, bool toFile) {
  try {
    std::string tag;
    bool debug;
    {
      std::shared_lock lk(state().mu);
      tag = level == LogLevel::Dbg ? state().dbgTag : state().tag;
      debug = state().debug;
    }
    std::string body = joinList(items);
    if (level != LogLevel::Dbg) {
      console(tag + timestamp() + body + "\n");
    }
    if (debug && toFile) {
      fileLog(tag, "[" + body + "]");
    }
  } catch (...) {
  }
}
}  // namespace detail

void BNLogItems(const std::vector<std::string>& items) {
  try {
    console(joinList(items) + "\n");
  } catch (...) {
  }
}

void LGPrint() {
  BNLog(Branding().LOGO);
  if (DebugMode()) {
    DbgLog("logging level is set to debug mode; log files will be generated as", UserDir() + "/" + "connectivity.log",
           UserDir() + "/" + "plugin.log");
  } else {
    std::error_code ec;
    std::filesystem::remove("connectivity.log", ec);
    InfoLog("cleaned up logging file(s).", "connectivity.log", "plugin.log");
  }
}

std::string TheCaller(const char* fn) { return fn && *fn ? fn : "n/a"; }

void PanicRecovery(std::exception_ptr e, const std::string& caller) {
  if (!e) {
    return;
  }
  ErrLog(caller, FailureText(e));
}

std::string FailureText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const Error& x) {
    return x.msg;
  } catch (const std::exception& x) {
    return x.what();
  } catch (const std::string& x) {
    return x;
  } catch (const char* x) {
    return x;
  } catch (...) {
    return "unknown error";
  }
}

void SetConsoleSink(ConsoleSink sink) {
  std::unique_lock lk(state().sinkMu);
  state().sink = std::move(sink);
}

void PlainOut(std::string_view text) {
  std::lock_guard lk(consoleMutex());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace bn::util
