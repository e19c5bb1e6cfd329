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
// Version, external address (0.0.0.0 when unknown; the failure is logged), process id and usage.
schema::ProcessFacts Facts(const settings::Config& c);

}  // namespace bn::tunnel
