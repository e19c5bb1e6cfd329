/*
 * Runs a role's periodic work until its kill switch fires, then settles the usage counter.
 * BackgroundOperations waits on two timers and the switch at once and starts each report or
 * refresh as a separate task, so a slow service call does not delay the loop. Those tasks share
 * conf->live: ReportUsage takes the count from LastUsage, and refreshJob replaces the token. Both
 * timers tick whatever the role; its type decides whether a tick does any work.
 */
#include "core/operation.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "conf/service.hpp"
#include "core/agent.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace bn::core {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using util::InfoLog;

std::chrono::milliseconds REPORT_DUR() { return ProcessTiming().REPORT_DUR; }

namespace {

bool isGatewayRole(const std::string& t) { return t == "gateway" || t == "gw:client" || t == "gw:server"; }
bool isRefreshRole(const std::string& t) { return t == "client" || t == "server"; }

Task<void> refreshJob(std::shared_ptr<const conf::Config> conf, util::Runtime& rt) {
  InfoLog("Triggering token Auto-Refresh..");
  schema::Url provider = conf->OAuthURL;
  auto token = co_await conf::TokenRefresh(rt, conf->ClientId, conf->ClientSecret, provider);
  if (!token) {
    co_return;  // the call has logged why; the current token stays until the next tick
  }
  conf->live->setToken(token->AccessToken);
  InfoLog("Token refreshed. The token will be expired in " + std::to_string(token->ExpiresIn / 60) +
          " minutes. Approx. " + std::to_string(conf->Duration / 60) + " minutes to the next auto-refresh.");
}

}  // namespace

Task<bool> ReportUsage(std::shared_ptr<const conf::Config> conf, util::Runtime& rt) {
  conf::LiveState& live = *conf->live;
  // The exchange takes the count and zeroes it in one step, so bytes added during the call below
  // stay for the next report. If 500 are taken, 40 arrive meanwhile and the call fails, fetch_add
  // leaves 540.
  std::int64_t sent = live.LastUsage.exchange(0);
  auto answer = co_await conf::UsageReporting(rt, *conf, sent);
  if (!answer) {
    live.LastUsage.fetch_add(sent);
    co_return false;
  }
  live.LastReport = std::chrono::system_clock::now();
  co_return true;
}

Task<void> BackgroundOperations(std::shared_ptr<AgentIntr> agent, std::shared_ptr<util::OneSlot<bool>> killSwitch,
                                util::Runtime& rt) {
  auto conf = agent->Config();
  const std::string type = conf->ClientType;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer report(ex), refresh(ex);
  const auto reportEvery = REPORT_DUR();
  const auto refreshEvery = std::chrono::seconds(conf->Duration > 0 ? conf->Duration : conf::AUTOREFRESH_DUR);
  report.expires_after(reportEvery);
  refresh.expires_after(refreshEvery);
  try {
    for (;;) {
      // The first wait to finish cancels the others, but a timer keeps its expiry, so waiting on
      // it again in the next round loses no time.
      auto which = co_await (report.async_wait(asio::use_awaitable) || refresh.async_wait(asio::use_awaitable) ||
                             killSwitch->receive());
      if (which.index() == 0) {
        // Counted from the last expiry and not from now: with a 60 s period, a tick handled at 62
        // s is still followed by one at 120 s.
        report.expires_at(report.expiry() + reportEvery);
        if (isGatewayRole(type)) {
          // The lambda is handed over uncalled because its captures live in the closure, not in
          // the coroutine frame.
          util::spawnTask(ex, [conf, &rt]() -> Task<void> {
            InfoLog("reporting usage..");
            if (co_await ReportUsage(conf, rt)) {
              InfoLog("usage reported.");
            }
          });
        }
      } else if (which.index() == 1) {
        refresh.expires_at(refresh.expiry() + refreshEvery);
        if (isRefreshRole(type)) {
          util::spawnTask(ex, refreshJob(conf, rt));
        }
      } else {
        break;
      }
    }
  } catch (...) {
    util::PanicRecovery(std::current_exception(), "core.AgentOps.Operation");
  }
  // The final step: a last report of what is left, then the counter starts afresh.
  if (isGatewayRole(type) && conf->live->LastUsage.load() > 0) {
    co_await ReportUsage(conf, rt);
  }
  conf->live->LastUsage = 0;
  conf->live->LastReport = std::chrono::system_clock::now();
  util::PanicRecovery(std::make_exception_ptr(Failure("exited " + type + " mode")), "core.AgentOps.Operation");
}

}  // namespace bn::core
