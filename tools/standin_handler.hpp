/*
 * Loads a YAML configuration into plain settings and answers HTTP requests from them in memory,
 * with no socket code of its own. A request enters at handle, which lets route pick an answer and
 * then fits it to the connection and logs it. Fixed answers come first, then the endpoint
 * handlers, which mostly check the Authorization header against the configured tokens before doing
 * anything else. The settings and the service key stay unchanged after construction, while
 * gateways, sign-in codes and recordings change under one mutex. Some calls build on earlier ones:
 * a gateway is listed only after an accepted usage report, and an OIDC code must come from the
 * authorize endpoint before it can be exchanged.
 */
#pragma once
// The stand-in service's settings file and its answers to requests, apart from the network serving
// so that the request handling (the records agents send) can be driven without sockets.
#include <yaml-cpp/yaml.h>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url.hpp>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/cert.hpp"
#include "crypto/cipher.hpp"
#include "schema/service.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace bn::standin {

namespace http = boost::beast::http;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using bn::Result;

// Selects the zone in a gateway listing, and is the fallback zone for a usage report whose body
// names none.
inline constexpr const char* kZoneHeader = "Quarro-Zone-Id";

// The token text itself is the key in Settings::tokens; the status here is what validation and
// introspection send back.
struct TokenEntry {
  bn::schema::TokenStatus status;
};

struct OAuthClient {
  std::string secret;
  std::string token;
  std::int64_t expiresIn = 1200;
};

// A client of the outside OpenID Connect provider: its sign-in is approved at once.
struct OidcClient {
  std::string secret;
  std::string token;  // the access token a code is exchanged for
  std::string scope;  // reported back with the code and the token
};

// A fixed answer for one method and path, ahead of the normal handling (failure paths and files to
// download in tests).
struct Canned {
  // Method and path must match exactly, case included. The path is compared in decoded form and
  // without the query.
  std::string method, path, body;
  unsigned status = 200;
};

struct Settings {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  // When unset, the server speaks plain HTTP.
  std::optional<std::pair<std::string, std::string>> tls;  // certificate chain file, key file
  std::string serviceCertPem;
  std::string serviceKeyPem;
  // How long a gateway may go without a report before it drops out of the listing.
  double silence = 180;  // seconds
  bool record = false;
  std::map<std::string, TokenEntry> tokens;
  std::map<std::string, std::vector<std::string>> agents;   // agent id -> groups
  // Keys have the form "gtwId:refId", the same as the instance keys built from usage reports. An
  // empty URL in an entry overrides nothing.
  std::map<std::string, bn::schema::GatewayInfo> gateways;  // key -> overrides of what reports say
  std::map<std::string, OAuthClient> oauthClients;          // client id -> client
  std::map<std::string, OidcClient> oidcClients;            // client id -> client
  std::vector<Canned> canned;
};

// Reads in binary mode so that downloads and PEM files keep their exact bytes; a file that cannot
// be opened throws, which stops start-up.
inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path);
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// File names in the configuration are relative to the configuration file.
inline std::string beside(const std::string& configPath, const std::string& name) {
  if (name.empty() || name[0] == '/') {
    return name;
  }
  // The slash is kept by the + 1: with "conf/standin.yml", "cert.pem" becomes "conf/cert.pem". A
  // configuration path without a slash leaves the name as it is, relative to the working
  // directory.
  size_t slash = configPath.rfind('/');
  return slash == std::string::npos ? name : configPath.substr(0, slash + 1) + name;
}

// Builds the settings in one pass and throws on unreadable files or values of the wrong type.
// Missing lists count as empty. serviceCert is required, since a missing name reaches readAll as
// an empty path and throws.
inline Settings loadSettings(const std::string& path) {
  YAML::Node root = YAML::LoadFile(path);
  Settings s;
  auto text = [](const YAML::Node& n, const char* key, std::string def = "") {
    return n[key] ? n[key].as<std::string>() : def;
  };
  if (std::string listen = text(root, "listen"); !listen.empty()) {
    // Splitting at the last colon leaves earlier colons in the host: "::1:8080" gives host "::1"
    // and port 8080. Port 0 lets the system choose a free port.
    size_t colon = listen.rfind(':');
    if (colon == std::string::npos) {
      throw std::runtime_error("listen must be host:port");
    }
    s.host = listen.substr(0, colon);
    s.port = static_cast<unsigned short>(std::stoi(listen.substr(colon + 1)));
  }
  if (root["tls"]) {
    s.tls.emplace(beside(path, text(root["tls"], "cert")), beside(path, text(root["tls"], "key")));
  }
  s.serviceCertPem = readAll(beside(path, text(root, "serviceCert")));
  // The key is optional, but without it openNonce fails, so usage reports and gateway listings are
  // refused.
  if (std::string key = text(root, "serviceKey"); !key.empty()) {
    s.serviceKeyPem = readAll(beside(path, key));
  }
  if (root["silence"]) {
    s.silence = root["silence"].as<double>();
  }
  s.record = root["record"] && root["record"].as<bool>();
  for (const auto& t : root["tokens"]) {
    TokenEntry e;
    e.status.Status = text(t, "status", "192001");
    e.status.Code = text(t, "code");
    e.status.DevId = text(t, "devId");
    // A token listed twice keeps its last entry.
    s.tokens[text(t, "token")] = e;
  }
  for (const auto& a : root["agents"]) {
    std::vector<std::string> groups;
    for (const auto& g : a["groups"]) {
      groups.push_back(g.as<std::string>());
    }
    s.agents[text(a, "id")] = groups;
  }
  for (const auto& g : root["gateways"]) {
    bn::schema::GatewayInfo info;
    info.CFRoutingURL = text(g, "CFRoutingURL");
    info.CFURL = text(g, "CFURL");
    s.gateways[text(g, "key")] = info;
  }
  if (root["oauth"]) {
    for (const auto& c : root["oauth"]["clients"]) {
      OAuthClient oc;
      oc.secret = text(c, "secret");
      oc.token = text(c, "token");
      if (c["expiresIn"]) {
        oc.expiresIn = c["expiresIn"].as<std::int64_t>();
      }
      s.oauthClients[text(c, "id")] = oc;
    }
  }
  if (root["oidc"]) {
    for (const auto& c : root["oidc"]["clients"]) {
      s.oidcClients[text(c, "id")] = OidcClient{text(c, "secret"), text(c, "token"), text(c, "scope")};
    }
  }
  for (const auto& a : root["answers"]) {
    // A file takes precedence over an inline body. It is read once here, so later changes to it
    // have no effect on the answers.
    std::string body = a["file"] ? readAll(beside(path, text(a, "file"))) : text(a, "body");
    s.canned.push_back(
        Canned{text(a, "method", "GET"), text(a, "path"), body, a["status"] ? a["status"].as<unsigned>() : 200u});
  }
  return s;
}

// The last report is timed with the steady clock, so changes to the system time cannot make a
// gateway look silent or alive.
struct Instance {
  bn::schema::GatewayInfo info;
  Clock::time_point lastReport;
};

class Service {
 public:
  explicit Service(Settings s) : s_(std::move(s)) {
    if (!s_.serviceKeyPem.empty()) {
      // The loader is given the PEM text in base64. A configured key that does not load makes
      // construction fail, rather than leaving a service that refuses each nonce later.
      if (auto r = key_.LoadUnencryptedPrivateKey(bn::util::Base64Encode(s_.serviceKeyPem)); !r) {
        throw std::runtime_error("serviceKey: " + r.error().msg);
      }
    }
  }

  // The version is set before keep_alive because Beast uses it to decide which Connection header
  // is needed, and prepare_payload comes last because it derives the length from the finished
  // body. The caller reads keep_alive from the response to decide whether to go on reading.
  Response handle(const Request& req) {
    Response res = route(req);
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    // Taken only after route has returned: the handlers lock the same non-recursive mutex, so
    // locking earlier would deadlock.
    std::lock_guard lk(mu_);
    // Requests under /standin/ are left out so that reading the recordings does not add to them.
    if (s_.record && !req.target().starts_with("/standin/")) {
      Json headers = Json::object();
      for (const auto& f : req.base()) {
        // A header name sent more than once keeps its last value; names keep the spelling the
        // client used.
        headers[std::string(f.name_string())] = std::string(f.value());
      }
      requests_.push_back(Json{{"method", std::string(req.method_string())},
                               {"target", std::string(req.target())},
                               {"headers", headers},
                               {"body", req.body()},
                               {"status", res.result_int()}});
    }
    std::cout << req.method_string() << " " << req.target() << " " << res.result_int() << std::endl;
    return res;
  }

 private:
  // The 11 means HTTP/1.1 and is a placeholder until handle copies the request's version.
  static Response answer(http::status st, std::string body, const char* type = "application/json") {
    Response res{st, 11};
    res.set(http::field::content_type, type);
    res.body() = std::move(body);
    return res;
  }
  static Response refuse(http::status st, const std::string& why) { return answer(st, Json{{"error", why}}.dump()); }
  // What was recorded holds the requests' own bytes, which need not be UTF-8.
  static std::string listing(const Json& recorded) {
    // The default error handler would throw on invalid UTF-8; this one writes the replacement
    // character instead.
    return recorded.dump(-1, ' ', false, Json::error_handler_t::replace);
  }

  // The token of "<scheme> <token>" when the scheme fits and the token is known.
  const TokenEntry* authorised(const Request& req, std::string_view scheme) const {
    // A missing header reads as empty and fails the length check below.
    std::string_view auth = req[http::field::authorization];
    // The length check comes first so that the later indexing stays in range, and it demands at
    // least one token character: for "Basic", the 6 characters of "Basic " fail and the 7 of
    // "Basic x" pass. The scheme is compared with case.
    if (auth.size() <= scheme.size() + 1 || auth.substr(0, scheme.size()) != scheme || auth[scheme.size()] != ' ') {
      return nullptr;
    }
    // The token is looked up exactly as sent, with no base64 decoding even for Basic. The returned
    // pointer stays valid because the token map does not change after construction.
    auto it = s_.tokens.find(std::string(auth.substr(scheme.size() + 1)));
    return it == s_.tokens.end() ? nullptr : &it->second;
  }

  // Matches on the decoded path, with the query kept apart for the handlers that need it. The
  // first matching fixed answer wins, in configuration order, and skips the token checks, so it
  // can replace any endpoint below.
  Response route(const Request& req) {
    auto target = boost::urls::parse_origin_form(req.target());
    if (!target) {
      return refuse(http::status::bad_request, "bad request target");
    }
    std::string path = target->path();
    for (const auto& c : s_.canned) {
      if (c.method == req.method_string() && c.path == path) {
        return answer(static_cast<http::status>(c.status), c.body, "application/octet-stream");
      }
    }
    bool get = req.method() == http::verb::get, post = req.method() == http::verb::post;
    if (post && path == "/reports/usage") {
      return usageReport(req);
    }
    // Both paths return the same certificate and differ only in the scheme they expect.
    if (get && (path == "/certs/service" || path == "/api/pubkey")) {
      if (!authorised(req, path == "/certs/service" ? "Basic" : "Bearer")) {
        return refuse(http::status::unauthorized, "invalid token");
      }
      return answer(http::status::ok, s_.serviceCertPem, "application/x-pem-file");
    }
    if (post && path == "/api/token/validate") {
      const TokenEntry* t = authorised(req, "Bearer");
      if (!t) {
        return refuse(http::status::unauthorized, "invalid token");
      }
      return answer(http::status::ok, bn::schema::ToJson(t->status));
    }
    if (get && path == "/admin/accounts/validate") {
      return groups(req, target->params());
    }
    if (post && path == "/api/gateways") {
      return gatewayList(req);
    }
    if (post && path == "/oauth/token") {
      return oauthToken(req);
    }
    if (post && path == "/introspect") {
      return introspect(req);
    }
    if (get && path == "/oidc/authorize") {
      return oidcAuthorize(target->params());
    }
    if (post && path == "/oidc/token") {
      return oidcToken(req);
    }
    if (get && path == "/standin/reports") {
      // The text is built under the lock, which is released on return, before handle locks the
      // mutex again.
      std::lock_guard lk(mu_);
      return answer(http::status::ok, listing(reports_));
    }
    if (get && path == "/standin/requests") {
      std::lock_guard lk(mu_);
      return answer(http::status::ok, listing(requests_));
    }
    return refuse(http::status::not_found, "no such endpoint");
  }

  // Refused reports are recorded too, with the reason, so a test can see why one failed. The
  // checks run in the order token, shape, nonce, and no instance is touched until all three pass.
  Response usageReport(const Request& req) {
    std::string zone(req[kZoneHeader]);
    // Parsing without exceptions gives a discarded value on bad input; the raw text is then
    // recorded in its place.
    Json body = Json::parse(req.body(), nullptr, false);
    Json entry{{"zone", zone}, {"body", body.is_discarded() ? Json(req.body()) : body}, {"accepted", false}};
    // Locks the mutex itself, so it must not be called once the lock further down is held.
    auto record = [&](Response res, const std::string& why) {
      entry["reason"] = why;
      std::lock_guard lk(mu_);
      reports_.push_back(entry);
      return res;
    };
    if (!authorised(req, "Basic")) {
      return record(refuse(http::status::unauthorized, "invalid token"), "invalid token");
    }
    // The object test must come first, because value() throws on other JSON types. A missing
    // "data" becomes null and fails the string test.
    if (!body.is_object() || !body.value("data", Json()).is_string()) {
      return record(refuse(http::status::bad_request, "malformed report"), "malformed report");
    }
    // Only whether the nonce opens matters here; its text is not used. The caller gets a general
    // message, while the detailed reason goes into the recording.
    auto nonce = openNonce(body["data"].get<std::string>());
    if (!nonce) {
      return record(refuse(http::status::bad_request, "invalid nonce"), "invalid nonce: " + nonce.error().msg);
    }
    std::string gtwId = body.value("gtwId", ""), refId = body.value("refId", "");
    std::string key = gtwId + ":" + refId;
    std::lock_guard lk(mu_);
    // Creates the instance on its first report. The empty GatewayID marks it as new, so
    // TimeCreated must be set before the ID is filled in; later reports then keep the first time.
    Instance& inst = instances_[key];
    if (inst.info.GatewayID.empty()) {
      inst.info.TimeCreated =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    inst.info.GatewayID = gtwId;
    inst.info.ReferenceID = refId;
    inst.info.Zone = body.value("zone", zone);
    // Both URLs restart from the reported value each time, so the overrides have to be applied
    // again on each report. Each URL is overridden on its own.
    inst.info.CFRoutingURL = inst.info.CFURL = body.value("cfRoutingURL", "");
    if (auto o = s_.gateways.find(key); o != s_.gateways.end()) {
      if (!o->second.CFRoutingURL.empty()) {
        inst.info.CFRoutingURL = o->second.CFRoutingURL;
      }
      if (!o->second.CFURL.empty()) {
        inst.info.CFURL = o->second.CFURL;
      }
    }
    inst.lastReport = Clock::now();
    entry["accepted"] = true;
    entry["key"] = key;
    reports_.push_back(entry);
    return answer(http::status::ok, Json{{"status", "reported"}, {"key", key}}.dump());
  }

  // Returns the groups two agents share, in the first agent's order: [ops, dev] and [dev, qa] give
  // [dev]. Known agents with nothing in common still get a 200 with an empty array; a missing
  // parameter is looked up as an empty id.
  Response groups(const Request& req, boost::urls::params_view params) {
    if (!authorised(req, "Basic")) {
      return refuse(http::status::unauthorized, "invalid token");
    }
    auto param = [&](const char* name) {
      auto it = params.find(name);
      return it == params.end() ? std::string() : std::string((*it).value);
    };
    std::string a = param("agtId1"), b = param("agtId2");
    auto ga = s_.agents.find(a), gb = s_.agents.find(b);
    if (ga == s_.agents.end() || gb == s_.agents.end()) {
      return refuse(http::status::not_found, "unknown agent");
    }
    Json shared = Json::array();
    for (const auto& g : ga->second) {
      if (std::find(gb->second.begin(), gb->second.end(), g) != gb->second.end()) {
        shared.push_back(g);
      }
    }
    return answer(http::status::ok, Json{{"Name", a}, {"groupIds", shared}}.dump());
  }

  Response gatewayList(const Request& req) {
    if (!authorised(req, "Bearer")) {
      return refuse(http::status::unauthorized, "invalid token");
    }
    bn::schema::GatewayReport in;
    if (!bn::schema::ParseJson(req.body(), in) || in.EncryptedData.empty()) {
      return refuse(http::status::bad_request, "malformed gateway report");
    }
    // openNonce takes base64, hence the encoding. As with usage reports, only success counts.
    if (auto nonce = openNonce(bn::util::Base64Encode(in.EncryptedData)); !nonce) {
      return refuse(http::status::bad_request, "invalid nonce");
    }
    std::string zone(req[kZoneHeader]);
    bn::schema::GatewayReport out;
    // Created up front, so a zone without live gateways yields an empty list rather than an unset
    // one.
    out.GatewayList.emplace();
    // Goes through a double so that fractions of a second in the setting survive.
    auto window = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s_.silence));
    std::lock_guard lk(mu_);
    for (const auto& [key, inst] : instances_) {
      // A gateway exactly at the limit still counts. Silent ones are skipped, not erased, so a new
      // report brings them back with their original TimeCreated.
      if (inst.info.Zone == zone && Clock::now() - inst.lastReport <= window) {
        // Works on a copy, so Active is set in the answer and not in the stored instance.
        bn::schema::GatewayInfo info = inst.info;
        info.Active = true;
        (*out.GatewayList)[key] = info;
      }
    }
    return answer(http::status::ok, bn::schema::ToJson(out));
  }

  // Decodes a form body into a map. A repeated field keeps its last value, and the handlers read
  // absent fields through operator[] as empty strings.
  static std::map<std::string, std::string> form(const std::string& body) {
    std::map<std::string, std::string> out;
    try {
      for (auto p : boost::urls::params_view(body)) {
        out[p.key] = p.value;
      }
    } catch (const std::exception&) {
      return {};  // not a form: no field is given
    }
    return out;
  }

  Response oauthToken(const Request& req) {
    auto f = form(req.body());
    auto c = s_.oauthClients.find(f["client_id"]);
    // Client credentials, or an authorisation code (any non-empty code stands for a login).
    bool grant = f["grant_type"] == "client_credentials" || (f["grant_type"].empty() && !f["code"].empty());
    // A code counts only when grant_type is absent or empty. An unknown client, a wrong secret and
    // an unsupported grant all get the same answer.
    if (!grant || c == s_.oauthClients.end() || c->second.secret != f["client_secret"]) {
      return refuse(http::status::unauthorized, "invalid client");
    }
    bn::schema::Token tk;
    // The configured token is handed out each time and not registered anywhere. This service
    // accepts it on other endpoints only if it is also listed under tokens.
    tk.AccessToken = c->second.token;
    tk.TokenType = "bearer";
    tk.ExpiresIn = c->second.expiresIn;
    tk.Scope = "agent";
    return answer(http::status::ok, bn::schema::ToJson(tk));
  }

  Response introspect(const Request& req) {
    if (!authorised(req, "Bearer")) {
      return refuse(http::status::unauthorized, "invalid token");
    }
    // The caller's own bearer token was checked above; this is the token being asked about, looked
    // up in the same map.
    auto it = s_.tokens.find(form(req.body())["token"]);
    if (it == s_.tokens.end()) {
      return refuse(http::status::unauthorized, "inactive token");
    }
    return answer(http::status::ok, bn::schema::ToJson(it->second.status));
  }

  // Approves the sign-in at once: back to redirect_uri with a new single-use code and the state.
  Response oidcAuthorize(boost::urls::params_view params) {
    auto param = [&](const char* name) {
      auto it = params.find(name);
      return it == params.end() ? std::string() : std::string((*it).value);
    };
    auto c = s_.oidcClients.find(param("client_id"));
    const std::string redirect = param("redirect_uri");
    // The parsed result is a view into redirect, which must therefore outlive it. A URI without a
    // scheme does not parse and is refused.
    auto back = boost::urls::parse_uri(redirect);
    if (c == s_.oidcClients.end() || !back) {
      return refuse(http::status::bad_request, "unknown client or redirect_uri");
    }
    std::string code = bn::crypto::SecureRandRunes(20);
    {
      std::lock_guard lk(mu_);
      // Ties the code to the client that asked for it, which the exchange checks.
      oidcCodes_[code] = c->first;
    }
    // An owning copy that can be edited. Setting a parameter replaces one of the same name and
    // keeps the rest, so a query of x=1 gains code, state and scope after it.
    boost::urls::url to(*back);
    to.params().set("code", code);
    to.params().set("state", param("state"));
    to.params().set("scope", c->second.scope);
    Response res = answer(http::status::found, "");
    res.set(http::field::location, std::string(to.buffer()));
    return res;
  }

  Response oidcToken(const Request& req) {
    auto f = form(req.body());
    auto c = s_.oidcClients.find(f["client_id"]);
    if (c == s_.oidcClients.end() || c->second.secret != f["client_secret"]) {
      return refuse(http::status::unauthorized, "invalid client");
    }
    // Held from the lookup through the erase, so of two simultaneous exchanges of one code only
    // one succeeds.
    std::lock_guard lk(mu_);
    auto code = oidcCodes_.find(f["code"]);
    if (code == oidcCodes_.end() || code->second != c->first) {
      return refuse(http::status::bad_request, "bad_verification_code");
    }
    // Reached only after the client and the code have matched, so a failed attempt does not use
    // the code up.
    oidcCodes_.erase(code);
    return answer(http::status::ok,
                  Json{{"access_token", c->second.token}, {"token_type", "bearer"}, {"scope", c->second.scope}}.dump());
  }

  // The nonce an agent sealed for the service (base64): opened with the service key, it must hold a
  // stamped text.
  Result<std::string> openNonce(const std::string& b64) const {
    if (!key_.hasPrivateKey()) {
      return bn::err("no service key");
    }
    return key_.DecryptToken(b64);
  }

  Settings s_;
  bn::crypto::Cert key_;
  // Guards the members declared below it; the two above are only read after construction.
  std::mutex mu_;
  std::map<std::string, Instance> instances_;
  std::map<std::string, std::string> oidcCodes_;  // code -> client id, until exchanged
  // Started as arrays so that an empty listing is [] and not null. Reports are kept whether or not
  // record is set; requests are kept only when it is.
  Json reports_ = Json::array();
  Json requests_ = Json::array();
};

}  // namespace bn::standin
