#pragma once
// The open-descriptor limit: every connection holds one or two, and the usual soft limit (1024) is
// far below what a gateway serves.
#include <cstdint>
#include <optional>

namespace bn::util {

// Raises the soft RLIMIT_NOFILE to the hard limit (to the kernel's nr_open when the hard limit is
// unlimited). Returns the soft limit now in force, or nullopt after logging why it could not.
std::optional<std::uint64_t> RaiseDescriptorLimit();

}  // namespace bn::util
