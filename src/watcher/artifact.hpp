#pragma once
// Fetching an agent archive for the watcher: download, then unpack. Both block: run them on the
// blocking pool or the main thread.
#include <string>

#include "util/error.hpp"

namespace bn::watcher {

// Downloads url into file (created or truncated first), through the proxy the service calls would
// take. An answer other than 2xx is a failure and its body is discarded.
Result<> DownloadArt(const std::string& url, const std::string& file);

// Downloads url to the per-user directory + "/" + archiveName and unpacks it there, every regular
// file to targetName; the unpacked path. A failed download unpacks nothing.
Result<std::string> ArtOps(const std::string& archiveName, const std::string& targetName, const std::string& url);

}  // namespace bn::watcher
