/*
 * Turns the authGroup YAML entries into subscriptions keyed by certificate device id, and offers
 * the scope and redirect checks made on them. LoadAuthGroup drives the file: it tests an entry's
 * shape, expands environment references in its texts, loads the certificate, then the private key,
 * and files the result. Scope names of an outside provider sit behind a shared mutex, so they can
 * be extended while others read them.
 */
#include "oauth2/subscription.hpp"

#include <algorithm>
#include <mutex>

#include "settings/confset.hpp"
#include "util/helpers.hpp"
#include "util/log.hpp"

namespace bn::oauth2 {
namespace {

std::string expanded(const YAML::Node& n) { return settings::ExpandEnv(settings::yamlText(n)); }

// Trimming comes after expansion, so blanks that arrive through an environment value go too. The
// first occurrence keeps its place: "a", " b", "a" gives a, b.
std::vector<std::string> textList(const YAML::Node& n) {
  std::vector<std::string> out;
  for (const auto& e : n) {
    std::string v = util::TrimSpace(expanded(e));
    if (std::find(out.begin(), out.end(), v) == out.end()) {
      out.push_back(std::move(v));
    }
  }
  return out;
}

std::shared_ptr<OAuthOIDCDetail> oidcOf(const YAML::Node& m) {
  std::map<std::string, std::string> index;
  if (m["scopeIndex"] && m["scopeIndex"].IsMap()) {
    for (const auto& kv : m["scopeIndex"]) {
      index[expanded(kv.first)] = expanded(kv.second);
    }
  }
  auto d = std::make_shared<OAuthOIDCDetail>(std::move(index));
  auto field = [&](const char* key) { return m[key] ? expanded(m[key]) : std::string(); };
  d->Domain = field("domain");
  d->AuthPath = field("authPath");
  d->TokenPath = field("tokenPath");
  d->ClientID = field("clientId");
  d->ClientSecret = field("clientSecret");
  return d;
}

}  // namespace

// try_emplace leaves a name that is already mapped alone, so the local scopes from the
// configuration survive repeated calls.
void OAuthOIDCDetail::UpdateScopes(const std::vector<std::string>& names) {
  std::unique_lock lk(mu_);
  for (const std::string& n : names) {
    ScopeIndex.try_emplace(n, "unknown.auth");
  }
}

std::vector<std::string> OAuthOIDCDetail::GetOIDCScopes() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  for (const auto& [name, local] : ScopeIndex) {
    out.push_back(name);
  }
  return out;
}

// The comparison is exact, character by character: a trailing slash or another query makes a
// different URI.
bool OAuthSubscription::allowsRedirect(const std::string& uri) const {
  return RedirectURIs.empty() || std::find(RedirectURIs.begin(), RedirectURIs.end(), uri) != RedirectURIs.end();
}

std::string OAuthSubscription::scopeText() const {
  std::string out;
  for (const std::string& s : Scope) {
    out += (out.empty() ? "" : " ") + s;
  }
  return out;
}

LoadedGroup LoadAuthGroup(const std::vector<YAML::Node>& entries, const std::string& version) {
  LoadedGroup g;
  for (const YAML::Node& e : entries) {
    if (!e.IsMap()) {
      throw Failure("interface conversion: auth group entry is " + settings::yamlKindName(settings::yamlKind(e)) +
                    ", not mapping");
    }
    if (!e["scope"] || !e["scope"].IsSequence()) {
      util::InfoLog("missing scope setting");
      continue;
    }
    if (!e["validate"] || e["validate"].IsNull()) {
      util::InfoLog("missing validate method");
      continue;
    }
    auto sub = std::make_shared<OAuthSubscription>();
    sub->Validate = expanded(e["validate"]);
    if (sub->Validate == "oidc" && (!e["oidc"] || !e["oidc"].IsMap())) {
      util::InfoLog("oidc config missing");
      continue;
    }
    sub->Cert = std::make_shared<crypto::Cert>(version);
    sub->Scope = textList(e["scope"]);
    if (sub->Validate == "oidc") {
      sub->OIDC = oidcOf(e["oidc"]);
    }
    if (e["redirectUris"] && e["redirectUris"].IsSequence()) {
      sub->RedirectURIs = textList(e["redirectUris"]);
    }
    // The device id and the email used below come from the certificate, so an entry whose
    // certificate does not load is dropped before it can become owner or take a place in the map.
    auto leaf = sub->Cert->LoadPublicCrt(e["publicCrt"] ? expanded(e["publicCrt"]) : std::string());
    if (!leaf) {
      util::InfoLog("invalid x509 certitificate. err:", leaf.error().msg, ",continue importing the remaining list..");
      continue;
    }
    sub->Cert->SetRawPrivateKey(e["privateKey"] ? expanded(e["privateKey"]) : std::string());
    // Reached only by entries that passed the checks above; with several owners marked, the last
    // one stays.
    if (settings::yamlBool(e["isOwner"])) {
      g.owner = sub->Cert;
    }
    const std::string id = sub->Cert->GetDevID();
    util::InfoLog("keypair#", id, "(" + sub->Cert->GetCertDetail().EmailAddress + ") imported.");
    // The id was taken beforehand because sub is moved from here. Assigning through the index is
    // what lets a later entry replace an earlier one.
    g.subscriptions[id] = std::move(sub);
  }
  return g;
}

schema::UserDetail UserDetailOf(const crypto::Cert& cert) {
  crypto::CertDetail d = cert.GetCertDetail();
  schema::UserDetail u;
  u.FullName = d.CommonName;
  u.Country = d.Country;
  u.DNS = d.DNSName;
  u.Email = d.EmailAddress;
  u.Locality = d.Locality;
  u.Organization = d.Organization;
  u.OrganizationalUnit = d.OrganizationalUnit;
  u.PostalCode = d.PostalCode;
  u.Province = d.Province;
  u.StreetAddress = d.StreetAddress;
  u.UserId = cert.GetDevID();
  u.Role = d.Extensions.Role;
  u.Env = d.Extensions.Env;
  u.Scope = d.Extensions.Scope;
  return u;
}

}  // namespace bn::oauth2
