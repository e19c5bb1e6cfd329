#pragma once
// The interrupt monitor: waits for the console interrupt (or SIGTERM), winds every mode it was
// given down (no new work; what runs finishes within the mode's grace), stops them, in order,
// drains them for a bounded time and raises "system interrupted.". A second interrupt during any
// of it ends the process at once.
#include <vector>

#include "util/mode.hpp"

namespace bn::util {
class Runtime;
}

namespace bn::agent {

// Waits on the calling thread, never an I/O thread; the drains run on the runtime.
[[noreturn]] void WaitInterrupt(const std::vector<util::Mode*>& modes, util::Runtime& rt);

}  // namespace bn::agent
