#pragma once
// The subscriptions of the OAuth2 mode: agent certificates listed in the authGroup section. A
// subscription's client id is its certificate's device id and its secret the key's passphrase.
#include <yaml-cpp/yaml.h>

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "crypto/cert.hpp"
#include "schema/user.hpp"

namespace bn::oauth2 {

// An outside OpenID Connect provider a subscription signs in with.
class OAuthOIDCDetail {
 public:
  std::string Domain;  // base URL
  std::string AuthPath;
  std::string TokenPath;
  std::string ClientID;
  std::string ClientSecret;

  explicit OAuthOIDCDetail(std::map<std::string, std::string> scopeIndex = {}) : ScopeIndex(std::move(scopeIndex)) {}
  // Adds the names the index lacks, each with the value "unknown.auth".
  void UpdateScopes(const std::vector<std::string>& names);
  // The outside scope names, in order.
  std::vector<std::string> GetOIDCScopes() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> ScopeIndex;  // outside scope name -> local scope
};

struct OAuthSubscription {
  std::shared_ptr<crypto::Cert> Cert;
  std::shared_ptr<OAuthOIDCDetail> OIDC;  // "oidc" subscriptions only
  std::vector<std::string> Scope;         // without duplicates
  std::string Validate;                   // "oaep" or "oidc"
  // redirect_uri values this subscription may be sent back to; empty: any.
  std::vector<std::string> RedirectURIs;

  bool allowsRedirect(const std::string& uri) const;
  std::string scopeText() const;  // the scopes joined with single blanks
};

struct LoadedGroup {
  std::map<std::string, std::shared_ptr<const OAuthSubscription>> subscriptions;  // by device id
  std::shared_ptr<crypto::Cert> owner;                                           // null when none is marked
};

// Reads the authGroup entries; entries that cannot be used are logged and skipped, a later entry
// replaces an earlier one of the same device id. An entry that is not a mapping, or whose isOwner
// is missing or not a boolean, is a failure raised to the caller.
LoadedGroup LoadAuthGroup(const std::vector<YAML::Node>& entries, const std::string& version);

// The details of a subscription's certificate.
schema::UserDetail UserDetailOf(const crypto::Cert& cert);

}  // namespace bn::oauth2
