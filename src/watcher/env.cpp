/*
 * Keeps two ids across runs in a small file of the per-user folder, with a copy in memory. SetEnv
 * encodes the record, writes the file and then replaces the copy; GetEnv returns the copy when
 * there is one and otherwise reads and decodes the file. The record is a tag followed by name and
 * value texts, each preceded by its length. The mutex guards the copy, not the file.
 */
#include "watcher/env.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "util/branding.hpp"
#include "util/log.hpp"

namespace bn::watcher {
namespace {

constexpr std::string_view kTag = "BNENV\x01";

std::mutex envMu;
// Empty until a SetEnv succeeds; GetEnv does not fill it.
std::optional<Env> envKept;

std::string envPath() { return util::UserDir() + "/.env"; }

// Seven bits a byte, lowest first, the high bit set while more follow: 300 becomes AC 02.
void putVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void putText(std::string& out, std::string_view s) {
  putVarint(out, s.size());
  out += s;
}

Result<std::string> takeText(std::string_view& in) {
  std::uint64_t len = 0;
  for (int shift = 0;; shift += 7) {
    // Shifts run from 0 to 63, so a length takes at most ten bytes.
    if (in.empty() || shift > 63) {
      return err("unexpected EOF");
    }
    unsigned char b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    len |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) {
      break;
    }
  }
  // Needed before substr, which would silently shorten the text instead of failing.
  if (len > in.size()) {
    return err("unexpected EOF");
  }
  std::string s(in.substr(0, len));
  in.remove_prefix(len);
  return s;
}

std::string sysText(const char* op, const std::string& path) {
  return std::string(op) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::string EncodeEnv(const Env& env) {
  std::string out(kTag);
  putText(out, "DaemonId");
  putText(out, env.DaemonId);
  putText(out, "WatcherId");
  putText(out, env.WatcherId);
  return out;
}

Result<> DecodeEnv(std::string_view in, Env& env) {
  if (in.substr(0, kTag.size()) != kTag) {
    return err(in.empty() ? "EOF" : "not an environment record");
  }
  in.remove_prefix(kTag.size());
  while (!in.empty()) {
    auto name = takeText(in);
    if (!name) {
      return name.error();
    }
    auto value = takeText(in);
    if (!value) {
      return value.error();
    }
    // Pairs may come in any order and unknown names are skipped. Fields set before a later failure
    // keep their values.
    if (*name == "DaemonId") {
      env.DaemonId = std::move(*value);
    } else if (*name == "WatcherId") {
      env.WatcherId = std::move(*value);
    }
  }
  return ok();
}

Result<> SetEnv(const Env& env) {
  const std::string path = envPath();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) {
    Error e = err(sysText("open", path));
    util::DbgLog("EnvironmentPersistence > os.OpenFile8 failed", e);
    return e;
  }
  std::string bytes = EncodeEnv(env);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // A write may take only part of the bytes, so the loop goes on with the rest.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // The text is built before close, which could change errno.
      Error e = err(sysText("write", path));
      ::close(fd);
      util::DbgLog("EnvironmentPersistence > Encode:", e);
      return e;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  // Reached only after every byte is written; a failed write leaves the earlier copy in use.
  std::lock_guard lk(envMu);
  envKept = env;
  return ok();
}

// Reports no failure to the caller: without a readable file the ids keep their defaults.
Env GetEnv() {
  {
    std::lock_guard lk(envMu);
    if (envKept) {
      return *envKept;
    }
  }
  const std::string path = envPath();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Env env;
  if (fd < 0) {
    util::DbgLog("EnvironmentPersistence > os.Open failed", sysText("open", path));
    return env;
  }
  std::string bytes;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      break;  // decoded below as far as it was read
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (auto r = DecodeEnv(bytes, env); !r) {
    util::DbgLog("EnvironmentPersistence > Decode:", r.error());
  }
  return env;
}

}  // namespace bn::watcher
