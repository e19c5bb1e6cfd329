#pragma once
// Periods that are minutes long in production can be shortened for tests through the environment:
// BN_<NAME>_MS overrides the default, in milliseconds.
#include <chrono>

namespace bn::util {

std::chrono::milliseconds Tunable(const char* name, std::chrono::milliseconds def);

}  // namespace bn::util
