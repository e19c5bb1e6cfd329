#pragma once
// The interrupt monitor: waits for the console interrupt, stops every object it was given, in order,
// and raises "system interrupted.".
#include <vector>

#include "core/agent_ops.hpp"

namespace bn::agent {

// Blocks the interrupt signals in the calling thread (and so in every thread started after it).
void BlockInterrupts();
[[noreturn]] void WaitInterrupt(const std::vector<core::KillObjIntr*>& objects);

}  // namespace bn::agent
