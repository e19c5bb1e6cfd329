/*
 * Handles the flags that print something and end the process: version is tested before info, both
 * leave by throwing ProcessExit{0}, and RunOneShot returns ok only when neither is set.
 */
#include "conf/oneshot.hpp"

#include "util/branding.hpp"
#include "util/log.hpp"

namespace bn::conf {

using util::confBool;

[[noreturn]] void PrintInfo() {
  util::BNLog(util::Branding().LOGO);
  util::BNLog("\nBN Agent " + std::string(util::VERSION) + ", built by the BN agent developers.\n  Bug/Issue Tracking: " +
              util::Branding().URL_ISSUE_TRACKER + "\n");
  throw ProcessExit{0};
}

Result<> RunOneShot(const util::ConfMap& agt) {
  if (confBool(agt, "_v")) {
    if (confBool(agt, "_sm")) {
      util::PlainOut(util::VERSION);
    } else {
      util::AgtLog(util::VERSION);
    }
    throw ProcessExit{0};
  }
  if (confBool(agt, "_if")) {
    PrintInfo();
  }
  return ok();
}

}  // namespace bn::conf
