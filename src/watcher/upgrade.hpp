#pragma once
// Downloads of agent archives, checked before they are unpacked against the SHA-256 digests of the
// distribution settings (never against anything the download itself carries).
#include <map>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace bn::watcher {

inline constexpr const char* kUpgradeArchive = "agent_linux_sys.tar.gz";

struct UpgradeSettings {
  std::string distUrl;                         // BN_DIST_URL: where the archives are
  std::map<std::string, std::string> digests;  // BN_DIST_SHA256: archive name -> lower-case hex
  std::string failure;                         // a malformed BN_DIST_SHA256, named
  static UpgradeSettings FromEnvironment();
};

// Reads "name=hex,name=hex": 64 hexadecimal digits each, names without "/" or ",". Blanks around
// items are ignored.
Result<std::map<std::string, std::string>> ParseDigests(std::string_view value);
// The lower-case hexadecimal SHA-256 of a file.
Result<std::string> FileSha256(const std::string& path);
// Whether the archive's digest is the one the settings name for archiveName. A file that fails is
// removed.
Result<> VerifyArchive(const UpgradeSettings& s, const std::string& archiveName, const std::string& file);

// Downloads url to the per-user folder as archiveName, checks it, and unpacks its file into the
// per-user folder as targetName, replacing what was there whole. The unpacked path.
Result<std::string> FetchVerified(const UpgradeSettings& s, const std::string& archiveName,
                                  const std::string& targetName, const std::string& url);

// The executable upgrade: the upgrade archive from the distribution location into the per-user
// folder's "agent", then a restart of the daemon container when one is recorded. A failed check
// leaves the executable in place and restarts nothing.
Result<std::string> ArtUpdateOps(const UpgradeSettings& s);

// The instances' executable: url with "{{name}}" replaced by revision, its last path segment as the
// archive name, fetched and checked; unpacked under the revision's name.
Result<std::string> FetchArt(const UpgradeSettings& s, const std::string& url, const std::string& name,
                             const std::string& revision);

}  // namespace bn::watcher
