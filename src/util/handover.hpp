#pragma once
// Counts the hand-overs of work inside this process: every post, dispatch, spawn, queue delivery and
// blocking-pool hop our code makes. Each one is a trip through an event loop (often a wake-up of
// another thread), so their number per tunnel set-up is what the set-up's latency is made of.
//
// Counted only in builds that define BN_COUNT_HANDOVERS (the builds that keep assertions); elsewhere
// CountHandover() is empty. With the count built in and BN_HANDOVER_REPORT naming a file, the agent
// writes the total there when it ends.
#include <cstdint>

namespace bn::util {

#ifdef BN_COUNT_HANDOVERS
void CountHandover(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE());
std::uint64_t Handovers();
#else
inline void CountHandover(const char* = __builtin_FILE(), unsigned = __builtin_LINE()) {}
inline std::uint64_t Handovers() { return 0; }
#endif
// Writes the total to the file BN_HANDOVER_REPORT names, when the count is built in and the variable
// is set; nothing otherwise. The first line is the total, then one line per place in the code that
// handed work over: "<count> <file>:<line>".
void WriteHandoverReport();

}  // namespace bn::util
