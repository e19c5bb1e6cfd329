/*
 * Brings the soft open-file limit up to the highest value the process can ask for: it reads both
 * limits, works out the target, and calls setrlimit only when the soft limit is below it.
 */
#include "util/fdlimit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "util/log.hpp"

namespace bn::util {

std::optional<std::uint64_t> RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    ErrLog(std::string("cannot read the open-file limit: ") + std::strerror(errno));
    return std::nullopt;
  }
  rlim_t want = lim.rlim_max;
  if (want == RLIM_INFINITY) {
    // An unlimited soft limit is refused; the kernel's own ceiling is the most there is.
    std::uint64_t nrOpen = 0;
    std::ifstream("/proc/sys/fs/nr_open") >> nrOpen;
    // A failed read leaves nrOpen at 0, and the fixed number stands in.
    want = nrOpen ? static_cast<rlim_t>(nrOpen) : 1048576;
  }
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= want) {
    return lim.rlim_cur;
  }
  // The hard limit goes back unchanged, because an unprivileged process that lowers it cannot
  // raise it again. With soft 1024 and hard 4096, both end at 4096.
  rlimit raised{want, lim.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    ErrLog("cannot raise the open-file limit from " + std::to_string(lim.rlim_cur) + " to " + std::to_string(want) +
           ": " + std::strerror(errno));
    return std::nullopt;
  }
  DbgLog("open-file limit raised from", lim.rlim_cur, "to", want);
  return want;
}

}  // namespace bn::util
