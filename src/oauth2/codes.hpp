#pragma once
// Pending authorizations, each under its authorization code: valid for 20 minutes, used once.
#include <chrono>
#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/clock.hpp"

namespace bn::oauth2 {

inline constexpr int AUTH_CODE_LENGTH = 8;
inline constexpr std::chrono::minutes AUTH_CODE_LIFETIME{20};

// Who may redeem a code: the token endpoint redeems sign-in codes; the return from an outside OpenID
// Connect provider redeems the state it handed out. Neither can take the other's, so the state seen in
// a redirect to the outside provider buys no token before that provider's sign-in has completed.
enum class CodeUse { SignIn, OidcState };

struct OAuth2Ops {
  std::string ClientID;
  std::string UserID;
  std::string Token;
  std::string OriginalURL;
  util::SysTime TimeStamp;
  std::vector<std::string> Scope;
  CodeUse Use = CodeUse::SignIn;
};

class OAuthCodeLocker {
 public:
  // Stores the pending authorization (stamped now) under a new code drawn from the secure random
  // source, and drops codes whose time has passed.
  std::string add(OAuth2Ops ops);
  // The pending authorization of a code meant for this use, removed whether or not it is still
  // valid; nothing when the code is unknown, meant for the other use, or outside its 20 minutes.
  std::optional<OAuth2Ops> take(const std::string& code, CodeUse use);
  size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  // Keyed by the codes' digests: a lookup compares no code byte by byte.
  std::unordered_map<std::string, OAuth2Ops> codes_;
};

}  // namespace bn::oauth2
