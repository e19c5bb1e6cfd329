#pragma once
// Pieces the health handlers of the roles share.
#include "settings/config.hpp"
#include "schema/health.hpp"

namespace bn::net {
struct HttpExchange;
}

namespace bn::tunnel {

// The agent roles' check when HealthAuth is set: basic credentials equal to the client id and
// secret (a role without a secret lets nobody in). A refused request has its 401 answer written,
// with the realm.
bool AgentHealthAuthorised(net::HttpExchange& ex, const settings::Config& c, const char* realm);
// The gateways' check when HealthAuth is set: basic credentials whose base64 text equals the
// gateway's own token. A refused request has its 401 answer written: the realm "BN Gateway Health
// APIs" for a request without basic credentials, wrongRealm for wrong ones.
bool GatewayHealthAuthorised(net::HttpExchange& ex, const settings::Config& c, const std::string& token,
                             const char* wrongRealm);
// Version, external address (0.0.0.0 when unknown; the failure is logged), process id and usage.
schema::ProcessFacts Facts(const settings::Config& c);

}  // namespace bn::tunnel
