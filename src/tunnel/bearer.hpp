#pragma once
// The token-secured family's credentials: an agent's own access token by client credentials, and
// the bearer token of a connect request's authorization header.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema/service.hpp"
#include "schema/url.hpp"
#include "tunnel/wsocket.hpp"
#include "util/error.hpp"
#include "util/oneslot.hpp"

namespace bn::util {
class Runtime;
}

namespace bn::tunnel {

// A token is renewed this long before it expires, so that none is presented as it runs out.
inline constexpr std::chrono::seconds TOKEN_RENEW_AHEAD{60};

// The token of an authorization header: exactly two parts separated by one blank, the first
// "bearer" in any case.
Result<std::string> BearerToken(std::string_view header);

// When a token answer expires, in Unix seconds: its expiry as our provider gives it (a time), or
// as a standard provider does (seconds from receivedAt, for values that cannot be a time).
std::int64_t TokenExpiry(const schema::Token& t, std::int64_t receivedAt);

// An agent's own access token by client credentials: cached, renewed TOKEN_RENEW_AHEAD before its
// expiry, with one provider call at a time (whoever asks during a renewal waits for its answer).
class TokenSource {
 public:
  TokenSource(util::Runtime& rt, std::string clientId, std::string clientSecret, schema::Url provider);
  // The access token; "" when none can be had.
  Task<std::string> get();

 private:
  using Waiter = std::shared_ptr<util::OneSlot<std::string>>;
  Task<std::string> renew();
  void finish(const std::string& token);

  util::Runtime& rt_;
  const std::string clientId_, clientSecret_;
  const schema::Url provider_;
  std::mutex mu_;
  std::string token_;           // under mu_
  std::int64_t expiry_ = 0;     // under mu_, Unix seconds
  bool renewing_ = false;       // under mu_
  std::vector<Waiter> waiters_;  // under mu_
};

}  // namespace bn::tunnel
