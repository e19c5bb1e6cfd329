#pragma once
// Pieces the health handlers of the roles share.
#include "settings/config.hpp"
#include "schema/health.hpp"

namespace bn::net {
struct HttpExchange;
}

namespace bn::core {

// The agent roles' check when HealthAuth is set: basic credentials equal to the client id and
// secret (a role without a secret lets nobody in). A refused request has its 401 answer written,
// with the realm.
bool AgentHealthAuthorised(net::HttpExchange& ex, const conf::Config& c, const char* realm);
// Version, external address (0.0.0.0 when unknown; the failure is logged), process id and usage.
schema::ProcessFacts Facts(const conf::Config& c);

}  // namespace bn::core
