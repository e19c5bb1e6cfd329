#pragma once
// The periods of the tunnel roles. Those that are minutes long in production are shortened for
// tests through the environment: BN_<NAME>_MS, a positive count of milliseconds.
#include <chrono>

namespace bn::settings {

struct Timing {
  using Period = std::chrono::milliseconds;
  Period KEEPALIVE_DUR = std::chrono::seconds(5);           // between a gateway's pings on a connection
  // A connection on which nothing (data, ping, pong) arrived for this long has lost its peer.
  Period PONG_TIMEOUT = std::chrono::seconds(15);
  // An agent that heard nothing on a gateway connection for this long probes it with a ping.
  Period PROBE_AFTER = std::chrono::seconds(10);
  Period PAIRING_TIMEOUT = std::chrono::seconds(12);        // a gateway's client waiting for its bind connection
  Period REPORT_DUR = std::chrono::seconds(60);             // between usage reports of the gateway roles
  Period GATEWAY_LIST_VALIDATE = std::chrono::seconds(10);  // between gateway-list exchanges of a server
  Period PENDING_TIMEOUT = std::chrono::seconds(60);        // a bind connection and its session waiting for each other
  Period HEADER_TIMEOUT = std::chrono::seconds(30);         // a request's header on a role's listener
  // Waits before dialling again: up to REDIAL_BASE x 2^n, never more than REDIAL_CAP (see redial.hpp).
  Period REDIAL_BASE = std::chrono::seconds(1);
  Period REDIAL_CAP = std::chrono::seconds(30);
  // After an interrupt, how long running sessions may go on before they are closed.
  Period DRAIN_GRACE = std::chrono::seconds(10);
  // Readiness: a gateway probes its service when no call answered for READY_PROBE, and is ready
  // while one answered within SERVICE_FRESH; a client probes its gateway every GATEWAY_PROBE.
  Period READY_PROBE = std::chrono::seconds(5);
  Period SERVICE_FRESH = std::chrono::seconds(10);
  Period GATEWAY_PROBE = std::chrono::seconds(2);
  // Sessions a gateway carries at once (BN_MAX_SESSIONS, a count); each costs it memory for two
  // WebSocket connections and their relay buffers.
  size_t MAX_SESSIONS = 50;

  // The defaults, each replaced by its variable when that holds a positive integer a timer can take.
  static Timing FromEnvironment();
};

}  // namespace bn::settings
