/*
 * Downloads archives, checks them against SHA-256 digests from the environment and puts the
 * unpacked executable into the user directory. FromEnvironment collects the location and digests,
 * and both ArtUpdateOps and FetchArt go through FetchVerified, which unpacks nothing before
 * VerifyArchive has accepted the file. ArtUpdateOps replaces this program's own executable and
 * restarts the recorded daemon container; FetchArt gets a given revision of the container
 * executable. Errors are returned as results, and a bad digest list is held back until an archive
 * is verified.
 */
#include "watcher/upgrade.hpp"

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "util/branding.hpp"
#include "util/helpers.hpp"
#include "util/log.hpp"
#include "watcher/archive.hpp"
#include "watcher/artifact.hpp"
#include "watcher/deploy.hpp"
#include "watcher/engine.hpp"
#include "watcher/env.hpp"
#include "watcher/watcher.hpp"

namespace bn::watcher {
namespace {

std::string_view trim(std::string_view s) {
  // The cast matters: isspace is undefined for negative values, which a plain char above 127 may
  // have.
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
    s.remove_prefix(1);
  }
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// Reads "name=digest" items separated by commas, with spaces allowed around each part. A trailing
// comma is accepted, since nothing but blanks follows it, but an empty item before another one is
// an error. A name given twice keeps its last digest.
Result<std::map<std::string, std::string>> ParseDigests(std::string_view value) {
  std::map<std::string, std::string> out;
  while (!trim(value).empty()) {
    size_t comma = value.find(',');
    std::string_view item = trim(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      return err("BN_DIST_SHA256: an item is not name=digest");
    }
    std::string_view name = trim(item.substr(0, eq));
    std::string_view hex = trim(item.substr(eq + 1));
    // Archive names are looked up as the last piece of a URL path, so a name with a slash could
    // never match.
    if (name.empty() || name.find('/') != std::string_view::npos) {
      return err("BN_DIST_SHA256: an archive name is empty or holds \"/\"");
    }
    if (hex.size() != 64) {
      return err("BN_DIST_SHA256: the digest of " + std::string(name) + " is not 64 hexadecimal digits");
    }
    std::string lower;
    for (char c : hex) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) {
        return err("BN_DIST_SHA256: the digest of " + std::string(name) + " is not 64 hexadecimal digits");
      }
      // FileSha256 writes lower case and VerifyArchive compares the texts exactly, so upper-case
      // digests are folded here.
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    out[std::string(name)] = lower;
  }
  return out;
}

UpgradeSettings UpgradeSettings::FromEnvironment() {
  UpgradeSettings s;
  if (const char* v = std::getenv("BN_DIST_URL")) {
    s.distUrl = v;
  }
  if (const char* v = std::getenv("BN_DIST_SHA256")) {
    auto d = ParseDigests(v);
    if (d) {
      s.digests = std::move(*d);
    } else {
      // Kept rather than reported, as this function returns no error; VerifyArchive then refuses
      // every archive with this message.
      s.failure = d.error().msg;
    }
  }
  return s;
}

Result<std::string> FileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return err("open " + path + " failed");
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  char buf[1 << 16];
  while (in) {
    in.read(buf, sizeof buf);
    // The last read is usually short and sets the stream's fail state, so gcount gives the true
    // number of bytes to hash.
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(in.gcount()));
  }
  // Reaching the end also fails the stream; only bad() marks a real read error.
  if (in.bad()) {
    return err("read " + path + " failed");
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0xaf becomes "af", and the 32 bytes of the hash give 64 digits.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

Result<> VerifyArchive(const UpgradeSettings& s, const std::string& archiveName, const std::string& file) {
  // Each refusal goes through here, so that a file which did not pass is not left on disk.
  auto fail = [&](Error e) -> Result<> {
    std::remove(file.c_str());
    return e;
  };
  if (!s.failure.empty()) {
    return fail(err(s.failure));
  }
  auto want = s.digests.find(archiveName);
  // A missing digest is a refusal, not a reason to skip the check.
  if (want == s.digests.end()) {
    return fail(err("BN_DIST_SHA256 names no digest for " + archiveName));
  }
  auto got = FileSha256(file);
  if (!got) {
    return fail(got.error());
  }
  if (*got != want->second) {
    return fail(err("archive " + archiveName + " does not match its digest in BN_DIST_SHA256"));
  }
  return ok();
}

Result<std::string> FetchVerified(const UpgradeSettings& s, const std::string& archiveName,
                                  const std::string& targetName, const std::string& url) {
  const std::string dir = util::UserDir();
  const std::string local = dir + "/" + archiveName;
  util::DbgLog("downloadURL", util::RedactUrl(url));
  if (auto r = DownloadArt(url, local); !r) {
    // Removes what a broken download may have left; after a failed check VerifyArchive has already
    // done so.
    std::remove(local.c_str());
    return r.error();
  }
  if (auto r = VerifyArchive(s, archiveName, local); !r) {
    return r.error();
  }
  // Unpacked under a name of its own first: the executable in place is replaced only whole.
  const std::string staged = targetName + ".unpacked";
  // Clears a leftover of an earlier run that stopped between unpacking and renaming.
  std::remove((dir + "/" + staged).c_str());
  auto path = Decompress(local, staged);
  if (!path) {
    return path.error();
  }
  if (path->empty()) {
    return err("archive " + archiveName + " holds no file");
  }
  const std::string target = dir + "/" + targetName;
  // When the rename fails, the unpacked copy is removed and the previous executable stays in
  // place.
  if (::rename(path->c_str(), target.c_str()) != 0) {
    std::remove(path->c_str());
    return err("rename " + *path + " failed");
  }
  return target;
}

Result<std::string> ArtUpdateOps(const UpgradeSettings& s) {
  if (s.distUrl.empty()) {
    return err("no distribution location (BN_DIST_URL)");
  }
  std::string url = s.distUrl;
  // back() needs a text that is not empty, which the check above ensures.
  if (url.back() != '/') {
    url += '/';
  }
  url += kUpgradeArchive;
  auto result = FetchVerified(s, kUpgradeArchive, util::Branding().ART_NAME, url);
  if (!result) {
    return result.error();
  }
  util::DbgLog("file", *result, "updated from", util::RedactUrl(url));
  Env env = GetEnv();
  // Without a recorded daemon there is nothing to restart, and the replaced executable alone
  // counts as success.
  if (env.DaemonId.empty()) {
    (void)SetEnv(Env{});
    return result;
  }
  auto socket = EngineSocketFromEnvironment();
  if (!socket) {
    return socket.error();
  }
  Engine engine(*socket);
  // An error here is returned although the new executable is already in place; the running daemon
  // has then not been restarted by this call.
  if (auto r = engine.RestartContainer(env.DaemonId); !r) {
    util::DbgLog("failed restart daemon.");
    return r.error();
  }
  util::DbgLog("container id", env.DaemonId, "has been restarted.");
  return result;
}

Result<std::string> FetchArt(const UpgradeSettings& s, const std::string& url, const std::string& name,
                             const std::string& revision) {
  // The revision becomes a file name in the user directory, so it must not lead out of it.
  if (revision.empty() || revision.find('/') != std::string::npos || revision == "..") {
    return err("the revision is not a file name: " + revision);
  }
  std::string u = url;
  const std::string key = "{{" + name + "}}";
  // The search goes on behind the inserted text, so a revision that itself contains the key cannot
  // loop forever. With "r7", "{{contRev}}/agent-{{contRev}}.tgz" becomes "r7/agent-r7.tgz".
  for (size_t at = u.find(key); at != std::string::npos; at = u.find(key, at + revision.size())) {
    u.replace(at, key.size(), revision);
  }
  util::DbgLog(util::RedactUrl(u));
  // Cuts off query and fragment, whose slashes would otherwise confuse the search for the archive
  // name.
  std::string path = u.substr(0, u.find_first_of("?#"));
  size_t slash = path.rfind('/');
  std::string archive = slash == std::string::npos ? path : path.substr(slash + 1);
  // The last test catches a URL with a host but no path: its last slash belongs to "://", and the
  // host would be taken for the archive name.
  if (archive.empty() || path.find("://") == std::string::npos || slash < path.find("://") + 3) {
    return err("no archive name in " + util::RedactUrl(u));
  }
  return FetchVerified(s, archive, revision, u);
}

}  // namespace bn::watcher
