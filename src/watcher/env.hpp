#pragma once
// The watcher's persisted environment record, kept in ".env" of the per-user directory.
#include <string>

#include "util/error.hpp"

namespace bn::watcher {

struct Env {
  std::string DaemonId;
  std::string WatcherId;
  bool operator==(const Env&) const = default;
};

// Writes the record to the file (created or truncated) and keeps it in memory.
Result<> SetEnv(const Env& env);
// The record kept in memory; without one, the record read from the file (not kept). A missing
// file gives an empty record, a damaged one the members read before the damage.
Env GetEnv();

// The file's encoding: a tag, then (name, value) pairs of length-prefixed texts, so that members can
// be added later and unknown ones skipped.
std::string EncodeEnv(const Env& env);
Result<> DecodeEnv(std::string_view bytes, Env& env);

}  // namespace bn::watcher
