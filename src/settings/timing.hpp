#pragma once
// The periods of the tunnel roles. Those that are minutes long in production are shortened for
// tests through the environment: BN_<NAME>_MS, a positive count of milliseconds.
#include <chrono>

namespace bn::settings {

struct Timing {
  using Period = std::chrono::milliseconds;
  Period KEEPALIVE_DUR = std::chrono::seconds(30);          // between pings on a connection
  Period PONG_TIMEOUT = std::chrono::seconds(60);           // a pong moves the read deadline this far
  Period PAIRING_TIMEOUT = std::chrono::seconds(12);        // a gateway's client waiting for its bind connection
  Period REPORT_DUR = std::chrono::seconds(60);             // between usage reports of the gateway roles
  Period GATEWAY_LIST_VALIDATE = std::chrono::seconds(10);  // between gateway-list exchanges of a server
  Period PENDING_TIMEOUT = std::chrono::seconds(60);        // a bind connection and its session waiting for each other
  Period HEADER_TIMEOUT = std::chrono::seconds(30);         // a request's header on a role's listener

  // The defaults, each replaced by its variable when that holds a positive integer a timer can take.
  static Timing FromEnvironment();
};

}  // namespace bn::settings
