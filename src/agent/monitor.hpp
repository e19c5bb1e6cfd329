#pragma once
// The interrupt monitor: waits for the console interrupt (or SIGTERM), stops every object it was
// given, in order, drains them for a bounded time and raises "system interrupted.". A second interrupt
// during the drain ends the process at once.
#include <vector>

#include "core/agent_ops.hpp"

namespace bn::agent {

[[noreturn]] void WaitInterrupt(const std::vector<core::KillObjIntr*>& objects);

}  // namespace bn::agent
