#pragma once
// Calls on the connectivity service and on OAuth2 providers.
//
// Every call runs its request on the awaiting coroutine's own I/O thread (libcurl's multi interface,
// connections kept open to the service) and completes with exactly one result: the parsed answer, or the call's empty result when anything failed. Failures are logged
// here (the detail, then one panic-recovery line with the call's failure text) and never reach the
// caller as errors. Tokens and secrets are never logged.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "settings/config.hpp"
#include "schema/service.hpp"
#include "schema/url.hpp"

namespace bn::util {
class Runtime;
}

namespace bn::service {

template <class T>
using Call = boost::asio::awaitable<T>;
using TextMap = std::map<std::string, std::string>;

// Given to a call by a caller that wants to tell "the service did not answer" from "the service
// said no": failed is set when an exchange of the call got no HTTP answer at all, or a server error
// (5xx, as a proxy answers for a service that is down).
struct Reach {
  bool failed = false;
  std::string reason;  // the first such failure
};

// The line telling that the service of the settings c (-sst) could not be reached, and why.
std::string ServiceUnreachable(const settings::Config& c, const std::string& reason);

// Tokens issued by our own OAuth2 mode live this long; a cached token is reused within the window.
inline constexpr int TOKEN_EXPIRED_TIME = 20;  // minutes

// Connectivity service; base = ServiceURL as text, the path appended unchanged, the Zone in the zone
// header. Each call takes what it needs of the settings when it is made (it keeps no reference to
// them) and uses their live state for the token and the cached service certificate.

// Sends a gateway role's usage count with a fresh encrypted nonce; the answer object, its values as
// text (JSON text for values that are not strings).
Call<std::optional<TextMap>> UsageReporting(util::Runtime& rt, const settings::Config& gateway, std::int64_t lastUsage,
                                            Reach* reach = nullptr);
// The service certificate (PEM text); "" on failure.
Call<std::string> GetPublicKey(util::Runtime& rt, const settings::Config& c);
Call<std::string> GetPublicKeyUsrApi(util::Runtime& rt, const settings::Config& c);
// Validates an agent's token within the gateway's Zone.
Call<std::optional<schema::TokenStatus>> TokenValidation(util::Runtime& rt, const settings::Config& gatewaySettings,
                                                         std::string token, Reach* reach = nullptr);
// The groups of the agents id and targetId, asked with the gateway's own token.
Call<std::optional<settings::GroupList>> GroupValidation(util::Runtime& rt, const settings::Config& gatewaySettings, std::string id,
                                               std::string targetId, Reach* reach = nullptr);
// Posts a server's gateway report (JSON) and gives the service's gateway list.
Call<std::optional<schema::GatewayList>> ExchangeGatewayList(util::Runtime& rt, const settings::Config& c, std::string body,
                                                             Reach* reach = nullptr);
// The text encrypted for the service (fetching the certificate into the live state first when it
// has none); "" on failure.
Call<std::string> GetEncryptedKey(util::Runtime& rt, const settings::Config& c, std::string text, Reach* reach = nullptr);

// OAuth2 providers. The provider URL record passed in gets the endpoint's path, as callers expect.

// Client-credentials token from provider + "/oauth/token".
Call<std::optional<schema::Token>> TokenRefresh(util::Runtime& rt, std::string clientId, std::string clientSecret,
                                                schema::Url& provider);
// Introspects tokenToCheck at provider + "/introspect" with ownToken; provider may be null.
Call<std::optional<schema::TokenStatus>> TokenValidationV2(util::Runtime& rt, schema::Url* provider,
                                                           std::string ownToken, std::string tokenToCheck);
// Exchanges an authorisation code at tokenUrl; the answer's text values.
Call<std::optional<TextMap>> FetchOIDCTokenByCode(util::Runtime& rt, std::string clientId, std::string clientSecret,
                                                  std::string code, std::string tokenUrl);
// An access token: the cached one while it is within TOKEN_EXPIRED_TIME minutes of its expiry (its
// ExpiresIn read as Unix seconds), otherwise a fresh one; "" when none can be had. The cache is not
// updated here.
Call<std::string> GetOAuthToken(util::Runtime& rt, std::string clientId, std::string clientSecret,
                                schema::Url& provider, std::optional<schema::Token> cached);

}  // namespace bn::service
