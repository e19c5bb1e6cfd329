/*
 * Makes the HTTP calls to the service and the OAuth provider, and hands each back as a Call whose
 * network work runs on the runtime's blocking pool. A public function copies what it needs from
 * its arguments; the task then builds a request, sends it through net::ServiceReq and reads the
 * answer. A failure inside a task is logged by guarded and becomes an empty value, so callers test
 * for emptiness instead of catching errors. The token and the cached certificate are shared
 * through the LiveState pointer, so a task reads the token that is current when it runs, not when
 * it was queued.
 */
#include "conf/service.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>

#include "conf/proxy.hpp"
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

namespace bn::conf {
namespace {

using Json = nlohmann::ordered_json;

// Runs a call's body; a failure is logged by the panic-recovery logger under the call's name and
// gives the empty result.
template <class T, class Fn>
T guarded(const char* name, Fn&& body) {
  // There are two ways to fail, an error Result and an exception. The first is wrapped in a
  // Failure so that both reach the logger in the same form.
  try {
    Result<T> r = body();
    if (r) {
      return std::move(*r);
    }
    util::PanicRecovery(std::make_exception_ptr(Failure(r.error())), name);
  } catch (...) {
    util::PanicRecovery(std::current_exception(), name);
  }
  // For an optional this is nullopt, for a string "". The reason for a failure is found only in
  // the log.
  return T{};
}

// A call as a task of its own on the blocking pool.
template <class T, class Fn>
Call<T> onPool(util::Runtime& rt, const char* name, Fn body) {
  // The body moves into the task, so it has to own what it uses. The name is kept as a bare
  // pointer and must outlive the task, which string literals do.
  return util::runBlocking(rt.blocking(), [name, body = std::move(body)]() mutable { return guarded<T>(name, body); });
}

// What a service call needs of the settings, copied when the call is made: the call runs on the
// blocking pool and must not depend on the caller's record staying alive.
struct ServiceTarget {
  std::string base;  // ServiceURL as text
  std::string zone;
  std::string role;                 // ClientType: which certificate call the role makes
  std::shared_ptr<LiveState> live;  // token and cached certificate
};

ServiceTarget targetOf(const Config& c) { return {c.ServiceURL.String(), c.Zone, c.ClientType, c.live}; }

// The auth argument is the complete header value with its scheme, because some paths are called
// with Basic and others with Bearer. The path is appended to the base as it stands.
net::HttpRequest serviceRequest(const ServiceTarget& t, std::string method, const std::string& path, std::string auth) {
  net::HttpRequest req;
  req.method = std::move(method);
  req.url = t.base + path;
  req.headers = {{"Authorization", std::move(auth)}, {util::Branding().HEADER_SUB_ID, t.zone}};
  // The proxy is chosen from the finished URL, so this has to come after the url assignment.
  req.proxy = ProxySetting(req.url);
  return req;
}

// Form body with the keys in order, as a form encoder writes it.
std::string formEncode(std::vector<std::pair<std::string, std::string>> fields) {
  // Sorting makes the body independent of the order in which a caller lists its fields: b=2 and
  // a=1 come out as "a=1&b=2". The sort is not stable, so keys should be distinct, as they are in
  // the callers here.
  std::sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string body;
  for (const auto& [k, v] : fields) {
    // After the first pair the body holds at least "=", so this test separates the first pair from
    // the later ones even when a key and value are empty.
    if (!body.empty()) {
      body += '&';
    }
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
  // Reads req.url and not the parameter, which was moved from above.
  req.proxy = ProxySetting(req.url);
  return req;
}

// Changes the caller's Url in place. RawPath is cleared together with Path, since an escaped form
// kept from the old path would not match the new one. A Url that already has the path is only
// read, not written.
void setPath(schema::Url& u, const char* path) {
  if (u.Path != path || !u.RawPath.empty()) {
    u.Path = path;
    u.RawPath.clear();
  }
}

// Replaces the HTTP layer's error by the call's own fixed text. An empty body still counts as
// success here; callers that need content check for it themselves.
Result<std::string> request(const net::HttpRequest& req, const char* failure) {
  auto body = net::ServiceReq(req);
  if (!body) {
    return err(failure);
  }
  return body;
}

// Wraps an answer that is already known, so that GetOAuthToken can return the same type with or
// without a request. The text is taken by value so that the coroutine frame owns it.
Call<std::string> ready(std::string v) { co_return v; }

// Takes the refresh by value to keep it alive across the co_await. A failed refresh arrives as
// nullopt and becomes "".
Call<std::string> accessTokenOf(Call<std::optional<schema::Token>> refresh) {
  auto tk = co_await std::move(refresh);
  co_return tk ? tk->AccessToken : std::string();
}

// Like a map printed by the service's own tools: map[k:v k2:v2].
std::string mapText(const TextMap& m) {
  std::string s = "map[";
  for (const auto& [k, v] : m) {
    // The opening "map[" is four characters long, so a longer text means that a pair was already
    // written and a space is due.
    s += (s.size() > 4 ? " " : "") + k + ":" + v;
  }
  return s + "]";
}

// Both callers pass a JSON object. Given {"a":"x","n":5}, the result holds a=x and n=5; with
// textOnly set, n is dropped.
TextMap textValues(const Json& obj, bool textOnly) {
  TextMap m;
  for (const auto& [k, v] : obj.items()) {
    if (v.is_string()) {
      m[k] = v.get<std::string>();
    } else if (!textOnly) {
      // The replace handler substitutes invalid UTF-8, where the default one would throw in the
      // middle of the conversion.
      m[k] = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  }
  return m;
}

// The blocking bodies. Each logs its own failure and gives the empty result, so a call made inside
// another logs both failures, like two tasks would.

std::string getPublicKeyNow(const ServiceTarget& t) {
  // Authorizes with Basic; this is the variant that getEncryptedKeyNow picks for the gateway
  // roles. The token is read from the live state at the time of the request.
  return guarded<std::string>("GetPublicKey", [&]() -> Result<std::string> {
    net::HttpRequest req = serviceRequest(t, "GET", "/certs/service", "Basic " + t.live->token());
    util::DbgLog("_su", util::RedactUrl(req.url));
    return request(req, "get cert call failed.");
  });
}

std::string getPublicKeyUsrApiNow(const ServiceTarget& t) {
  // The Bearer variant, picked for the admin, client and server roles.
  return guarded<std::string>("GetPublicKeyUsrApi", [&]() -> Result<std::string> {
    net::HttpRequest req = serviceRequest(t, "GET", "/api/pubkey", "Bearer " + t.live->token());
    util::DbgLog(req.method, util::RedactUrl(req.url));
    return request(req, "get public key with user credential call failed.");
  });
}

// Encrypts text for the holder of the certificate (PEM); "" on failure.
std::string encryptFor(const std::string& pem, const std::string& text) {
  crypto::Cert cert(util::VERSION);
  (void)cert.LoadPublicCrt(util::Base64Encode(pem));  // a certificate that did not load cannot encrypt
  return cert.EncryptV2(text);
}

// Uses the cached certificate if there is one; otherwise fetches it by the route that fits the
// role and caches it for later calls. It calls the blocking bodies directly instead of queueing
// another task, because it already runs on a pool thread.
std::string getEncryptedKeyNow(const ServiceTarget& t, const std::string& text) {
  return guarded<std::string>("GetEncryptedKey", [&]() -> Result<std::string> {
    std::string pem = t.live->publicKey();
    if (pem.empty()) {
      const std::string& role = t.role;
      if (role == "admin" || role == "client" || role == "server") {
        pem = getPublicKeyUsrApiNow(t);
        t.live->setPublicKey(pem);
      } else if (role == "gateway" || role == "gw:client" || role == "gw:server") {
        pem = getPublicKeyNow(t);
        t.live->setPublicKey(pem);
      }
    }
    // Still empty in two cases: the fetch failed, which was logged under its own name, or the role
    // is in neither list, as with "x:client", and nothing was fetched.
    if (pem.empty()) {
      return err("received empty cert from the service.");
    }
    std::string sealed = encryptFor(pem, text);
    if (sealed.empty()) {
      return err("handshake encryption failed.");
    }
    return sealed;
  });
}

// Expects url to be the complete token endpoint; TokenRefresh sets the path before it queues this.
std::optional<schema::Token> tokenRefreshNow(const std::string& url, const std::string& id, const std::string& secret) {
  return guarded<std::optional<schema::Token>>("TokenRefresh", [&]() -> Result<std::optional<schema::Token>> {
    auto body = request(formRequest(url, {{"client_id", id},
                                          {"client_secret", secret},
                                          {"grant_type", "client_credentials"},
                                          {"response_type", "token"}}),
                        "token refresh failed.");
    if (!body) {
      return body.error();
    }
    schema::Token tk;
    (void)schema::ParseJson(*body, tk);
    // Success is judged by the access token alone, not by the parse result. An answer such as
    // {"error":"invalid_client"} has no token, so its whole text becomes the error.
    if (tk.AccessToken.empty()) {
      return err(*body);
    }
    return tk;
  });
}

}  // namespace

// The host, the ids and lastUsage are fixed when the call is made, while the token is read inside
// the task. The result is nullopt on failure, else the members of the answer as text.
Call<std::optional<TextMap>> UsageReporting(util::Runtime& rt, const Config& gateway, std::int64_t lastUsage) {
  return onPool<std::optional<TextMap>>(
      rt, "UsageReporting",
      [t = targetOf(gateway), host = gateway.GatewayHost.String(), gatewayId = gateway.GatewayID,
       refId = gateway.ReferenceID, lastUsage]() -> Result<std::optional<TextMap>> {
        std::string nonce = getEncryptedKeyNow(t, util::RandStringRunes(4, false));
        // The inner call has already logged its cause; this adds a second entry under the name of
        // the report.
        if (nonce.empty()) {
          return err("getting encrypted key errors.");
        }
        // An ordered_json writes its members in the order given here, and lastUsage goes out as a
        // number, not as text.
        Json report{{"cfRoutingURL", host}, {"data", util::Base64Encode(nonce)},
                    {"gtwId", gatewayId},   {"lastUsage", lastUsage},
                    {"refId", refId},       {"zone", t.zone}};
        std::string text = report.dump(-1, ' ', false, Json::error_handler_t::replace);
        util::DbgLog(text);
        net::HttpRequest req = serviceRequest(t, "POST", "/reports/usage", "Basic " + t.live->token());
        req.body = std::move(text);
        auto body = net::ServiceReq(req);
        // Calls ServiceReq without the request helper because here an empty body is a failure too,
        // reported with the same message.
        if (!body || body->empty()) {
          return err("usage report call failed.");
        }
        // With exceptions turned off, broken JSON gives a discarded value. That is not an object
        // either, so one test catches both broken JSON and JSON of another kind.
        Json answer = Json::parse(*body, nullptr, false);
        if (!answer.is_object()) {
          util::DbgLog(answer.is_discarded() ? "the answer is not JSON" : "the answer is not a JSON object");
          return err("reporting unsuccessful");
        }
        TextMap m = textValues(answer, false);
        util::DbgLog(mapText(m));
        return std::optional<TextMap>(std::move(m));
      });
}

// Needs no onPool, because getPublicKeyNow brings its own guard.
Call<std::string> GetPublicKey(util::Runtime& rt, const Config& c) {
  return util::runBlocking(rt.blocking(), [t = targetOf(c)] { return getPublicKeyNow(t); });
}

Call<std::string> GetPublicKeyUsrApi(util::Runtime& rt, const Config& c) {
  return util::runBlocking(rt.blocking(), [t = targetOf(c)] { return getPublicKeyUsrApiNow(t); });
}

Call<std::optional<schema::TokenStatus>> TokenValidation(util::Runtime& rt, const Config& gatewaySettings,
                                                         std::string token) {
  using R = std::optional<schema::TokenStatus>;
  // The Bearer header carries the token to be checked, not the agent's own token from the live
  // state.
  return onPool<R>(rt, "TokenValidation", [t = targetOf(gatewaySettings), token = std::move(token)]() -> Result<R> {
    auto body =
        request(serviceRequest(t, "POST", "/api/token/validate", "Bearer " + token), "token validation call failed.");
    if (!body) {
      return body.error();
    }
    schema::TokenStatus st;
    (void)schema::ParseJson(*body, st);  // a partly read record is still the answer
    return R(std::move(st));
  });
}

Call<std::optional<GroupList>> GroupValidation(util::Runtime& rt, const Config& gatewaySettings, std::string id,
                                               std::string targetId) {
  using R = std::optional<GroupList>;
  return onPool<R>(rt, "GroupValidation",
                   [t = targetOf(gatewaySettings), id = std::move(id), targetId = std::move(targetId)]() -> Result<R> {
                     std::string path = "/admin/accounts/validate?agtId1=" + id + "&agtId2=" + targetId;
                     auto body = request(serviceRequest(t, "GET", path, "Basic " + t.live->token()),
                                         "group validation call failed.");
                     if (!body) {
                       return body.error();
                     }
                     GroupList g;
                     // An answer that is not a JSON object leaves the list empty but present, so
                     // the caller can tell it from a failed request, which gives nullopt.
                     if (auto j = schema::parseJson(*body); j && j->is_object()) {
                       schema::GoReader r(*j, "GroupList");
                       (void)r.get("Name", g.Name);  // each member on its own: a partly read record is still the answer
                       (void)r.get("groupIds", g.GroupIds);
                     }
                     return R(std::move(g));
                   });
}

Call<std::optional<schema::GatewayList>> ExchangeGatewayList(util::Runtime& rt, const Config& c,
                                                             std::string reportJson) {
  using R = std::optional<schema::GatewayList>;
  // The report is sent as the caller serialized it. The answer is read leniently, so one that
  // cannot be parsed does not fail the call.
  return onPool<R>(rt, "ExchangeGatewayList", [t = targetOf(c), reportJson = std::move(reportJson)]() -> Result<R> {
    net::HttpRequest req = serviceRequest(t, "POST", "/api/gateways", "Bearer " + t.live->token());
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = reportJson;
    auto body = request(req, "gateway info exchange call failed.");
    if (!body) {
      return body.error();
    }
    schema::GatewayReport report;
    (void)schema::ParseJson(*body, report);
    util::DbgLog(*body);
    return std::move(report.GatewayList);
  });
}

// Costs a certificate request only while no certificate is cached; after that the work is local
// encryption.
Call<std::string> GetEncryptedKey(util::Runtime& rt, const Config& c, std::string text) {
  return util::runBlocking(rt.blocking(),
                           [t = targetOf(c), text = std::move(text)] { return getEncryptedKeyNow(t, text); });
}

Call<std::optional<schema::Token>> TokenRefresh(util::Runtime& rt, std::string clientId, std::string clientSecret,
                                                schema::Url& provider) {
  // Done before the task is queued: the caller's Url has the new path as soon as this returns, and
  // the task works on a text copy, so the Url need not outlive the call.
  setPath(provider, "/oauth/token");
  return util::runBlocking(rt.blocking(),
                           [url = provider.String(), id = std::move(clientId), secret = std::move(clientSecret)] {
                             return tokenRefreshNow(url, id, secret);
                           });
}

Call<std::optional<schema::TokenStatus>> TokenValidationV2(util::Runtime& rt, schema::Url* provider,
                                                           std::string ownToken, std::string tokenToCheck) {
  using R = std::optional<schema::TokenStatus>;
  // The provider is read now, since the pointer need not stay valid until the task runs. A null
  // pointer or an empty URL is only noted here and reported inside the task, so that these
  // failures too are logged and give nullopt.
  std::optional<std::string> url;
  if (provider && !provider->String().empty()) {
    setPath(*provider, "/introspect");
    url = provider->String();
  }
  return onPool<R>(rt, "TokenValidationV2",
                   [hasProvider = provider != nullptr, url = std::move(url), own = std::move(ownToken),
                    check = std::move(tokenToCheck)]() -> Result<R> {
                     if (!hasProvider) {
                       return err("invalid oauth instance");
                     }
                     if (!url) {
                       return err("invalid oauth URL");
                     }
                     net::HttpRequest req = formRequest(*url, {{"token", check}});
                     // The agent's own token authorizes the request, while the token to be checked
                     // travels in the form body.
                     req.headers.emplace_back("Authorization", "Bearer " + own);
                     auto body = request(req, "token validation failed.");
                     if (!body) {
                       return body.error();
                     }
                     schema::TokenStatus st;
                     (void)schema::ParseJson(*body, st);
                     return R(std::move(st));
                   });
}

Call<std::optional<TextMap>> FetchOIDCTokenByCode(util::Runtime& rt, std::string clientId, std::string clientSecret,
                                                  std::string code, std::string tokenUrl) {
  using R = std::optional<TextMap>;
  return onPool<R>(rt, "FetchOIDCTokenByCode",
                   [id = std::move(clientId), secret = std::move(clientSecret), code = std::move(code),
                    url = std::move(tokenUrl)]() -> Result<R> {
                     net::HttpRequest req = formRequest(url, {{"client_id", id}, {"client_secret", secret}, {"code", code}});
                     req.headers.emplace_back("Accept", "application/json");
                     auto body = request(req, "token refresh failed.");
                     if (!body) {
                       return body.error();
                     }
                     Json j = Json::parse(*body, nullptr, false);
                     // Only text members are kept: {"access_token":"abc","expires_in":3600} gives
                     // a map with access_token alone. An answer that is not an object gives an
                     // empty map and fails the next test.
                     TextMap m = j.is_object() ? textValues(j, true) : TextMap{};
                     if (m["access_token"].empty()) {
                       return err(*body);
                     }
                     // Reading with [] adds a missing key, so the returned map has scope and
                     // token_type even if the provider sent neither; they are empty then.
                     util::DbgLog("scope", m["scope"], "token_type", m["token_type"]);
                     return R(std::move(m));
                   });
}

Call<std::string> GetOAuthToken(util::Runtime& rt, std::string clientId, std::string clientSecret,
                                schema::Url& provider, std::optional<schema::Token> cached) {
  // Tested before the cache, so without a secret even a cached token that is still valid is not
  // handed out.
  if (clientSecret.empty()) {
    util::ErrLog("client secret unavailable. relaunch agent to reset.");
    return ready(std::string());
  }
  if (cached) {
    std::int64_t expiry = cached->ExpiresIn;
    std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Here expiry is a point in Unix seconds and TOKEN_EXPIRED_TIME counts minutes. With expiry
    // 10000 and a window of 60 minutes, the cached token is used from 6401 to 9999; outside that
    // range, too early as well as too late, it is renewed.
    if (now < expiry && now > expiry - TOKEN_EXPIRED_TIME * 60) {
      return ready(cached->AccessToken);
    }
    util::InfoLog("token expired on ", crypto::UnixDate(expiry), ". renewing token..");
  }
  return accessTokenOf(TokenRefresh(rt, std::move(clientId), std::move(clientSecret), provider));
}

}  // namespace bn::conf
