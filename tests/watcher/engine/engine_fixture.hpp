#pragma once
// The real container engine for tests: reached through DOCKER_HOST or the default socket.
#include <optional>
#include <string>

#include "watcher/engine.hpp"

namespace bn::test {

// The engine when it answers; otherwise nothing, and EngineSkipReason says why.
std::optional<watcher::Engine> EngineOrSkip();
std::string EngineSkipReason();
// Removes every container and the network of the watcher (names starting with the brand prefix),
// the daemon included: what a test made must not outlive it.
void RemoveTestContainers(watcher::Engine& engine);

}  // namespace bn::test
