#include "agent/modes.hpp"

#include <iterator>
#include <string>
#include <vector>

#include "api/apimode.hpp"
#include "tunnel/agent_ops.hpp"
#include "tunnel/transfer.hpp"
#include "oauth2/oa2mode.hpp"
#include "util/log.hpp"

namespace bn::agent {
namespace {

using settings::confText;

// A tunnel role run by the process itself: once started, its background operations run too.
class RoleRun final : public util::Mode {
 public:
  explicit RoleRun(std::unique_ptr<tunnel::AgentOps> ops) : ops_(std::move(ops)) {}
  boost::asio::awaitable<Result<>> Start() override {
    Result<> started = co_await ops_->Start();
    if (started) {
      ops_->Operation();
    }
    co_return started;
  }
  boost::asio::awaitable<void> Wind() override { return ops_->Wind(); }
  void Stop() override { ops_->Stop(); }
  boost::asio::awaitable<bool> Drain(std::chrono::milliseconds limit) override { return ops_->Drain(limit); }

 private:
  std::unique_ptr<tunnel::AgentOps> ops_;
};

// Hands a file transfer (-fup, -fdw) to the role, which runs it once when it is hired. A value
// without a second name, or a role that moves no files, is logged; the role starts all the same.
template <class Op>
void requestTransfer(bool upload, const std::string& value, const std::string& mode, Op op) {
  auto request = tunnel::ParseTransfer(upload, value);
  if (!request) {
    util::PanicRecovery(std::make_exception_ptr(Failure(request.error())), "agent.main");
    return;
  }
  if (auto r = op(request->source, request->target); !r) {
    util::ErrLog(upload ? "-fup" : "-fdw", "is not served by the mode", mode + ":", r.error());
  }
}

std::string RunningModes();

Result<std::shared_ptr<util::Mode>> tunnelRole(settings::ConfigSet& cs, util::Runtime& rt) {
  auto built = tunnel::NewAgentOps(cs, rt);
  if (!built) {
    Error e = built.error();
    if (e.msg == tunnel::kUnknownMode) {
      e.hint = "-mod is one of:" + RunningModes() + " (agent -h tells what each needs)";
    }
    return e;
  }
  tunnel::AgentOps& holder = **built;
  const settings::ConfMap& agt = cs.agent();
  const std::string mode = holder.Config().ClientType;
  if (const std::string& fu = confText(agt, "_fu"); !fu.empty()) {
    requestTransfer(true, fu, mode, [&](auto& s, auto& t) { return holder.FileUploadOps(s, t); });
  }
  if (const std::string& fd = confText(agt, "_fd"); !fd.empty()) {
    requestTransfer(false, fd, mode, [&](auto& s, auto& t) { return holder.FileDownloadOps(s, t); });
  }
  return std::make_shared<RoleRun>(std::move(*built));
}

Result<std::shared_ptr<util::Mode>> oauth2Mode(settings::ConfigSet& cs, util::Runtime& rt) {
  auto mode = oauth2::InitOAuth2(cs, rt);
  if (!mode) {
    return mode.error();
  }
  return std::shared_ptr<util::Mode>(std::move(*mode));
}

Result<std::shared_ptr<util::Mode>> apiMode(settings::ConfigSet& cs, util::Runtime& rt) {
  auto mode = api::InitAPI(cs, rt);
  if (!mode) {
    return mode.error();
  }
  return std::shared_ptr<util::Mode>(std::move(*mode));
}

// To the top-level handler: the failure after the exception banner.
[[noreturn]] void raise(const Error& e) { throw Failure(e); }

// The oauth2 and api modes log their failure as an error line and ends with status 1.
[[noreturn]] void logAndExit(const Error& e) {
  util::ErrLog(e.msg);
  throw ProcessExit{1};
}

const ModeRow kModes[] = {
    {"oauth2", "oauth", &oauth2Mode, &logAndExit},
    {"api", "api", &apiMode, &logAndExit},
    {"", nullptr, &tunnelRole, &raise},
};

const char* const kRoleModes[] = {"client", "server", "gateway", "x:client", "x:server", "x:gateway", "gw:client",
                                  "gw:server"};

// The modes this build runs, each after a blank.
std::string RunningModes() {
  std::string out;
  for (const char* m : kRoleModes) {
    if (tunnel::Runs(m)) {
      out += std::string(" ") + m;
    }
  }
  for (const ModeRow& row : kModes) {
    if (!row.mode.empty() && row.available) {
      out += " " + std::string(row.mode);
    }
  }
  return out;
}

}  // namespace

bool Runs(std::string_view mode) {
  for (const ModeRow& row : kModes) {
    if (!row.mode.empty() && row.mode == mode) {
      return row.available;
    }
  }
  return tunnel::Runs(mode);
}

const ModeRow& FindMode(std::string_view mode) {
  for (const ModeRow& row : kModes) {
    if (row.mode == mode || row.mode.empty()) {
      return row;
    }
  }
  return kModes[std::size(kModes) - 1];
}

}  // namespace bn::agent
