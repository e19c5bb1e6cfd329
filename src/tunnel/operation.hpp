#pragma once
// The background task of a running role: usage reports of the gateway roles every REPORT_DUR, token
// refreshes of the client and server roles every Duration seconds, and a last report on stop.
#include <memory>

#include "tunnel/agent_ops.hpp"
#include "tunnel/role.hpp"
#include "util/oneslot.hpp"

namespace bn::tunnel {

Task<void> BackgroundOperations(RoleContextPtr ctx, const RoleKind& kind, std::shared_ptr<util::OneSlot<bool>> killSwitch);

// Sends one usage report of what was counted since the last one; the count goes back to the
// counter when the report fails, so nothing is lost or counted twice.
Task<bool> ReportUsage(const settings::Config& settings, util::Runtime& rt, RoleMetrics* metrics = nullptr);

}  // namespace bn::tunnel
