#pragma once
// The health report records of the roles and their JSON form.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bn::schema {

using TimePoint = std::chrono::system_clock::time_point;

// RFC 3339 in local time with nanoseconds, trailing zeros dropped; the zero time point is written
// as the zero time "0001-01-01T00:00:00Z".
std::string FormatTime(TimePoint t);

struct ReportRec {
  std::int64_t lastUsage = 0;
  TimePoint lastReport{};
};

struct ConfigDetails {
  std::string id, bindId, targetId, groupId;
};

struct SessionDetails {
  std::string sessionId;
  ConfigDetails serverConfig, clientConfig;
  TimePoint timeCreated{};
};

struct SuperConns {
  std::string serverId;
  ConfigDetails superConfig;  // written under "bindId"
  TimePoint timeCreated{};
  std::string ip;
  TimePoint lastPong{};
};

struct ClientPool {
  std::string clientId;  // written under "bindId"
  ConfigDetails clientConfig;
  TimePoint timeCreated{};
};

struct RequestDetail {
  std::string id, bindId, targetId, groupId;
  TimePoint timeCreated{};
};

struct ClientSession {
  std::string sessionId, bindId;
  TimePoint timeCreated{};
};

struct ServerPool {
  std::string bindId, ownerId;
  TimePoint timeCreated{};
};

struct ServerSConnList {
  std::string header;
  TimePoint timeCreated{};
};

// Common facts of every report.
struct ProcessFacts {
  std::string version;
  std::string ip;  // external address, "0.0.0.0" when unknown
  std::int64_t pid = 0;
  ReportRec report;
};

// The JSON texts of the four reports. A missing list (nullopt) is written as null.
std::string SystemCltJson(const ProcessFacts& p, const std::string& aid,
                          const std::optional<std::vector<RequestDetail>>& requests,
                          const std::optional<std::vector<ClientSession>>& sessions);
std::string SystemSrvJson(const ProcessFacts& p, const std::optional<std::vector<ServerPool>>& pool,
                          const std::optional<std::vector<ServerSConnList>>& sconns, const std::string& refId,
                          const std::string& aid, const std::string& gatewayUrl);
std::string SystemGwyJson(const ProcessFacts& p, const std::string& gatewayId, const std::string& refId,
                          std::int64_t numOfConn, const std::map<std::string, SessionDetails>& sessions,
                          const std::optional<std::vector<SuperConns>>& superConns,
                          const std::optional<std::vector<ClientPool>>& clientPool);
std::string SystemGWServerJson(const ProcessFacts& p, const std::string& gatewayId, const std::string& refId,
                               std::int64_t numOfConn, const std::map<std::string, SessionDetails>& sessions,
                               const std::optional<std::vector<ClientPool>>& clientPool);

}  // namespace bn::schema
