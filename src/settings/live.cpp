/*
 * One mutex guards both texts, and the getters return copies, so a reader keeps a whole value
 * while another thread replaces it.
 */
#include "settings/live.hpp"

namespace bn::settings {

std::string LiveState::token() const {
  std::lock_guard lk(mu_);
  return CFToken;
}

void LiveState::setToken(std::string t) {
  std::lock_guard lk(mu_);
  CFToken = std::move(t);
}

std::string LiveState::publicKey() const {
  std::lock_guard lk(mu_);
  return PublicKey;
}

void LiveState::setPublicKey(std::string pem) {
  std::lock_guard lk(mu_);
  PublicKey = std::move(pem);
}

}  // namespace bn::settings
