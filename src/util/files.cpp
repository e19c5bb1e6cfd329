/*
 * Reads and writes whole files through POSIX descriptors and returns failures as values. A name
 * first goes through PathBelowWorkDir(), which rebuilds it under the working directory; only
 * ReadOperatorFile() lets an absolute path past that step. The resulting full path is what gets
 * opened, while error texts carry the name the caller gave. Writing goes through WriteAll(), and
 * the function that opened a descriptor also closes it.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/log.hpp"

namespace bn::util {
namespace {

Error sysError(const std::string& op, const std::string& path) {
  // Uses errno, so it must be called before anything else that could change it.
  return err(op + " " + path + ": " + std::strerror(errno));
}

}  // namespace

Result<> WriteAll(int fd, std::string_view bytes, std::string_view name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return sysError("write", std::string(name));
    }
    // A write may take only part of the bytes: if 4 of 10 went out, the next round starts at the
    // fifth.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

std::string CURRENT_PATH() {
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) {
    ErrLog("getwd", std::strerror(errno));
    return {};
  }
  return buf;
}

std::string GetPath(const std::vector<std::string>& names) {
  std::string p = CURRENT_PATH();
  for (const std::string& n : names) {
    p += "/" + n;
  }
  return p;
}

Result<std::string> PathBelowWorkDir(std::string_view path) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string piece(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    // Whole components are compared, so "a..b" is an ordinary name while "a/../b" is refused.
    if (piece == "..") {
      return err("open " + std::string(path) + ": path escapes the working directory");
    }
    pieces.push_back(piece);
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  // A leading slash yields an empty first piece: with working directory "/w", "/etc/x" becomes
  // "/w//etc/x", which the system reads as "/w/etc/x".
  return GetPath(pieces);
}

namespace {

// Reads the file at full; failures name it as path.
Result<std::string> readAt(const std::string& full, std::string_view path) {
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return sysError("open", std::string(path));
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Built before the close, which could overwrite errno.
      Error e = sysError("read", std::string(path));
      ::close(fd);
      return e;
    }
    // Zero bytes mean the end of the file; an empty file gives an empty string, not an error.
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> ReadFile(std::string_view path) {
  auto full = PathBelowWorkDir(path);
  if (!full) {
    return full.error();
  }
  return readAt(*full, path);
}

Result<std::string> ReadOperatorFile(std::string_view path) {
  if (path.starts_with('/')) {
    return readAt(std::string(path), path);
  }
  return ReadFile(path);
}

Result<> SaveToFile(std::string_view name, std::string_view bytes) {
  auto full = PathBelowWorkDir(name);
  if (!full) {
    return full.error();
  }
  // O_TRUNC drops the old content at the open, before the first write.
  int fd = ::open(full->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return sysError("open", std::string(name));
  }
  auto r = WriteAll(fd, bytes, name);
  ::close(fd);
  return r;
}

Result<> AppendToFile(std::string_view name, std::string_view bytes) {
  auto full = PathBelowWorkDir(name);
  if (!full) {
    return full.error();
  }
  // Without O_CREAT a missing file is an "open" error. O_APPEND puts each write at the end of the
  // file as it is then, even if another process has made it longer.
  int fd = ::open(full->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    return sysError("open", std::string(name));
  }
  auto r = WriteAll(fd, bytes, name);
  ::close(fd);
  return r;
}

}  // namespace bn::util
