/*
 * Decides whether a health request may be answered and gathers the process facts for the answer.
 * With HealthAuth off both checks pass at once. With it on they return true, or write the 401 and
 * its realm into ex.res and return false, so the caller must add no answer of its own.
 */
#include "tunnel/health.hpp"

#include <unistd.h>

#include "net/http_server.hpp"
#include "util/log.hpp"
#include "util/netinfo.hpp"

namespace bn::tunnel {

bool AgentHealthAuthorised(net::HttpExchange& ex, const settings::Config& c, const char* realm) {
  if (!c.HealthAuth) {
    return true;
  }
  auto creds = net::BasicAuth(ex.req);
  // An unset secret matches nothing: empty credentials never open a guarded health API.
  if (creds && !c.ClientSecret.empty() && net::SecretEquals(creds->user, c.ClientId) &&
      net::SecretEquals(creds->password, c.ClientSecret)) {
    return true;
  }
  ex.res.set(net::http::field::www_authenticate, std::string("Basic realm=\"") + realm + "\"");
  net::ErrResponse(ex.res, net::http::status::unauthorized, "internal error",
                    creds ? "authentication failed." : "not a basic aithentication request.");
  return false;
}

bool GatewayHealthAuthorised(net::HttpExchange& ex, const settings::Config& c, const std::string& token,
                             const char* wrongRealm) {
  if (!c.HealthAuth) {
    return true;
  }
  auto creds = net::BasicAuth(ex.req);
  // The token is compared in its encoded form: user "a" with password "b" becomes "a:b", then
  // "YTpi". The colon is there even when both parts are empty, so an empty token matches no
  // request.
  if (creds && net::SecretEquals(util::Base64Encode(creds->user + ":" + creds->password), token)) {
    return true;
  }
  ex.res.set(net::http::field::www_authenticate,
             std::string("Basic realm=\"") + (creds ? wrongRealm : "BN Gateway Health APIs") + "\"");
  net::ErrResponse(ex.res, net::http::status::unauthorized, "internal error",
                   creds ? "authentication failed." : "invalid authentication request.");
  return false;
}

schema::ProcessFacts Facts(const settings::Config& c) {
  auto ip = util::ExternalIP();
  if (!ip) {
    util::ErrLog(ip.error());
  }
  // The usage counter is read without being reset, so a health request takes nothing from the next
  // usage report.
  return schema::ProcessFacts{c.Version, ip ? *ip : "0.0.0.0", static_cast<std::int64_t>(::getpid()),
                              {c.live->LastUsage.load(), c.live->LastReport.load()}};
}

}  // namespace bn::tunnel
