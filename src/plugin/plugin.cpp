#include "plugin/plugin.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "util/base64.hpp"
#include "util/branding.hpp"
#include "settings/confset.hpp"
#include "util/files.hpp"
#include "util/helpers.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

extern char** environ;

namespace bn::plugin {
namespace {

// Writes a node so that every value reads back with the kind it had: texts are always quoted,
// other scalars keep the form they were written in.
void emitTyped(YAML::Emitter& out, const YAML::Node& n) {
  switch (settings::yamlKind(n)) {
    case settings::YamlKind::Mapping:
      out << YAML::BeginMap;
      for (const auto& kv : n) {
        out << YAML::Key;
        emitTyped(out, kv.first);
        out << YAML::Value;
        emitTyped(out, kv.second);
      }
      out << YAML::EndMap;
      break;
    case settings::YamlKind::List:
      out << YAML::BeginSeq;
      for (const auto& e : n) {
        emitTyped(out, e);
      }
      out << YAML::EndSeq;
      break;
    case settings::YamlKind::Text:
      out << YAML::DoubleQuoted << n.Scalar();
      break;
    case settings::YamlKind::Null:
      out << YAML::Null;
      break;
    default:
      out << n.Scalar();
  }
}

// Starts a program with no input and its output discarded.
pid_t spawn(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Nothing of the agent's beyond those: a plugin holding a listener or a connection would keep it
  // alive after the agent ends (Asio opens its sockets without close-on-exec).
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The agent blocks the interrupt in its threads; a plugin starts with the usual signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  for (const std::string& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    throw Failure("exec: \"" + args[0] + "\": " + std::strerror(rc));
  }
  return pid;
}

// Waits for a plugin on a thread of its own: plugins may run as long as the agent.
void watch(pid_t pid, const std::string& name) {
  std::thread([pid, name] {
    try {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      util::InfoLog("plugin " + name + " has exited.");
    } catch (...) {
      util::PanicRecovery(std::current_exception(), "plugin waiter");
    }
  }).detach();
}

}  // namespace

std::vector<std::string> PluginArgs(const YAML::Node& entry) {
  std::vector<std::string> args = util::Split(settings::yamlText(entry["command"]), ' ');
  YAML::Emitter out;
  emitTyped(out, entry);
  args.push_back("-plg");
  args.push_back(util::Base64Encode(std::string(out.c_str(), out.size())));
  return args;
}

void Plugin::Load() const {
  for (const auto& kv : Content) {
    std::string name = settings::yamlText(kv.first);
    const YAML::Node& entry = kv.second;
    if (!entry.IsMap()) {
      throw Failure("interface conversion: plugin " + name + " is " + settings::yamlKindName(settings::yamlKind(entry)) +
                    ", not mapping");
    }
    if (settings::yamlText(entry["status"]) != "active") {
      continue;
    }
    util::InfoLog("plugin: " + name + " initialising..");
    pid_t pid = spawn(PluginArgs(entry));
    util::InfoLog("plugin: " + name + " loaded.");
    watch(pid, name);
  }
}

Result<Plugin> NewPlugin(const std::string& header) {
  auto loaded = settings::ReadYamlFile("plugins.yml");
  if (!loaded) {
    return loaded.error();
  }
  YAML::Node doc = *loaded;  // not const: a missing entry must read as an undefined node, not throw
  if (!doc.IsMap() || !doc[header]) {
    return err("invalid plugin header." + header);
  }
  YAML::Node content = doc[header];
  if (!content.IsMap()) {
    return err("interface conversion: " + header + " is " + settings::yamlKindName(settings::yamlKind(content)) +
               ", not mapping");
  }
  Plugin p;
  p.Content = content;
  return p;
}

namespace {

boost::asio::awaitable<void> loadLater(util::Runtime& rt, std::chrono::milliseconds delay, Plugin plugin) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
  // Starting programs blocks; it runs on the blocking pool.
  co_await util::runBlocking(rt.blocking(), [&plugin] {
    plugin.Load();
    return true;
  });
}

}  // namespace

Result<> StartPlugins(util::Runtime& rt, std::chrono::milliseconds delay) {
  auto p = NewPlugin(util::Branding().HEADER_PLUGIN);
  if (!p) {
    return p.error();
  }
  util::spawnTask(rt.io().get_executor(), loadLater(rt, delay, std::move(*p)));
  return ok();
}

}  // namespace bn::plugin
