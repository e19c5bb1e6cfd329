#pragma once
// One-shot commands: a command flag makes the agent perform one operation, before its settings
// step, and end the process (ProcessExit) instead of building a role.
#include "settings/confset.hpp"
#include "util/error.hpp"

namespace bn::cli {

// Runs the first command flag that is set, in the fixed order. Returns without effect when none
// is set; a "returned" failure comes back as an error; success and "logged" failures throw
// ProcessExit.
Result<> RunOneShot(const settings::ConfMap& agt);

// The product information (-inf); throws ProcessExit{0}.
[[noreturn]] void PrintInfo();

}  // namespace bn::cli
