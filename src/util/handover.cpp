/*
 * Keeps a total and a count per calling place when BN_COUNT_HANDOVERS is defined, and writes both
 * on request. CountHandover() may run on many threads: the total is atomic, the map has a mutex.
 */
#include "util/handover.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

namespace bn::util {

#ifdef BN_COUNT_HANDOVERS
namespace {
std::atomic<std::uint64_t> gCount{0};
std::mutex gSitesMutex;
std::map<std::string, std::uint64_t> gSites;  // "file:line" -> hand-overs made there
}  // namespace

void CountHandover(const char* file, unsigned line) {
  // Relaxed order is enough, since no other data depends on the total.
  gCount.fetch_add(1, std::memory_order_relaxed);
  std::string site = file;
  // Cuts what precedes the last "src/", so "/w/src/util/a.hpp" is listed as "src/util/a.hpp"
  // wherever the tree was built.
  if (auto cut = site.rfind("src/"); cut != std::string::npos) {
    site.erase(0, cut);
  }
  site += ":" + std::to_string(line);
  std::lock_guard lock(gSitesMutex);
  ++gSites[site];
}
std::uint64_t Handovers() { return gCount.load(std::memory_order_relaxed); }
#endif

void WriteHandoverReport() {
#ifdef BN_COUNT_HANDOVERS
  if (const char* path = std::getenv("BN_HANDOVER_REPORT"); path && *path) {
    std::ofstream out(path);
    out << Handovers() << "\n";
    std::lock_guard lock(gSitesMutex);
    for (const auto& [site, n] : gSites) {
      out << n << " " << site << "\n";
    }
  }
#endif
}

}  // namespace bn::util
