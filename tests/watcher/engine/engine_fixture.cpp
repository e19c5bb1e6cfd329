/*
 * Connects tests to the real container engine and clears away what they leave in it. EngineOrSkip
 * finds the socket, checks access to it and pings, stopping at the first failure and keeping its
 * text in a string that EngineSkipReason hands out. Cleaning up goes by name, so it needs no
 * record of what a test created.
 */
#include "watcher/engine/engine_fixture.hpp"

#include <unistd.h>

namespace bn::test {
namespace {
std::string reason;
}

std::optional<watcher::Engine> EngineOrSkip() {
  auto path = watcher::EngineSocketFromEnvironment();
  if (!path) {
    reason = path.error().msg;
    return std::nullopt;
  }
  if (::access(path->c_str(), R_OK | W_OK) != 0) {
    reason = "no container engine socket at " + *path + " (the engine needs root to start)";
    return std::nullopt;
  }
  watcher::Engine e(*path);
  if (auto r = e.Ping(); !r) {
    reason = "the container engine does not answer: " + r.error().msg;
    return std::nullopt;
  }
  return e;
}

// Meaningful right after EngineOrSkip returned nothing; a later success does not clear the text.
std::string EngineSkipReason() { return reason; }

void RemoveTestContainers(watcher::Engine& engine) {
  if (auto list = engine.Containers()) {
    for (const auto& c : *list) {
      for (const std::string& n : c.Names) {
        if (n.rfind("/BN_", 0) == 0) {
          (void)engine.RemoveContainer(c.Id);
          // One matching name is enough, and a second one must not lead to a second removal of the
          // same container.
          break;
        }
      }
    }
  }
  // The network comes after the containers because the engine refuses to remove one that still has
  // containers attached.
  if (auto nets = engine.Networks()) {
    for (const auto& n : *nets) {
      if (n.Name == "BN_Network") {
        (void)engine.RemoveNetwork(n.Id);
      }
    }
  }
}

}  // namespace bn::test
