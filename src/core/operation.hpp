#pragma once
// The background task of a running role: usage reports of the gateway roles every REPORT_DUR, token
// refreshes of the client and server roles every Duration seconds, and a last report on stop.
#include <chrono>
#include <memory>

#include "core/agent_ops.hpp"
#include "core/wsocket.hpp"
#include "util/oneslot.hpp"

namespace bn::util {
class Runtime;
}

namespace bn::core {

std::chrono::milliseconds REPORT_DUR();

Task<void> BackgroundOperations(std::shared_ptr<AgentIntr> agent, std::shared_ptr<util::OneSlot<bool>> killSwitch,
                                util::Runtime& rt);

// Sends one usage report of what was counted since the last one; the count goes back to the
// counter when the report fails, so nothing is lost or counted twice.
Task<bool> ReportUsage(std::shared_ptr<const conf::Config> conf, util::Runtime& rt);

}  // namespace bn::core
