/*
 * Runs an OAuth2 provider over HTTP: NewOAuth2Mode fills it with subscriptions, then Start routes
 * the paths to the handlers and begins to listen. To sign a user in, authorize checks client, user
 * and redirect address and parks a bearer token in _authCodeGroup under a code, which the token
 * endpoint later trades for that token. With an outside OpenID Connect provider the first code
 * travels as the state, and oidcReturn swaps it for a sign-in code. The client credentials grant
 * needs no code. The introspect and users handlers rest on EvalToken.
 */
#include "oauth2/oa2mode.hpp"

#include <boost/asio/co_spawn.hpp>

#include <chrono>

#include "settings/confset.hpp"
#include "service/service.hpp"
#include "crypto/cipher.hpp"
#include "net/endpoint.hpp"
#include "oauth2/form.hpp"
#include "schema/url.hpp"
#include "util/clock.hpp"
#include "util/helpers.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace bn::oauth2 {
namespace asio = boost::asio;
namespace http = net::http;
using http::status;

namespace {

const char* const kAssets = "oa2-assets";

void jsonReply(net::Response& res, std::string body) { net::Reply(res, status::ok, std::move(body)); }

// Error answers of the provider carry the message as both err and reason.
void refuse(net::Response& res, status st, const std::string& msg) { net::ErrResponse(res, st, msg, msg); }

// The empty text is handled apart, so a missing scope is an empty list whatever Split makes of "".
std::vector<std::string> splitBlanks(const std::string& s) { return s.empty() ? std::vector<std::string>{} : util::Split(s, ' '); }

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(util::Now().time_since_epoch()).count();
}

schema::Token tokenReply(const std::string& accessToken, const std::string& scope, const std::string& code,
                         const std::string& devId) {
  schema::Token t;
  t.TokenType = "Bearer";
  t.ExpiresIn = unixNow() + crypto::TOKEN_LIFETIME_SEC;
  t.JTI = "X-ENC";
  t.Scope = scope;
  t.AccessToken = accessToken;
  // The code grant passes the redeemed code and the user's id here; the client credentials grant
  // has no code and passes its id for both.
  t.TokenStatus = {"valid", code, devId};
  return t;
}

// The callback a pending authorization keeps: empty when it is not a URL at all.
std::string keptURL(const std::string& url) {
  if (!schema::ParseUrl(url)) {
    util::DbgLog("invalid request url. user may not be redirected properly.");
    return {};
  }
  return url;
}

// The request's own URL (path and query) with err_code set: the login page posts to the URL it was
// opened with, so its values survive a failed sign-in.
std::string withErrCode(std::string_view target, const std::string& code) {
  return SetQueryValue(target, "err_code", code);
}

// The outside provider's base URL, to which its paths are appended.
std::string baseOf(std::string domain) {
  // Every trailing slash goes, so "idp//" plus "/auth" joins as "idp/auth".
  while (!domain.empty() && domain.back() == '/') {
    domain.pop_back();
  }
  return domain;
}

}  // namespace

// --- responders ---

void OAuth2::GetUser(net::Response& res, const schema::UserDetail& user) {
  util::InfoLog("fetched user detail:", user.FullName);
  jsonReply(res, schema::ToJson(user));
}

void OAuth2::CheckToken(net::Response& res, const schema::TokenStatus& st) {
  util::InfoLog("token validated for client id:", st.DevId);
  jsonReply(res, schema::ToJson(st));
}

void OAuth2::CreateToken(net::Response& res, const schema::Token& token) {
  util::InfoLog("token fetched.");
  jsonReply(res, schema::ToJson(token));
}

// SetQueryValue keeps the query a callback already has and replaces an auth_code that is in it.
void OAuth2::CreateAuthCode(net::Response& res, const std::string& code, const std::string& callbackURL) {
  net::Redirect(res, SetQueryValue(callbackURL, "auth_code", code), status::found);
}

// The unnamed parameters are not used: the browser goes back to the callback as it stands, with
// neither code nor token added.
void OAuth2::Authorization(net::Response& res, const std::string&, const std::string&, const std::string& callbackURL,
                           const std::vector<std::string>&) {
  util::InfoLog("authorised.");
  net::Redirect(res, callbackURL, status::found);
}

// --- the provider ---

Result<std::shared_ptr<OAuth2Mode>> OAuth2Mode::NewOAuth2Mode(const std::vector<YAML::Node>* authGroup,
                                                              const std::string& version, util::Runtime& rt,
                                                              std::string port, bool tls) {
  if (!authGroup) {
    return err("auth group is invalid");
  }
  LoadedGroup g = LoadAuthGroup(*authGroup, version);
  // Must be owned by a shared_ptr, because Start calls shared_from_this.
  auto m = std::make_shared<OAuth2Mode>(rt);
  for (auto& [id, sub] : g.subscriptions) {
    m->_authCertGroup.set(id, sub);
  }
  // The owner's certificate supplies the keypair when Start listens with TLS.
  m->Cert = g.owner;
  m->port_ = std::move(port);
  m->tls_ = tls;
  return m;
}

// The shared pointer handed out keeps the subscription alive for as long as the caller holds it,
// also across a co_await.
Result<std::shared_ptr<const OAuthSubscription>> OAuth2Mode::GetSubscriptionById(const std::string& id) const {
  auto s = _authCertGroup.get(id);
  if (!s) {
    return err("subscription (" + id + ") is not found.");
  }
  return *s;
}

// A token is two parts joined by a dot. The second part yields an id if ValidateTokenExp accepts
// it, the id picks the subscription, and that subscription's certificate checks both parts
// together.
Result<schema::UserDetail> OAuth2Mode::EvalToken(std::string_view token) const {
  auto pieces = util::Split(token, '.');
  if (pieces.size() != 2) {
    return err("invalid token length");
  }
  // The id is not proven at this point; it serves to find the certificate whose ValidateToken has
  // the last word. No user detail may be returned before that check.
  auto id = crypto::ValidateTokenExp(pieces[1]);
  if (!id) {
    return id.error();
  }
  auto sub = _authCertGroup.get(*id);
  if (!sub) {
    return err("no matched certificate.");
  }
  if (auto v = (*sub)->Cert->ValidateToken(pieces[0], pieces[1]); !v) {
    return v.error();
  }
  return UserDetailOf(*(*sub)->Cert);
}

Result<schema::UserDetail> OAuth2Mode::callerOf(const net::Request& req) const {
  auto it = req.find(http::field::authorization);
  if (it == req.end()) {
    return err("invalid credentials");
  }
  // Exactly two pieces are needed, as in "Bearer abc.def": a bare token or a third word is
  // refused. The scheme word itself is not compared.
  auto pieces = util::Split(it->value(), ' ');
  if (pieces.size() != 2) {
    return err("invalid credentials");
  }
  return EvalToken(pieces[1]);
}

// The caller must hold a valid token of its own before the one it asks about is looked at. The
// latter is read from the body, so a token in the query is ignored.
asio::awaitable<void> OAuth2Mode::introspect(net::HttpExchange& ex) {
  auto caller = callerOf(ex.req);
  if (!caller) {
    refuse(ex.res, status::bad_request, caller.error().msg);
    co_return;
  }
  auto subject = EvalToken(ReadForm(ex.req).bodyValue("token"));
  if (!subject) {
    refuse(ex.res, status::bad_request, subject.error().msg);
    co_return;
  }
  OAuth2::CheckToken(ex.res, {"valid", subject->UserId, subject->UserId});
}

asio::awaitable<void> OAuth2Mode::users(net::HttpExchange& ex) {
  std::string_view target = ex.req.target();
  // "/users/abc" splits into "", "users" and "abc", hence the three pieces and the id at index 2.
  auto pieces = util::Split(target.substr(0, target.find('?')), '/');
  std::shared_ptr<const OAuthSubscription> sub;
  if (callerOf(ex.req) && pieces.size() == 3) {
    if (auto s = GetSubscriptionById(pieces[2])) {
      sub = *s;
    }
  }
  // A bad token, a path of the wrong shape and an unknown id all end in the same answer, so a
  // caller without a valid token does not learn which ids exist.
  if (!sub) {
    net::ErrResponse(ex.res, status::internal_server_error, "internal error", "internal error.");
    co_return;
  }
  OAuth2::GetUser(ex.res, UserDetailOf(*sub->Cert));
}

asio::awaitable<void> OAuth2Mode::token(net::HttpExchange& ex) {
  Form form = ReadForm(ex.req);
  const std::string grant = form.value("grant_type");
  if (grant == "authorization_code") {
    const std::string code = form.value("code");
    if (code.empty()) {
      refuse(ex.res, status::bad_request, "auth code is missing:" + code);
      co_return;
    }
    // The code is removed here, before the user lookup, so a failure further down spends it all
    // the same and the client has to authorize again.
    auto ops = _authCodeGroup.take(code, CodeUse::SignIn);
    if (!ops) {
      refuse(ex.res, status::bad_request, "auth code is invalid:" + code);
      co_return;
    }
    auto user = GetSubscriptionById(ops->UserID);
    if (!user) {
      refuse(ex.res, status::bad_request, user.error().msg);
      co_return;
    }
    OAuth2::CreateToken(ex.res, tokenReply(ops->Token, (*user)->scopeText(), code, ops->UserID));
    co_return;
  }
  if (grant == "client_credentials") {
    const std::string format = form.bodyValue("token_format");
    // A missing format and "opaque" both pass; another one is refused before the credentials are
    // read.
    if (!format.empty() && format != "opaque") {
      refuse(ex.res, status::bad_request, "unsupported request token format:" + format);
      co_return;
    }
    std::string id, secret;
    // When the header yields a pair, the body fields are not consulted. Neither way reads the
    // query, so a secret placed in the URL is not picked up.
    if (auto basic = net::BasicAuth(ex.req)) {
      id = basic->user;
      secret = basic->password;
    } else {
      id = form.bodyValue("client_id");
      secret = form.bodyValue("client_secret");
    }
    util::DbgLog("request: oauth/token", id, "csc:####");
    auto sub = _authCertGroup.get(id);
    if (!sub) {
      refuse(ex.res, status::bad_request, "credential (" + id + ") is not found.");
      co_return;
    }
    if (!(*sub)->Cert->ValidateClientCreds(id, secret)) {
      refuse(ex.res, status::bad_request, "invalid credentials");
      co_return;
    }
    std::string bearer = (*sub)->Cert->GetBearToken();
    if (bearer.empty()) {
      refuse(ex.res, status::bad_request, "token generation error");
      co_return;
    }
    OAuth2::CreateToken(ex.res, tokenReply(bearer, (*sub)->scopeText(), id, id));
    co_return;
  }
  // Other grants get an empty answer.
}

// Client, user and redirect address are checked first, since each later branch may send the
// browser away. After that an "oidc" user goes to the outside provider, a posted passphrase earns
// a code, a valid Bearer header leads straight back to the client, and whatever remains gets the
// login page.
asio::awaitable<void> OAuth2Mode::authorize(net::HttpExchange& ex) {
  Form form = ReadForm(ex.req);
  auto client = GetSubscriptionById(form.value("client_id"));
  if (!client) {
    refuse(ex.res, status::bad_request, client.error().msg);
    co_return;
  }
  const std::string usrId = form.value("usr_id");
  // Without usr_id the client signs in as itself, and both names stand for one subscription.
  auto user = GetSubscriptionById(usrId.empty() ? form.value("client_id") : usrId);
  if (!user) {
    refuse(ex.res, status::bad_request, user.error().msg);
    co_return;
  }
  const std::string redirect = form.value("redirect_uri");
  // Codes go only where the client said they may: an open redirect would hand them to anyone.
  if (!(*client)->allowsRedirect(redirect)) {
    refuse(ex.res, status::bad_request, "redirect uri is not allowed:" + redirect);
    co_return;
  }
  const std::vector<std::string> scopes = splitBlanks(form.value("scope"));
  const std::string clientId = (*client)->Cert->GetDevID();
  const auto& u = **user;

  // The user's subscription chooses this branch, while the provider's settings come from the
  // client's.
  if (u.Validate == "oidc") {
    const auto& oidc = (*client)->OIDC;
    auto domain = oidc ? schema::ParseUrl(oidc->Domain) : Result<schema::Url>(err("invalid oidc url"));
    if (!domain || domain->Scheme.empty() || domain->Host.empty()) {
      refuse(ex.res, status::bad_request, "invalid oidc url");
      co_return;
    }
    // The client's id fills both ClientID and UserID, because oidcReturn looks up the subscription
    // by UserID to find the provider's settings again.
    std::string code = _authCodeGroup.add(OAuth2Ops{clientId, clientId, (*client)->Cert->GetBearToken(),
                                                    keptURL(redirect), {}, scopes, CodeUse::OidcState});
    // Behind a proxy that ends TLS this connection is plain although the browser used https; an
    // X-Forwarded-For header is read as the sign of such a proxy.
    const bool https = ex.conn.tls() || ex.req.find("X-Forwarded-For") != ex.req.end();
    // The path must remain one that Start routes to oidcReturn, or the browser comes back to
    // nothing.
    const std::string back = std::string(https ? "https" : "http") + "://" + std::string(ex.req[http::field::host]) +
                             "/oidc/github";
    util::DbgLog("oidc redirect url", back);
    std::string scopeNames;
    for (const std::string& n : oidc->GetOIDCScopes()) {
      // Names are joined by single blanks: "openid" and "email" become "openid email".
      scopeNames += (scopeNames.empty() ? "" : " ") + n;
    }
    Values q{{"client_id", {oidc->ClientID}}, {"redirect_uri", {back}}, {"state", {code}},
             {"login", {""}},                 {"scope", {scopeNames}},  {"allow_signup", {""}}};
    net::Redirect(ex.res, baseOf(oidc->Domain) + oidc->AuthPath + "?" + Encode(q), status::moved_permanently);
    co_return;
  }

  // The passphrase is taken from a POST body only, never from a URL that proxies and histories keep.
  const std::string pwd = form.bodyValue("usr_pwd");
  if (!pwd.empty()) {
    if (!u.Cert->ValidateClientCreds(u.Cert->GetDevID(), pwd)) {
      // Leads back to this handler with err_code in the address. A GET that follows carries no
      // form body, so the passphrase branch is skipped then.
      net::Redirect(ex.res, withErrCode(ex.req.target(), "csc_invalid"), status::moved_permanently);
      co_return;
    }
    std::string bearer = u.Cert->GetBearToken();
    // The token is tested before a code is issued, so no code can be redeemed for an empty token.
    if (bearer.empty()) {
      refuse(ex.res, status::bad_request, "token generation error");
      co_return;
    }
    std::string code = _authCodeGroup.add(
        OAuth2Ops{clientId, u.Cert->GetDevID(), bearer, keptURL(redirect), {}, scopes, CodeUse::SignIn});
    // Uses the address that passed allowsRedirect, not the copy from keptURL, which may be empty.
    OAuth2::CreateAuthCode(ex.res, code, redirect);
    co_return;
  }
  if (auto it = ex.req.find(http::field::authorization); it != ex.req.end()) {
    std::string_view v = it->value();
    if (v.starts_with("Bearer ")) {
      // "Bearer " is seven characters with its blank. A token that fails is no error here: the
      // request falls through to the login page.
      if (auto who = EvalToken(v.substr(7)); who && !clientId.empty()) {
        OAuth2::Authorization(ex.res, clientId, who->UserId, redirect, u.Scope);
        co_return;
      }
    }
  }
  net::ServeFile(ex.res, kAssets, "login.html");
  // Set after ServeFile, so it replaces a caching header that call may have put there.
  ex.res.set(http::field::cache_control, "no-store");
}

// The way back from the outside provider: the state redeems the entry authorize stored, the
// provider's code goes into the token call, and if that succeeds the waiting client gets a sign-in
// code of its own.
asio::awaitable<void> OAuth2Mode::oidcReturn(net::HttpExchange& ex) {
  Form form = ReadForm(ex.req);
  const std::string code = form.value("code"), state = form.value("state");
  if (code.empty()) {
    refuse(ex.res, status::unauthorized, "auth code is missing:");
    co_return;
  }
  if (state.empty()) {
    refuse(ex.res, status::unauthorized, "state is missing:");
    co_return;
  }
  // The state is spent before the outside call, so a second request with the same state is refused
  // while the first still waits. A failure later on means starting over at authorize.
  auto ops = _authCodeGroup.take(state, CodeUse::OidcState);
  if (!ops) {
    refuse(ex.res, status::unauthorized, "auth code is invalid:" + state);
    co_return;
  }
  auto user = GetSubscriptionById(ops->UserID);
  if (!user) {
    refuse(ex.res, status::bad_request, user.error().msg);
    co_return;
  }
  // This shared pointer keeps the provider's settings alive across the co_await below.
  std::shared_ptr<OAuthOIDCDetail> oidc = (*user)->OIDC;
  if ((*user)->Validate != "oidc" || !oidc) {
    refuse(ex.res, status::bad_request, "invalid oidc configuration for subscription:" + ops->UserID);
    co_return;
  }
  if (const std::string scope = form.value("scope"); !scope.empty()) {
    oidc->UpdateScopes(splitBlanks(scope));
  }
  // Named, not a temporary of the co_await expression (g++ 12 may destroy those twice).
  auto call = service::FetchOIDCTokenByCode(rt_, oidc->ClientID, oidc->ClientSecret, code,
                                         baseOf(oidc->Domain) + oidc->TokenPath);
  auto answer = co_await std::move(call);
  if (!answer) {
    util::DbgLog("oidc status is invalid with the code:" + code);
    refuse(ex.res, status::bad_request, "oidc token call return blank.");
    co_return;
  }
  // A fresh code, because the state has already been seen by the browser and the outside provider.
  // The token made in authorize is carried over unchanged; add fills in the blank time stamp, so
  // the 20 minutes start again.
  std::string next = _authCodeGroup.add(
      OAuth2Ops{ops->ClientID, ops->UserID, ops->Token, ops->OriginalURL, {}, ops->Scope, CodeUse::SignIn});
  OAuth2::CreateAuthCode(ex.res, next, ops->OriginalURL);
}

asio::awaitable<void> OAuth2Mode::assets(net::HttpExchange& ex) {
  std::string_view target = ex.req.target();
  std::string_view path = target.substr(0, target.find('?'));
  // "/assets/css/a.css" becomes "css/a.css". The path must be at least as long as the prefix,
  // which the route in Start is there to ensure: with a shorter one substr throws.
  net::ServeFile(ex.res, kAssets, path.substr(std::string_view("/assets/").size()));
  co_return;
}

asio::awaitable<Result<>> OAuth2Mode::Start() {
  auto self = shared_from_this();
  // The handlers capture a plain this. Holding self instead would make router_, a member, own its
  // own provider, which would then never be freed.
  auto route = [this](auto method) {
    return [this, method](net::HttpExchange& ex) { return (this->*method)(ex); };
  };
  router_.handle("/introspect", route(&OAuth2Mode::introspect));
  router_.handle("/assets/", route(&OAuth2Mode::assets));
  router_.handle("/users/", route(&OAuth2Mode::users));
  router_.handle("/oauth/token", route(&OAuth2Mode::token));
  router_.handle("/oidc/github", route(&OAuth2Mode::oidcReturn));
  // Both return paths share one handler; authorize itself hands out the first.
  router_.handle("/oidc/cfuaa", route(&OAuth2Mode::oidcReturn));
  router_.handle("/oauth/authorize", route(&OAuth2Mode::authorize));

  // Stays null without TLS and is passed on to ServeInGroup either way.
  std::shared_ptr<asio::ssl::context> ctx;
  if (tls_) {
    // Cert may be null when the group has no owner, so it is tested before LoadSavedKeypair is
    // called on it.
    if (!Cert || !Cert->LoadSavedKeypair()) {
      co_return err("tls keypair is invalid.");
    }
    auto c = Cert->GetTLSConfigFromBase64Keys();
    if (!c) {
      co_return err("loading tls keypair exception. err:" + c.error().msg);
    }
    ctx = *c;
  }
  // The task holds the provider: handlers run as long as the listener does. Stop ends it.
  auto bound = net::ServeInGroup(*tasks_, rt_.io().get_executor(), port_, self, router_, ctx,
                                 "failed launch in oauth mode. err:");
  if (!bound) {
    co_return bound.error();
  }
  // Taken from what ServeInGroup reports rather than from the text in port_, and the log line
  // below names this number.
  bound_ = *bound;
  util::InfoLog(tls_ ? "The OAuth2 mode is launched with TLS/SSL port#" : "The OAuth2 mode is available via port#",
                std::to_string(bound_));
  co_return ok();
}

// Builds the provider without listening; the caller still has to await Start. A configuration
// without an auth group is passed as null, which NewOAuth2Mode answers with an error.
Result<std::shared_ptr<OAuth2Mode>> InitOAuth2(const settings::ConfigSet& cs, util::Runtime& rt) {
  const settings::ConfMap& agt = cs.agent();
  return OAuth2Mode::NewOAuth2Mode(cs.hasAuthGrp ? &cs.AuthGrpConf : nullptr, util::VERSION, rt,
                                   settings::confText(agt, "_ap"), settings::confBool(agt, "_tl"));
}

}  // namespace bn::oauth2
