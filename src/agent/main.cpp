// The agent's entry point: parse the command line, build the configuration set, dispatch on the mode.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "agent/monitor.hpp"
#include "core/agent_ops.hpp"
#include "net/http_client.hpp"
#include "oauth2/oa2mode.hpp"
#include "plugin/plugin.hpp"
#include "util/branding.hpp"
#include "conf/confset.hpp"
#include "conf/flags.hpp"
#include "util/fdlimit.hpp"
#include "util/handover.hpp"
#include "util/interrupt.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace {

using namespace bn;
using conf::confBool;
using conf::confText;

const char* const kExceptionBanner = " [BN Agent] main pacakge exception:";

std::vector<std::string> splitColon(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t c = s.find(':', start);
    out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) {
      return out;
    }
    start = c + 1;
  }
}

// Repeats a file transfer request ten times; results are not examined.
template <class Op>
void repeatTransfer(const std::string& value, Op op) {
  for (int i = 0; i < 10; ++i) {
    auto pieces = splitColon(value);
    if (pieces.size() < 2) {
      throw Failure("runtime error: index out of range [1] with length 1");
    }
    (void)op(pieces[0], pieces[1]);
  }
}

int run(int argc, char** argv, util::Runtime& rt, std::unique_ptr<core::AgentOps>& ops) {
  std::vector<std::string> args(argv + 1, argv + argc);
  conf::ParseOutcome parsed = conf::ParseFlags(conf::CLI_FLAGS(), args, argv[0]);
  if (parsed.exitCode >= 0) {
    return parsed.exitCode;
  }
  // Plain output (-smp) is for scripts: nothing but the result reaches standard output.
  if (!confBool(parsed.values, "_sm")) {
    util::PlainOut(" [BN Agent] loading application parameters..\n");
  }
  util::FillBranding();
  // Later layers the settings step calls into.
  conf::Hooks().startPlugins = [&rt] { return plugin::StartPlugins(rt); };
  conf::ConfigSet cs(conf::CLI_FLAGS(), parsed.values);
  const conf::ConfMap& cfm = cs.Template;

  if (!confText(cfm, "_cf").empty()) {
    if (auto r = cs.LoadFromYAML(); !r) {
      throw Failure(r.error());
    }
    const conf::ConfMap& agt = cs.agent();
    if (const std::string& out = confText(agt, "_ot"); !out.empty()) {
      util::Init(confText(agt, "_md"), confBool(agt, "_dg"));
      if (auto r = cs.OutputPropertyFile(out); !r) {
        throw Failure(r.error());
      }
      util::InfoLog("property file", out, "generated.");
      return 0;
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
  const conf::ConfMap& agt = cs.agent();

  if (confBool(cfm, "_wt")) {
    util::Init(confBool(cfm, "_dm") ? "daemon" : "watcher", true);
    throw Failure("the container watcher is not available in this build");
  }
  util::Init(confText(agt, "_md"), confBool(agt, "_dg"));
  // Every connection costs a descriptor: take all the system allows.
  (void)util::RaiseDescriptorLimit();
  const std::string& mode = confText(agt, "_md");
  if (mode == "oauth2") {
    util::Init("oauth", confBool(agt, "_dg"));
    auto provider = oauth2::InitOAuth2(cs, rt);
    agent::WaitInterrupt({});
  }
  if (mode == "api") {
    util::Init("api", confBool(agt, "_dg"));
    throw Failure("the api mode is not available in this build");
  }

  auto built = core::NewAgentOps(cs, rt);
  if (!built) {
    throw Failure(built.error());
  }
  ops = std::move(*built);
  core::AgentOps& holder = *ops;
  if (const std::string& fu = confText(agt, "_fu"); !fu.empty()) {
    repeatTransfer(fu, [&](auto& s, auto& t) { return holder.FileUploadOps(s, t); });
  }
  if (const std::string& fd = confText(agt, "_fd"); !fd.empty()) {
    repeatTransfer(fd, [&](auto& s, auto& t) { return holder.FileDownloadOps(s, t); });
  }
  holder.Start();
  holder.Operation();
  agent::WaitInterrupt({&holder});
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: every later thread inherits the blocked interrupts, and one taken before
  // the role runs (a dialogue, a start-up check) ends the process.
  bn::util::WatchInterrupts(std::string(kExceptionBanner) + " system interrupted.");
  int code = 0;
  // Declared before the runtime: the role outlives the coroutine frames that refer to it, which
  // the runtime's shutdown destroys.
  std::unique_ptr<bn::core::AgentOps> ops;
  bn::util::Runtime rt;
  try {
    rt.start();
    code = run(argc, argv, rt, ops);
  } catch (const bn::ProcessExit& e) {
    code = e.code;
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
