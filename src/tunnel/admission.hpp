#pragma once
// Admission: what the gateway asks about a connection beyond its own checks. The plain family asks
// the connectivity service (the connection's token, and for a client the groups it shares with its
// target); the token-secured family introspects a bearer token and reads subscription groups.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/config.hpp"
#include "service/connect_request.hpp"
#include "tunnel/wsocket.hpp"
#include "util/runtime.hpp"

namespace bn::tunnel {

class TokenSource;
class RoleMetrics;

struct AdmissionVerdict {
  // Why the connection's credential is refused; nullopt when it holds.
  std::optional<std::string> refused;
  // The identity the credential proves; "" when the record's own id stands.
  std::string deviceId;
  // Asked only for a client of a known target: the groups the two agents share; nullopt when the
  // answer could not be had.
  std::optional<std::vector<std::string>> groups;
  // The answers could not be had: the service did not answer at all (no HTTP answer).
  bool serviceUnavailable = false;
  // The service was asked (so serviceUnavailable tells whether it answered).
  bool asked = false;
};

class Admission {
 public:
  virtual ~Admission() = default;
  // The family's connection kinds are its prefix followed by "admin", "client" and "server".
  virtual std::string_view kindPrefix() const = 0;
  // What the family needs before the gateway serves; a failure stops the start.
  virtual Task<Result<>> start() { co_return ok(); }
  // auth: the connection's authorization header; askGroups: ask for the groups too (at once).
  virtual Task<AdmissionVerdict> check(const service::ConnectRequest& r, const std::string& auth, bool askGroups) = 0;
  // For a client whose target has a super connection: why its groups refuse it, or nullopt.
  virtual std::optional<std::string> groupRefusal(const service::ConnectRequest& r, const AdmissionVerdict& v) const = 0;
};

// The connectivity service's token and group checks, with the gateway's settings.
class ServiceAdmission : public Admission {
 public:
  // metrics: where the calls' durations go (none: not timed).
  ServiceAdmission(util::Runtime& rt, const settings::Config& gateway, RoleMetrics* metrics = nullptr)
      : rt_(rt), conf_(gateway), metrics_(metrics) {}
  std::string_view kindPrefix() const override { return ""; }
  Task<AdmissionVerdict> check(const service::ConnectRequest& r, const std::string& auth, bool askGroups) override;
  std::optional<std::string> groupRefusal(const service::ConnectRequest& r, const AdmissionVerdict& v) const override;

 private:
  util::Runtime& rt_;
  const settings::Config& conf_;
  RoleMetrics* metrics_;
};

// Bearer tokens introspected at the gateway's OAuth2 provider with a token of its own; clients are
// admitted by the subscription groups of its settings.
class BearerAdmission : public Admission {
 public:
  BearerAdmission(util::Runtime& rt, const settings::TokenSettings& gateway, std::shared_ptr<TokenSource> own);
  std::string_view kindPrefix() const override { return "x:"; }
  Task<Result<>> start() override;
  Task<AdmissionVerdict> check(const service::ConnectRequest& r, const std::string& auth, bool askGroups) override;
  std::optional<std::string> groupRefusal(const service::ConnectRequest& r, const AdmissionVerdict& v) const override;

 private:
  util::Runtime& rt_;
  const settings::TokenSettings& conf_;
  std::shared_ptr<TokenSource> own_;
};

}  // namespace bn::tunnel
