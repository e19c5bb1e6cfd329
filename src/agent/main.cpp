// The agent's entry point: parse the command line, build the configuration set, find the mode,
// build and start it, wait for the interrupt.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "agent/modes.hpp"
#include "agent/monitor.hpp"
#include "net/http_client.hpp"
#include "plugin/plugin.hpp"
#include "util/branding.hpp"
#include "settings/config.hpp"
#include "settings/confset.hpp"
#include "settings/flags.hpp"
#include "settings/needs.hpp"
#include "util/clock.hpp"
#include "util/fdlimit.hpp"
#include "util/handover.hpp"
#include "util/interrupt.hpp"
#include "util/log.hpp"
#include "util/notify.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"
#include "watcher/watcher.hpp"

namespace {

using namespace bn;
using settings::confBool;
using settings::confText;

const char* const kExceptionBanner = " [BN Agent] main pacakge exception:";

// Fills the agent configuration from the YAML file (-cfg), the environment (-env) or the flags.
// false when the file asked for a properties file instead, which is then written.
bool loadConfiguration(settings::ConfigSet& cs) {
  const settings::ConfMap& cfm = cs.Template;
  if (!confText(cfm, "_cf").empty()) {
    if (auto r = cs.LoadFromYAML(); !r) {
      throw Failure(r.error());
    }
    const settings::ConfMap& agt = cs.agent();
    if (const std::string& out = confText(agt, "_ot"); !out.empty()) {
      util::Init(confText(agt, "_md"), confBool(agt, "_dg"));
      if (auto r = cs.OutputPropertyFile(out); !r) {
        throw Failure(r.error());
      }
      util::InfoLog("property file", out, "generated.");
      return false;
    }
  } else if (confBool(cfm, "_ev")) {
    if (auto r = cs.LoadFromEnv(); !r) {
      throw Failure(r.error());
    }
  } else {
    cs.AgtConf = cfm;
  }
  if (const std::string& gpt = confText(cfm, "_gt"); gpt != ":7990") {
    (*cs.AgtConf)["_gt"] = gpt;
  }
  return true;
}

// -wtr: the daemon (-dae), the proxy watcher (-pxy), or a deployment.
int runWatcher(settings::ConfigSet& cs, util::Runtime& rt, std::shared_ptr<util::Mode>& mode, const char* argv0) {
  const settings::ConfMap& cfm = cs.Template;
  const bool daemon = confBool(cfm, "_dm");
  util::Init(daemon ? "daemon" : "watcher", true);
  if (!daemon && !confBool(cfm, "_px")) {
    if (auto r = watcher::RunWatcher(cs, rt, argv0); !r) {
      throw Failure(r.error());
    }
    return 0;
  }
  auto built = daemon ? watcher::NewDaemon(rt) : watcher::NewProxyWatcher(cs, rt);
  if (!built) {
    throw Failure(built.error());
  }
  mode = std::move(*built);
  auto started = util::waitFor(rt.io().get_executor(), mode->Start());
  if (!started) {
    throw Failure(started.error());
  }
  util::NotifyReady();
  agent::WaitInterrupt({mode.get()}, rt);
}

int run(int argc, char** argv, util::Runtime& rt, std::shared_ptr<util::Mode>& mode) {
  std::vector<std::string> args(argv + 1, argv + argc);
  settings::ParseOutcome parsed =
      settings::ParseFlags(settings::CLI_FLAGS(), args, argv[0], settings::ModeHelp(&agent::Runs));
  if (parsed.exitCode >= 0) {
    return parsed.exitCode;
  }
  // Plain output (-smp) is for scripts: nothing but the result reaches standard output.
  if (!confBool(parsed.values, "_sm")) {
    util::PlainOut(" [BN Agent] loading application parameters..\n");
  }
  util::FillBranding();
  // Later layers the settings step calls into.
  settings::Hooks().startPlugins = [&rt] { return plugin::StartPlugins(rt); };
  settings::ConfigSet cs(settings::CLI_FLAGS(), parsed.values);
  if (!loadConfiguration(cs)) {
    return 0;
  }
  const settings::ConfMap& cfm = cs.Template;
  const settings::ConfMap& agt = cs.agent();

  if (confBool(cfm, "_wt")) {
    return runWatcher(cs, rt, mode, argv[0]);
  }
  util::Init(confText(agt, "_md"), confBool(agt, "_dg"));
  // Every connection costs a descriptor: take all the system allows.
  (void)util::RaiseDescriptorLimit();
  const agent::ModeRow& row = agent::FindMode(confText(agt, "_md"));
  if (row.logMode) {
    util::Init(row.logMode, confBool(agt, "_dg"));
  }
  auto built = row.build(cs, rt);
  if (!built) {
    row.fail(built.error());
  }
  mode = std::move(*built);
  // The start runs on an I/O thread; this thread only waits for its result.
  auto started = util::waitFor(rt.io().get_executor(), mode->Start());
  if (!started) {
    row.fail(started.error());
  }
  util::NotifyReady();
  (void)watcher::InitWatcherD();
  agent::WaitInterrupt({mode.get()}, rt);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: every later thread inherits the blocked interrupts, and one taken before
  // the role runs (a dialogue, a start-up check) ends the process.
  bn::util::WatchInterrupts(std::string(kExceptionBanner) + " system interrupted.");
  // Tests move the clock of every process of a deployment at once to reach token expiries.
  bn::util::ClockFromEnvironment();
  int code = 0;
  // Declared before the runtime: the mode outlives the coroutine frames that refer to it, which
  // the runtime's shutdown destroys.
  std::shared_ptr<bn::util::Mode> mode;
  bn::util::Runtime rt;
  try {
    rt.start();
    code = run(argc, argv, rt, mode);
  } catch (const bn::ProcessExit& e) {
    code = e.code;
  } catch (const bn::Failure& e) {
    // The failure's own line comes first and stays as it is; what to do about it follows.
    std::string text = std::string(kExceptionBanner) + " " + e.what() + "\n";
    if (!e.hint().empty()) {
      text += " [BN Agent] " + e.hint() + "\n";
    }
    bn::util::PlainOut(text);
    code = 1;
  } catch (const std::exception& e) {
    bn::util::PlainOut(std::string(kExceptionBanner) + " " + e.what() + "\n");
    code = 1;
  } catch (...) {
    bn::util::PlainOut(std::string(kExceptionBanner) + " unknown error\n");
    code = 1;
  }
  // A service call still running must not hold the end up.
  bn::net::AbortTransfers();
  rt.shutdown();
  bn::util::WriteHandoverReport();
  return code;
}
