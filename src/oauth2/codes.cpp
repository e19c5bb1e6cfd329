/*
 * Keeps pending authorizations in memory behind a reader-writer lock, keyed by the SHA-256 digest
 * of a random code. The plain code leaves as add's return value; take hashes what it is given and
 * looks for the same digest. Expiry is handled twice: add sweeps out old entries, and take judges
 * the one it has just removed.
 */
#include "oauth2/codes.hpp"

#include <mutex>

#include "crypto/cipher.hpp"
#include "util/ossl.hpp"
#include "util/log.hpp"

namespace bn::oauth2 {
namespace {

bool expired(const OAuth2Ops& ops, util::SysTime now) {
  // Both ends of the window count as valid; a stamp later than now, as after the clock is set
  // back, counts as expired.
  return now < ops.TimeStamp || now > ops.TimeStamp + AUTH_CODE_LIFETIME;
}

std::string expiryText(const OAuth2Ops& ops) {
  auto end = std::chrono::duration_cast<std::chrono::seconds>((ops.TimeStamp + AUTH_CODE_LIFETIME).time_since_epoch());
  return crypto::UnixDate(end.count());
}

}  // namespace

std::string OAuthCodeLocker::add(OAuth2Ops ops) {
  const util::SysTime now = util::Now();
  ops.TimeStamp = now;
  std::unique_lock lk(mu_);
  // Codes nobody redeems would otherwise stay forever.
  std::erase_if(codes_, [now](const auto& entry) { return now > entry.second.TimeStamp + AUTH_CODE_LIFETIME; });
  for (;;) {
    std::string code = crypto::SecureRandRunes(AUTH_CODE_LENGTH);
    // A digest already present leaves the map untouched, and the loop draws another code.
    if (codes_.try_emplace(util::Sha256(code), ops).second) {
      return code;
    }
  }
}

std::optional<OAuth2Ops> OAuthCodeLocker::take(const std::string& code, CodeUse use) {
  const std::string key = util::Sha256(code);
  {
    // Wrong codes are turned away under the shared lock; it cannot be upgraded, hence the second
    // lookup below.
    std::shared_lock lk(mu_);
    auto it = codes_.find(key);
    if (it == codes_.end() || it->second.Use != use) {
      return std::nullopt;
    }
  }
  std::optional<OAuth2Ops> ops;
  {
    std::unique_lock lk(mu_);
    auto it = codes_.find(key);
    if (it == codes_.end() || it->second.Use != use) {
      return std::nullopt;  // another request took it in between
    }
    ops = std::move(it->second);
    codes_.erase(it);
  }
  util::DbgLog("auth_code expires on " + expiryText(*ops));
  if (expired(*ops, util::Now())) {
    return std::nullopt;
  }
  return ops;
}

size_t OAuthCodeLocker::size() const {
  std::shared_lock lk(mu_);
  return codes_.size();
}

}  // namespace bn::oauth2
