/*
 * Builds and sends the HTTP requests to the connectivity service and to OAuth2 providers, and
 * turns each answer into a plain value. A public function is an ordinary function that copies what
 * it needs out of the settings at once, then hands a body coroutine to guarded, which logs a
 * failure and gives the empty result. The bodies build their request, send it through request and
 * parse what comes back. The state shared between calls is the live record: its token is read as a
 * request is built, and its cached service certificate is filled by the first encryption that
 * finds none.
 */
#include "service/service.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>

#include "settings/proxy.hpp"
#include "net/http_client.hpp"
#include "schema/gojson.hpp"
#include "util/base64.hpp"
#include "util/branding.hpp"
#include "crypto/cert.hpp"
#include "crypto/cipher.hpp"
#include "util/helpers.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace bn::service {
namespace {

using Json = nlohmann::ordered_json;

// Runs a call's body; a failure is logged by the panic-recovery logger under the call's name and
// gives the empty result.
template <class T>
Call<T> guarded(const char* name, Call<Result<T>> body) {
  // Both ways to fail, an error result and a thrown exception, are brought to one exception_ptr,
  // so the logging below is written once. Success returns before that point. T needs a default
  // constructor, since T{} is the empty result: "" for a string, nullopt for an optional.
  std::exception_ptr failure;
  try {
    Result<T> r = co_await std::move(body);
    if (r) {
      co_return std::move(*r);
    }
    failure = std::make_exception_ptr(Failure(r.error()));
  } catch (...) {
    failure = std::current_exception();
  }
  util::PanicRecovery(failure, name);
  co_return T{};
}

// What a service call needs of the settings, copied when the call is made: the call must not depend
// on the caller's record staying alive while it waits.
struct ServiceTarget {
  std::string base;  // ServiceURL as text
  std::string zone;
  std::string role;                 // ClientType: which certificate call the role makes
  std::shared_ptr<settings::LiveState> live;  // token and cached certificate
};

// Runs in the public functions before any coroutine starts. An awaitable begins its body when it
// is awaited, so reading the settings inside the body would be too late for a caller whose record
// is gone by then. The shared_ptr keeps the live state alive for as long as the call.
ServiceTarget targetOf(const settings::Config& c) { return {c.ServiceURL.String(), c.Zone, c.ClientType, c.live}; }

// Joins base and path as they are, so path has to start with its own slash. The auth text is the
// whole header value, scheme included: the callers choose between "Basic " and "Bearer ".
net::HttpRequest serviceRequest(const ServiceTarget& t, std::string method, const std::string& path, std::string auth) {
  net::HttpRequest req;
  req.method = std::move(method);
  req.url = t.base + path;
  req.headers = {{"Authorization", std::move(auth)}, {util::Branding().HEADER_SUB_ID, t.zone}};
  // Comes after req.url is set, because the proxy is chosen from that URL.
  req.proxy = settings::ProxySetting(req.url);
  return req;
}

// Form body with the keys in order, as a form encoder writes it.
std::string formEncode(std::vector<std::pair<std::string, std::string>> fields) {
  // Sorts on the key alone, and std::sort does not keep the order of equal keys, so the output is
  // fixed as long as the keys differ, as they do in each caller here. Fields given as code,
  // client_secret, client_id come out as client_id=..&client_secret=..&code=..
  std::sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string body;
  for (const auto& [k, v] : fields) {
    if (!body.empty()) {
      body += '&';
    }
    // Key and value are escaped separately, so an & or = inside a secret cannot be taken for a
    // separator.
    body += util::QueryEscape(k) + "=" + util::QueryEscape(v);
  }
  return body;
}

net::HttpRequest formRequest(std::string url, std::vector<std::pair<std::string, std::string>> fields) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = formEncode(std::move(fields));
  req.proxy = settings::ProxySetting(req.url);
  return req;
}

// RawPath belongs to the path being replaced, so it is cleared together with it. A record that
// already has this path and no RawPath is left unwritten.
void setPath(schema::Url& u, const char* path) {
  if (u.Path != path || !u.RawPath.empty()) {
    u.Path = path;
    u.RawPath.clear();
  }
}

// The call's own failure text replaces the exchange's; reach (when given) learns whether the service
// answered at all.
Call<Result<std::string>> request(net::HttpRequest req, const char* failure, Reach* reach = nullptr) {
  // The exchange's detailed error survives only in reach; the caller's result carries the fixed
  // failure text. reach is a plain pointer used after this wait, so its owner must keep it alive
  // until the call completes.
  auto answer = co_await net::SendHttpAsync(std::move(req));
  // A server error is the service (or the proxy before it) saying it cannot answer either.
  if (reach && !reach->failed && (!answer || answer->status >= 500)) {
    // The first failure is kept when one call makes several exchanges. Status 503 gives the reason
    // "status 503", no answer gives the transport's message, and status 404 leaves reach untouched
    // because the service did answer.
    reach->failed = true;
    reach->reason = answer ? "status " + std::to_string(answer->status) : answer.error().msg;
  }
  // Has to follow the reach test, since answer is moved from here.
  auto body = net::ServiceAnswer(std::move(answer));
  if (!body) {
    co_return err(failure);
  }
  co_return body;
}

// Wraps a value that is already known, so that GetOAuthToken, which is no coroutine itself, can
// return it as a Call.
Call<std::string> ready(std::string v) { co_return v; }

// Owns the pending refresh and starts it when awaited itself. A refresh that failed arrives as
// nullopt and becomes "".
Call<std::string> accessTokenOf(Call<std::optional<schema::Token>> refresh) {
  auto tk = co_await std::move(refresh);
  co_return tk ? tk->AccessToken : std::string();
}

// Like a map printed by the service's own tools: map[k:v k2:v2].
std::string mapText(const TextMap& m) {
  std::string s = "map[";
  for (const auto& [k, v] : m) {
    // "map[" is four characters long, so a greater size means an entry has been written and a
    // space is due: {a:1, b:2} gives "map[a:1 b:2]".
    s += (s.size() > 4 ? " " : "") + k + ":" + v;
  }
  return s + "]";
}

// Strings are copied without their JSON quotes. Other values are dropped when textOnly is set and
// otherwise kept as JSON text, so 5 becomes "5" and null becomes "null". The replace handler keeps
// dump from throwing on invalid UTF-8.
TextMap textValues(const Json& obj, bool textOnly) {
  TextMap m;
  for (const auto& [k, v] : obj.items()) {
    if (v.is_string()) {
      m[k] = v.get<std::string>();
    } else if (!textOnly) {
      m[k] = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  }
  return m;
}

// The bodies of the calls. Each logs its own failure and gives the empty result, so a call made
// inside another logs both failures, like two tasks would. Parameters are taken by value: they live
// in the coroutine's frame.

Call<Result<std::string>> getPublicKeyBody(ServiceTarget t, Reach* reach) {
  // Credential for the gateway roles: Basic with the live token. The token is read when the body
  // runs, so one refreshed between making and awaiting the call is the one sent.
  net::HttpRequest req = serviceRequest(t, "GET", "/certs/service", "Basic " + t.live->token());
  util::DbgLog("_su", util::RedactUrl(req.url));
  co_return co_await request(std::move(req), "get cert call failed.", reach);
}

// The same exchange for the admin, client and server roles, at another path and with the token as
// Bearer.
Call<Result<std::string>> getPublicKeyUsrApiBody(ServiceTarget t, Reach* reach) {
  net::HttpRequest req = serviceRequest(t, "GET", "/api/pubkey", "Bearer " + t.live->token());
  util::DbgLog(req.method, util::RedactUrl(req.url));
  co_return co_await request(std::move(req), "get public key with user credential call failed.", reach);
}

// The form used from inside other calls: it takes a ServiceTarget, so no Config is needed after
// the first step, and it reports failure as "". It is no coroutine; t is moved into the body's
// frame before this returns.
Call<std::string> getPublicKeyNow(ServiceTarget t, Reach* reach = nullptr) {
  return guarded<std::string>("GetPublicKey", getPublicKeyBody(std::move(t), reach));
}

Call<std::string> getPublicKeyUsrApiNow(ServiceTarget t, Reach* reach = nullptr) {
  return guarded<std::string>("GetPublicKeyUsrApi", getPublicKeyUsrApiBody(std::move(t), reach));
}

// Encrypts text for the holder of the certificate (PEM); "" on failure.
std::string encryptFor(const std::string& pem, const std::string& text) {
  crypto::Cert cert(util::VERSION);
  (void)cert.LoadPublicCrt(util::Base64Encode(pem));  // a certificate that did not load cannot encrypt
  return cert.EncryptV2(text);
}

// Uses the cached certificate when there is one, else fetches it with the call that fits the role,
// caches it and encrypts. Another role has no call to make, so it succeeds only with a certificate
// already cached.
Call<Result<std::string>> getEncryptedKeyBody(ServiceTarget t, std::string text, Reach* reach) {
  std::string pem = t.live->publicKey();
  if (pem.empty()) {
    const std::string& role = t.role;
    if (role == "admin" || role == "client" || role == "server") {
      // t is copied into the nested call, not moved: t.live is still needed for storing the
      // result, and role refers into t.
      pem = co_await getPublicKeyUsrApiNow(t, reach);
      t.live->setPublicKey(pem);
    } else if (role == "gateway" || role == "gw:client" || role == "gw:server") {
      pem = co_await getPublicKeyNow(t, reach);
      t.live->setPublicKey(pem);
    }
  }
  // Reached with "" both after a failed fetch, which has already logged its own failure, and for a
  // role without a call.
  if (pem.empty()) {
    co_return err("received empty cert from the service.");
  }
  std::string sealed = encryptFor(pem, text);
  if (sealed.empty()) {
    co_return err("handshake encryption failed.");
  }
  co_return sealed;
}

Call<std::string> getEncryptedKeyNow(ServiceTarget t, std::string text, Reach* reach = nullptr) {
  return guarded<std::string>("GetEncryptedKey", getEncryptedKeyBody(std::move(t), std::move(text), reach));
}

Call<Result<std::optional<schema::Token>>> tokenRefreshBody(std::string url, std::string id, std::string secret) {
  net::HttpRequest req = formRequest(url, {{"client_id", id},
                                           {"client_secret", secret},
                                           {"grant_type", "client_credentials"},
                                           {"response_type", "token"}});
  auto body = co_await request(std::move(req), "token refresh failed.");
  if (!body) {
    co_return body.error();
  }
  schema::Token tk;
  (void)schema::ParseJson(*body, tk);
  // The parse result is ignored because this test decides: whatever the answer was, without an
  // access token it is a failure. The provider's answer becomes the failure text, as it may say
  // why.
  if (tk.AccessToken.empty()) {
    co_return err(*body);
  }
  co_return std::optional<schema::Token>(std::move(tk));
}

// Two exchanges at most: a certificate fetch if none is cached, then the report. Both share reach,
// so its reason comes from whichever failed first. Without a sealed nonce no report is sent.
Call<Result<std::optional<TextMap>>> usageReportingBody(ServiceTarget t, std::string host, std::string gatewayId,
                                                        std::string refId, std::int64_t lastUsage, Reach* reach) {
  // Four random characters, encrypted anew for each report, so the "data" member differs between
  // reports even when the usage does not.
  std::string plain = util::RandStringRunes(4, false);
  std::string nonce = co_await getEncryptedKeyNow(t, std::move(plain), reach);
  if (nonce.empty()) {
    co_return err("getting encrypted key errors.");
  }
  // ordered_json writes members in the order given here, which is alphabetical; keep that when
  // adding one.
  Json report{{"cfRoutingURL", host}, {"data", util::Base64Encode(nonce)}, {"gtwId", gatewayId},
              {"lastUsage", lastUsage}, {"refId", refId},                  {"zone", t.zone}};
  std::string text = report.dump(-1, ' ', false, Json::error_handler_t::replace);
  util::DbgLog(text);
  net::HttpRequest req = serviceRequest(t, "POST", "/reports/usage", "Basic " + t.live->token());
  req.body = std::move(text);
  auto body = co_await request(std::move(req), "usage report call failed.", reach);
  if (!body || body->empty()) {
    co_return err("usage report call failed.");
  }
  // With exceptions turned off, text that is not JSON gives a discarded value. is_object is false
  // for that as well as for an array or a number, so one test covers them and the log line tells
  // them apart.
  Json answer = Json::parse(*body, nullptr, false);
  if (!answer.is_object()) {
    util::DbgLog(answer.is_discarded() ? "the answer is not JSON" : "the answer is not a JSON object");
    co_return err("reporting unsuccessful");
  }
  TextMap m = textValues(answer, false);
  util::DbgLog(mapText(m));
  co_return std::optional<TextMap>(std::move(m));
}

// The token under test is itself the credential of the request, so the live token plays no part;
// the zone header comes from the gateway's settings.
Call<Result<std::optional<schema::TokenStatus>>> tokenValidationBody(ServiceTarget t, std::string token, Reach* reach) {
  net::HttpRequest req = serviceRequest(t, "POST", "/api/token/validate", "Bearer " + token);
  auto body = co_await request(std::move(req), "token validation call failed.", reach);
  if (!body) {
    co_return body.error();
  }
  schema::TokenStatus st;
  (void)schema::ParseJson(*body, st);  // a partly read record is still the answer
  co_return std::optional<schema::TokenStatus>(std::move(st));
}

Call<Result<std::optional<settings::GroupList>>> groupValidationBody(ServiceTarget t, std::string id, std::string targetId,
                                                                      Reach* reach) {
  std::string path = "/admin/accounts/validate?agtId1=" + id + "&agtId2=" + targetId;
  net::HttpRequest req = serviceRequest(t, "GET", path, "Basic " + t.live->token());
  auto body = co_await request(std::move(req), "group validation call failed.", reach);
  if (!body) {
    co_return body.error();
  }
  // An answer that is no JSON object still yields a present, default GroupList. The caller gets
  // nullopt when the exchange failed, which keeps the two cases apart.
  settings::GroupList g;
  if (auto j = schema::parseJson(*body); j && j->is_object()) {
    schema::GoReader r(*j, "GroupList");
    (void)r.get("Name", g.Name);  // each member on its own: a partly read record is still the answer
    (void)r.get("groupIds", g.GroupIds);
  }
  co_return std::optional<settings::GroupList>(std::move(g));
}

Call<Result<std::optional<schema::GatewayList>>> exchangeGatewayListBody(ServiceTarget t, std::string reportJson,
                                                                         Reach* reach) {
  net::HttpRequest req = serviceRequest(t, "POST", "/api/gateways", "Bearer " + t.live->token());
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(reportJson);
  auto body = co_await request(std::move(req), "gateway info exchange call failed.", reach);
  if (!body) {
    co_return body.error();
  }
  schema::GatewayReport report;
  (void)schema::ParseJson(*body, report);
  util::DbgLog(*body);
  // A member of a local variable is not moved implicitly by co_return, so the move is written out
  // to avoid copying the list.
  co_return std::move(report.GatewayList);
}

// The provider checks arrive as plain values and are reported here, not in TokenValidationV2, so
// that guarded logs them under the call's name like other failures.
Call<Result<std::optional<schema::TokenStatus>>> tokenValidationV2Body(bool hasProvider, std::optional<std::string> url,
                                                                       std::string own, std::string check) {
  if (!hasProvider) {
    co_return err("invalid oauth instance");
  }
  if (!url) {
    co_return err("invalid oauth URL");
  }
  net::HttpRequest req = formRequest(*url, {{"token", check}});
  // own authorises the request, while the token to be checked travels in the form body.
  req.headers.emplace_back("Authorization", "Bearer " + own);
  auto body = co_await request(std::move(req), "token validation failed.");
  if (!body) {
    co_return body.error();
  }
  schema::TokenStatus st;
  (void)schema::ParseJson(*body, st);
  co_return std::optional<schema::TokenStatus>(std::move(st));
}

Call<Result<std::optional<TextMap>>> fetchOIDCTokenByCodeBody(std::string id, std::string secret, std::string code,
                                                              std::string url) {
  net::HttpRequest req = formRequest(url, {{"client_id", id}, {"client_secret", secret}, {"code", code}});
  // Some providers answer this exchange with a form-encoded body unless JSON is asked for.
  req.headers.emplace_back("Accept", "application/json");
  auto body = co_await request(std::move(req), "token refresh failed.");
  if (!body) {
    co_return body.error();
  }
  Json j = Json::parse(*body, nullptr, false);
  // textOnly drops numbers such as expires_in. An answer that is not an object becomes an empty
  // map and fails the next test.
  TextMap m = j.is_object() ? textValues(j, true) : TextMap{};
  if (m["access_token"].empty()) {
    co_return err(*body);
  }
  // operator[] adds a key it does not find, so the returned map has scope and token_type entries
  // even if the provider sent none; they are then "".
  util::DbgLog("scope", m["scope"], "token_type", m["token_type"]);
  co_return std::optional<TextMap>(std::move(m));
}

}  // namespace

std::string ServiceUnreachable(const settings::Config& c, const std::string& reason) {
  const std::string url = util::RedactUrl(c.ServiceURL.String());
  if (url.empty()) {
    return "no connectivity service is set (-sst)";
  }
  return "connectivity service " + url + " (-sst) unreachable: " + reason;
}

// The calls run on the caller's own I/O thread (libcurl's multi interface), not on the blocking pool;
// the runtime stays in their signatures for the callers' sake.

Call<std::optional<TextMap>> UsageReporting(util::Runtime&, const settings::Config& gateway, std::int64_t lastUsage,
                                            Reach* reach) {
  // The arguments are evaluated now, so gateway may go away before the call is awaited; the object
  // behind reach may not.
  return guarded<std::optional<TextMap>>(
      "UsageReporting", usageReportingBody(targetOf(gateway), gateway.GatewayHost.String(), gateway.GatewayID,
                                           gateway.ReferenceID, lastUsage, reach));
}

Call<std::string> GetPublicKey(util::Runtime&, const settings::Config& c) { return getPublicKeyNow(targetOf(c)); }

Call<std::string> GetPublicKeyUsrApi(util::Runtime&, const settings::Config& c) { return getPublicKeyUsrApiNow(targetOf(c)); }

Call<std::optional<schema::TokenStatus>> TokenValidation(util::Runtime&, const settings::Config& gatewaySettings,
                                                         std::string token, Reach* reach) {
  return guarded<std::optional<schema::TokenStatus>>(
      "TokenValidation", tokenValidationBody(targetOf(gatewaySettings), std::move(token), reach));
}

Call<std::optional<settings::GroupList>> GroupValidation(util::Runtime&, const settings::Config& gatewaySettings, std::string id,
                                               std::string targetId, Reach* reach) {
  return guarded<std::optional<settings::GroupList>>(
      "GroupValidation", groupValidationBody(targetOf(gatewaySettings), std::move(id), std::move(targetId), reach));
}

Call<std::optional<schema::GatewayList>> ExchangeGatewayList(util::Runtime&, const settings::Config& c, std::string reportJson,
                                                             Reach* reach) {
  return guarded<std::optional<schema::GatewayList>>("ExchangeGatewayList",
                                                     exchangeGatewayListBody(targetOf(c), std::move(reportJson), reach));
}

Call<std::string> GetEncryptedKey(util::Runtime&, const settings::Config& c, std::string text, Reach* reach) {
  return getEncryptedKeyNow(targetOf(c), std::move(text), reach);
}

Call<std::optional<schema::Token>> TokenRefresh(util::Runtime&, std::string clientId, std::string clientSecret,
                                                schema::Url& provider) {
  // Changes the caller's record at the time of the call, before anything is awaited. The body gets
  // the URL as text and keeps no reference to provider.
  setPath(provider, "/oauth/token");
  return guarded<std::optional<schema::Token>>(
      "TokenRefresh", tokenRefreshBody(provider.String(), std::move(clientId), std::move(clientSecret)));
}

Call<std::optional<schema::TokenStatus>> TokenValidationV2(util::Runtime&, schema::Url* provider, std::string ownToken,
                                                           std::string tokenToCheck) {
  std::optional<std::string> url;
  // The emptiness test must come before setPath, because with a path set the text would no longer
  // be empty. A null provider and an empty URL both leave url unset; hasProvider tells them apart
  // in the body.
  if (provider && !provider->String().empty()) {
    setPath(*provider, "/introspect");
    url = provider->String();
  }
  return guarded<std::optional<schema::TokenStatus>>(
      "TokenValidationV2",
      tokenValidationV2Body(provider != nullptr, std::move(url), std::move(ownToken), std::move(tokenToCheck)));
}

Call<std::optional<TextMap>> FetchOIDCTokenByCode(util::Runtime&, std::string clientId, std::string clientSecret,
                                                  std::string code, std::string tokenUrl) {
  return guarded<std::optional<TextMap>>(
      "FetchOIDCTokenByCode", fetchOIDCTokenByCodeBody(std::move(clientId), std::move(clientSecret), std::move(code),
                                                       std::move(tokenUrl)));
}

Call<std::string> GetOAuthToken(util::Runtime& rt, std::string clientId, std::string clientSecret,
                                schema::Url& provider, std::optional<schema::Token> cached) {
  // Checked before the cache, so without a secret even a cached token that is still valid is not
  // returned.
  if (clientSecret.empty()) {
    util::ErrLog("client secret unavailable. relaunch agent to reset.");
    return ready(std::string());
  }
  if (cached) {
    std::int64_t expiry = cached->ExpiresIn;
    std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Both bounds are exclusive. With expiry 10000 the window is 20 * 60 = 1200 seconds, so the
    // cached token is reused from 8801 to 9999 and renewed at 8800 or 10000. An expiry of 0 always
    // renews.
    if (now < expiry && now > expiry - TOKEN_EXPIRED_TIME * 60) {
      return ready(cached->AccessToken);
    }
    util::InfoLog("token expired on ", crypto::UnixDate(expiry), ". renewing token..");
  }
  return accessTokenOf(TokenRefresh(rt, std::move(clientId), std::move(clientSecret), provider));
}

}  // namespace bn::service
