/*
 * Steps a role can await at start: put a fresh token into the live state, send a first usage
 * report, store the client secret. Each is a coroutine holding references to the runtime and the
 * settings, so both must outlive the await.
 */
#include "service/startup.hpp"

#include "service/service.hpp"
#include "crypto/cert.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace bn::service {

boost::asio::awaitable<Result<>> AutoRefresh(util::Runtime& rt, const settings::Config& c) {
  if (!c.AutoRefreshSet) {
    co_return ok();
  }
  util::InfoLog("Fetching new token..");
  // A copy, because TokenRefresh writes its endpoint path into the record and c is const.
  schema::Url provider = c.OAuthURL;
  // Named, not a temporary of the co_await expression (g++ 12 may destroy those twice).
  auto call = TokenRefresh(rt, c.ClientId, c.ClientSecret, provider);
  std::optional<schema::Token> tok = co_await std::move(call);
  if (!tok || tok->AccessToken.empty()) {
    co_return err("token invalid");
  }
  c.live->setToken(tok->AccessToken);
  util::InfoLog("Token refreshed. The token will be expired in " + std::to_string(tok->ExpiresIn / 60) +
                " minutes. Approx. " + std::to_string(c.Duration / 60) + " minutes to the next auto-refresh.");
  co_return ok();
}

boost::asio::awaitable<Result<>> SendInitialUsage(util::Runtime& rt, const settings::Config& c, bool logReady) {
  util::InfoLog("instantiate usage..");
  // Lives in this coroutine's frame, so the pointer stays valid until the report completes. A
  // refusal such as status 403 leaves failed unset.
  Reach reach;
  auto call = UsageReporting(rt, c, c.live->LastUsage.load(), &reach);
  (void)co_await std::move(call);
  if (reach.failed) {
    // The role still starts, but every agent is refused until the service answers: say it now.
    util::ErrLog(ServiceUnreachable(c, reach.reason) + ": agents are refused (service unavailable) until it answers");
  }
  if (logReady) {
    util::InfoLog("ready the usage.");
  }
  co_return ok();
}

boost::asio::awaitable<Result<>> StorePassphrase(util::Runtime& rt, const settings::Config& c) {
  // Runs on the blocking pool to keep the I/O thread free; the closure owns its copy of the
  // secret.
  auto write = util::runBlocking(rt.blocking(), [pass = c.ClientSecret]() -> std::optional<Error> {
    if (auto r = crypto::Cert::setClientSecretInRootFolder(pass); !r) {
      return r.error();
    }
    return std::nullopt;
  });
  if (std::optional<Error> e = co_await std::move(write)) {
    co_return *e;
  }
  co_return ok();
}

}  // namespace bn::service
