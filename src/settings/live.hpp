#pragma once
// The part of a role's settings that changes while the role runs: the token, the service
// certificate and the usage counters. Config itself is only read once validated.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace bn::settings {

class LiveState {
 public:
  // CFToken is replaced whole by the refresh task while connections read it.
  std::string token() const;
  void setToken(std::string t);
  // The service certificate (PEM), fetched by the first call that needs it while other calls read it.
  std::string publicKey() const;
  void setPublicKey(std::string pem);

  // Bytes relayed since the last usage report; every relay adds to it.
  std::atomic<std::int64_t> LastUsage{0};
  // When the last usage report was answered; the default means "never".
  std::atomic<std::chrono::system_clock::time_point> LastReport{};

 private:
  mutable std::mutex mu_;
  std::string CFToken;
  std::string PublicKey;
};

}  // namespace bn::settings
