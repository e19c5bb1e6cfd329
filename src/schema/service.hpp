#pragma once
// Records exchanged with the connectivity service and the OAuth2 providers.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace bn::schema {

// The answer of both token-validation calls.
struct TokenStatus {
  std::string Status;  // "status"
  std::string Code;    // "code"
  std::string DevId;   // "DevId"
};

// The answer of a token endpoint.
struct Token {
  std::string AccessToken;          // "access_token"
  std::string TokenType;            // "token_type"
  std::int64_t ExpiresIn = 0;       // "expires_in"
  std::string Scope;                // "scope"
  std::string JTI;                  // "jti"
  schema::TokenStatus TokenStatus;  // "TokenStatus"
};

// One gateway instance known to the service.
struct GatewayInfo {
  std::string GatewayID;         // "gtwId"
  std::string Zone;              // "zone"
  std::string ReferenceID;       // "refId"
  std::int64_t TimeCreated = 0;  // "timeCreated"
  bool Active = false;           // "active"
  std::string CFRoutingURL;      // "CFRoutingURL": the instance's public address
  std::string CFURL;             // "CFURL"
  bool operator==(const GatewayInfo&) const = default;
};

using GatewayList = std::map<std::string, GatewayInfo>;  // gateway key -> instance

struct GatewayReport {
  std::optional<schema::GatewayList> GatewayList;  // "glist"; nullopt when absent or null
  std::string EncryptedData;                       // "data": bytes, base64 in JSON
};

// Readers fill the record as far as the text allows; the error tells what did not fit.
Result<> ParseJson(std::string_view text, TokenStatus& out);
Result<> ParseJson(std::string_view text, Token& out);
Result<> ParseJson(std::string_view text, GatewayReport& out);

std::string ToJson(const TokenStatus& v);
std::string ToJson(const Token& v);
std::string ToJson(const GatewayReport& v);

}  // namespace bn::schema
