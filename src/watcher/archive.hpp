#pragma once
// Unpacking a downloaded agent archive (gzip-compressed tar).
#include <string>

#include "util/error.hpp"

namespace bn::watcher {

// Unpacks archive into the directory that holds it: every regular file is written to that directory
// + "/" + targetName, every directory entry is created (an existing one is a failure). Entries whose
// names are absolute or contain ".." are refused. Returns the path of the written file ("" when the
// archive held none).
Result<std::string> Decompress(const std::string& archive, const std::string& targetName);

}  // namespace bn::watcher
