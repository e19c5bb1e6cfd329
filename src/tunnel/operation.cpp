/*
 * Runs a role's periodic work until its kill switch fires. One loop waits on the report timer, the
 * refresh timer and the switch together, and starts each due job as a task of its own, so a slow
 * service call delays neither the next tick nor the stop. Usage passes through the shared
 * LastUsage counter: a report takes the count out and puts it back on failure. After the loop a
 * last report is awaited before the counters are reset.
 */
#include "tunnel/operation.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "service/service.hpp"
#include "tunnel/metrics.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace bn::tunnel {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using util::InfoLog;

namespace {

// Takes ctx by value, so the settings reference stays valid across the awaited call even if the
// role ends meanwhile.
Task<void> refreshJob(RoleContextPtr ctx) {
  const settings::Config& c = ctx->settings();
  InfoLog("Triggering token Auto-Refresh..");
  schema::Url provider = c.OAuthURL;
  auto token = co_await service::TokenRefresh(ctx->rt(), c.ClientId, c.ClientSecret, provider);
  if (!token) {
    co_return;  // the call has logged why; the current token stays until the next tick
  }
  ctx->live().setToken(token->AccessToken);
  InfoLog("Token refreshed. The token will be expired in " + std::to_string(token->ExpiresIn / 60) +
          " minutes. Approx. " + std::to_string(c.Duration / 60) + " minutes to the next auto-refresh.");
}

}  // namespace

Task<bool> ReportUsage(const settings::Config& settings, util::Runtime& rt, RoleMetrics* metrics) {
  settings::LiveState& live = *settings.live;
  // Taking the count and zeroing it is one atomic step, so traffic counted during the call goes to
  // the next report. If 500 is sent, 20 arrives meanwhile and the call fails, adding back gives
  // 520; a plain store would drop the 20.
  const std::int64_t sent = live.LastUsage.exchange(0);
  auto answer = co_await Timed(metrics, "usage_report", service::UsageReporting(rt, settings, sent));
  if (!answer) {
    live.LastUsage.fetch_add(sent);
    co_return false;
  }
  live.LastReport = std::chrono::system_clock::now();
  co_return true;
}

// kind is held by reference across every wait, so it must outlive this task.
Task<void> BackgroundOperations(RoleContextPtr ctx, const RoleKind& kind, std::shared_ptr<util::OneSlot<bool>> killSwitch) {
  const settings::Config& c = ctx->settings();
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer report(ex), refresh(ex);
  const auto reportEvery = ctx->timing().REPORT_DUR;
  // A Duration of zero or less would make the timer fire without pause, so the default period
  // takes its place.
  const auto refreshEvery = std::chrono::seconds(c.Duration > 0 ? c.Duration : settings::AUTOREFRESH_DUR);
  report.expires_after(reportEvery);
  refresh.expires_after(refreshEvery);
  try {
    for (;;) {
      // The first to finish wins and the other waits are cancelled. A cancelled timer keeps its
      // expiry, so waiting again continues towards the same deadline.
      auto which = co_await (report.async_wait(asio::use_awaitable) || refresh.async_wait(asio::use_awaitable) ||
                             killSwitch->receive());
      if (which.index() == 0) {
        // Counts from the previous deadline rather than from now, so handling time does not add up
        // into drift.
        report.expires_at(report.expiry() + reportEvery);
        if (kind.reportsUsage) {
          util::spawnTask(ex, [ctx]() -> Task<void> {
            InfoLog("reporting usage..");
            if (co_await ReportUsage(ctx->settings(), ctx->rt(), &ctx->metrics())) {
              InfoLog("usage reported.");
            }
          });
        }
      } else if (which.index() == 1) {
        refresh.expires_at(refresh.expiry() + refreshEvery);
        if (kind.refreshesToken) {
          util::spawnTask(ex, refreshJob(ctx));
        }
      } else {
        break;
      }
    }
  } catch (...) {
    util::PanicRecovery(std::current_exception(), "core.AgentOps.Operation");
  }
  // The final step: a last report of what is left, then the counter starts afresh.
  if (kind.reportsUsage && c.live->LastUsage.load() > 0) {
    // Awaited here, not spawned, so the reset below waits for its answer. It stands after the
    // handler because co_await is not allowed inside one, and so also runs when the loop ended by
    // an exception.
    co_await ReportUsage(c, ctx->rt(), &ctx->metrics());
  }
  c.live->LastUsage = 0;
  c.live->LastReport = std::chrono::system_clock::now();
  util::PanicRecovery(std::make_exception_ptr(Failure("exited " + c.ClientType + " mode")), "core.AgentOps.Operation");
}

}  // namespace bn::tunnel
