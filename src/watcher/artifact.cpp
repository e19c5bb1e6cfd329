/*
 * Fetches an agent archive over HTTP and unpacks it in the per-user directory. The response body
 * is streamed to disk chunk by chunk through a sink, so it is not gathered in memory here. ArtOps
 * removes the old files, downloads, then unpacks, and a failed download or unpacking ends the
 * sequence with its error.
 */
#include "watcher/artifact.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "settings/proxy.hpp"
#include "net/http_client.hpp"
#include "watcher/archive.hpp"
#include "util/branding.hpp"
#include "util/helpers.hpp"
#include "util/log.hpp"

namespace bn::watcher {

Result<> DownloadArt(const std::string& url, const std::string& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    Error e = err("open " + file + ": " + std::strerror(errno));
    util::ErrLog("error create target file", e);
    return e;
  }
  // The sink can only answer true or false, so the reason for a failed write is kept here until
  // SendHttp returns.
  std::optional<Error> copyError;
  net::BodySink toFile = [&](std::string_view chunk) {
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        copyError = err("write " + file + ": " + std::strerror(errno));
        return false;
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  net::HttpRequest req;
  req.url = url;
  req.proxy = settings::ProxySetting(url);
  auto answer = net::SendHttp(req, toFile);
  // close() can report a write error that was delayed; an earlier write error is kept in
  // preference to it.
  if (::close(fd) != 0 && !copyError) {
    copyError = err("close " + file + ": " + std::strerror(errno));
  }
  // Failures are reported in this order: the exchange itself, a status outside 200 to 299, then
  // the local file.
  if (!answer) {
    util::ErrLog("error download file stream", answer.error());
    return answer.error();
  }
  if (answer->status < 200 || answer->status > 299) {
    Error e = err("bad status: " + std::to_string(answer->status));
    util::ErrLog("error download file stream", e);
    return e;
  }
  if (copyError) {
    util::ErrLog("error copy stream to target file", *copyError);
    return *copyError;
  }
  return ok();
}

Result<std::string> ArtOps(const std::string& archiveName, const std::string& targetName, const std::string& url) {
  std::string local = util::UserDir() + "/" + archiveName;
  std::string target = util::UserDir() + "/" + targetName;
  util::DbgLog(local, target);
  for (const std::string& f : {local, target}) {
    // Removal also fails when there is no such file, as on a first run, so a failure is only
    // logged.
    if (std::remove(f.c_str()) != 0) {
      util::DbgLog("error remove file", f);
    }
  }
  util::DbgLog("downloadURL", util::RedactUrl(url));
  if (auto r = DownloadArt(url, local); !r) {
    return r.error();
  }
  auto path = watcher::Decompress(local, targetName);
  if (!path) {
    return path.error();
  }
  util::DbgLog(*path);
  return path;
}

}  // namespace bn::watcher
