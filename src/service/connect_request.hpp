#pragma once
// The record of a connect request, carried base64-encoded as JSON in the "bn-config" header: what
// an agent tells the gateway about itself and about the one connection it opens.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "schema/url.hpp"
#include "util/error.hpp"

namespace bn::settings {
struct Config;
class LiveState;
}  // namespace bn::settings

namespace bn::service {

// The header's members, in the order they are written; named like the settings they come from.
struct ConnectRequest {
  std::int64_t CompressionLevel = 0;
  std::string OperationType;
  std::string ResourceAddress;
  std::string ResourceNetwork;
  bool VLAN = false;
  std::string Id;
  std::string CFToken;
  std::string ClientType;
  std::string BindId;
  std::string TargetServerId;
  std::string Version;
  schema::Url GatewayHost;
  std::string GroupID;
  std::int64_t LastUsage = 0;
  std::chrono::system_clock::time_point LastReport{};  // the default means "never"
  std::vector<std::string> Ip;
  std::string ReferenceID;
};

// The record of a connection of the given kind (its ClientType), filled from the settings and the
// current token and usage. The caller sets what belongs to the one connection: OperationType,
// BindId, ResourceAddress, ResourceNetwork and Ip.
ConnectRequest ConnectRecord(const settings::Config& settings, const settings::LiveState& live, std::string kind);

// Compact JSON with the header's members in their fixed order.
std::string ToJson(const ConnectRequest& r);
// Reads what any agent of the family sends: unknown members are ignored, absent or null members
// keep their defaults, a member of the wrong type is an error.
Result<ConnectRequest> ConnectRequestFromJson(std::string_view json);

// Go's time text (RFC 3339 with nanoseconds, trailing zeros dropped, UTC as "Z"); the default time
// point stands for "never" and is written as Go's zero time "0001-01-01T00:00:00Z".
std::string TimeText(std::chrono::system_clock::time_point t);
Result<std::chrono::system_clock::time_point> ParseTimeText(std::string_view s);

}  // namespace bn::service
