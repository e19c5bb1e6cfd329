#pragma once
// Admission: what the gateway asks about a connection beyond its own checks. The plain family asks
// the connectivity service (the connection's token, and for a client the groups it shares with its
// target); the token-secured family introspects a bearer token and reads subscription groups.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "settings/config.hpp"
#include "service/connect_request.hpp"
#include "tunnel/wsocket.hpp"
#include "util/runtime.hpp"

namespace bn::tunnel {

struct AdmissionVerdict {
  bool tokenValid = false;
  // Asked only for a client of a known target: the groups the two agents share; nullopt when the
  // answer could not be had.
  std::optional<std::vector<std::string>> groups;
  // The answers could not be had: the service did not answer at all (no HTTP answer).
  bool serviceUnavailable = false;
};

class Admission {
 public:
  virtual ~Admission() = default;
  // token: the connection's authorization header; askGroups: ask for the groups too (at once).
  virtual Task<AdmissionVerdict> check(const service::ConnectRequest& r, const std::string& token, bool askGroups) = 0;
};

// The connectivity service's token and group checks, with the gateway's settings.
class ServiceAdmission : public Admission {
 public:
  ServiceAdmission(util::Runtime& rt, const settings::Config& gateway) : rt_(rt), conf_(gateway) {}
  Task<AdmissionVerdict> check(const service::ConnectRequest& r, const std::string& token, bool askGroups) override;

 private:
  util::Runtime& rt_;
  const settings::Config& conf_;
};

}  // namespace bn::tunnel
