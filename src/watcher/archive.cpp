/*
 * Unpacks a gzip-compressed tar as a stream: libarchive reads the open file, Decompress walks the
 * entries in archive order, and copyEntry moves a regular file's data to disk. An entry is judged
 * by its name first and then by its kind. The first refused or failed entry ends the walk, and
 * whatever was written before it stays on disk. The loop reports through one outcome variable, so
 * the input is closed in a single place after it.
 */
#include "watcher/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "util/helpers.hpp"
#include "util/log.hpp"

namespace bn::watcher {
namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Reads errno, so call it directly after the failed system call.
Error sysError(const char* op, const std::string& path) {
  return err(std::string(op) + " " + path + ": " + std::strerror(errno));
}

// Names that would land outside the output directory.
bool unsafeName(std::string_view name) {
  if (!name.empty() && name.front() == '/') {
    return true;
  }
  // Whole pieces are compared: "a/../b" is refused, "a..b" is not.
  for (const std::string& piece : util::Split(name, '/')) {
    if (piece == "..") {
      return true;
    }
  }
  return false;
}

// The tar type flag of an entry that is neither a regular file nor a directory.
char typeFlag(archive_entry* e) {
  // Asked first because libarchive marks a hard link by its link target, not by a file type of its
  // own.
  if (archive_entry_hardlink(e)) {
    return '1';
  }
  switch (archive_entry_filetype(e)) {
    case AE_IFLNK:
      return '2';
    case AE_IFCHR:
      return '3';
    case AE_IFBLK:
      return '4';
    case AE_IFIFO:
      return '6';
    default:
      return '?';
  }
}

Result<> copyEntry(archive* a, int fd, const std::string& path) {
  char buf[65536];
  while (true) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) {
      return ok();
    }
    if (n < 0) {
      return err(archive_error_string(a) ? archive_error_string(a) : "archive read failed");
    }
    // write() may take less than it was given: if 40000 of 65536 bytes go out, the next round
    // sends the remaining 25536.
    for (la_ssize_t done = 0; done < n;) {
      ssize_t w = ::write(fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) {
        continue;
      }
      if (w < 0) {
        return sysError("write", path);
      }
      done += w;
    }
  }
}

Error archiveError(archive* a) {
  return err(archive_error_string(a) ? archive_error_string(a) : "archive read failed");
}

}  // namespace

Result<std::string> Decompress(const std::string& archivePath, const std::string& targetName) {
  int in = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return sysError("open", archivePath);
  }
  // archive_read_open_fd leaves the descriptor to the caller, so freeing the reader does not close
  // it.
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  archive_read_support_format_tar(a.get());
  // Gzip is required, not merely recognised: a plain tar is not an agent archive.
  if (archive_read_append_filter(a.get(), ARCHIVE_FILTER_GZIP) != ARCHIVE_OK ||
      archive_read_open_fd(a.get(), in, 65536) != ARCHIVE_OK) {
    Error e = archiveError(a.get());
    ::close(in);
    return e;
  }
  size_t slash = archivePath.rfind('/');
  // "/a/b.tgz" gives "/a" and "b.tgz" gives "."; "/b.tgz" gives "", which becomes the root again
  // when "/" and a name are appended.
  const std::string outDir = slash == std::string::npos ? "." : slash == 0 ? "" : archivePath.substr(0, slash);
  std::string result;
  Result<std::string> outcome = result;
  while (true) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) {
      outcome = result;
      break;
    }
    // libarchive's codes fall with severity; a warning still delivers a usable entry, so only
    // worse results stop here.
    if (rc < ARCHIVE_WARN) {
      outcome = archiveError(a.get());
      break;
    }
    const char* rawName = archive_entry_pathname(e);
    std::string name = rawName ? rawName : "";
    if (unsafeName(name)) {
      outcome = err("ExtractTarGz: refused entry name: " + name);
      break;
    }
    if (!archive_entry_hardlink(e) && archive_entry_filetype(e) == AE_IFDIR) {
      std::string dir = outDir + "/" + name;
      // Creates the last component only, so a parent directory must exist or come earlier in the
      // archive.
      if (::mkdir(dir.c_str(), 0700) != 0) {
        outcome = sysError("mkdir", dir);
        break;
      }
      continue;
    }
    if (archive_entry_hardlink(e) || archive_entry_filetype(e) != AE_IFREG) {
      outcome = err(std::string("ExtractTarGz: uknown type: ") + typeFlag(e) + " in " + name);
      break;
    }
    std::string target = outDir + "/" + targetName;
    // The entry's own name plays no part in the path, so with several regular files each one
    // truncates the one before and the last remains.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    if (fd < 0) {
      Error created = sysError("open", target);
      util::ErrLog("create decompressed file err", created);
      outcome = created;
      break;
    }
    auto copied = copyEntry(a.get(), fd, target);
    ::close(fd);
    if (!copied) {
      util::ErrLog("decompress to target err", copied.error());
      outcome = copied.error();
      break;
    }
    result = target;
  }
  ::close(in);
  return outcome;
}

}  // namespace bn::watcher
