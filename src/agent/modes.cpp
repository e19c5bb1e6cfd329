#include "agent/modes.hpp"

#include <iterator>
#include <string>
#include <vector>

#include "api/apimode.hpp"
#include "tunnel/agent_ops.hpp"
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
  if (const std::string& fu = confText(agt, "_fu"); !fu.empty()) {
    repeatTransfer(fu, [&](auto& s, auto& t) { return holder.FileUploadOps(s, t); });
  }
  if (const std::string& fd = confText(agt, "_fd"); !fd.empty()) {
    repeatTransfer(fd, [&](auto& s, auto& t) { return holder.FileDownloadOps(s, t); });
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
