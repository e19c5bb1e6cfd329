#include "util/handover.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>

namespace bn::util {

#ifdef BN_COUNT_HANDOVERS
namespace {
std::atomic<std::uint64_t> gCount{0};
}  // namespace

void CountHandover() { gCount.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t Handovers() { return gCount.load(std::memory_order_relaxed); }
#endif

void WriteHandoverReport() {
#ifdef BN_COUNT_HANDOVERS
  if (const char* path = std::getenv("BN_HANDOVER_REPORT"); path && *path) {
    std::ofstream(path) << Handovers() << "\n";
  }
#endif
}

}  // namespace bn::util
