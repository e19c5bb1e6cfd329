/*
 * Moves one file per transfer between the local disk and the relay, and prints how far it has
 * come. A request is split into source and target, and a name must pass ResolveTransferName before
 * OpenTransferFile opens it for receiving or sending. Received data collects in a hidden file
 * beside its final name and appears there on Commit; whatever is not committed is removed by
 * Abandon, at the latest in the destructor. FileSource and FileSink fit the files to the relay's
 * reads and writes and report byte counts to a callback, the kind of count TransferProgress adds
 * up.
 */
#include "tunnel/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "tunnel/control.hpp"
#include "tunnel/relay.hpp"
#include "util/files.hpp"
#include "util/helpers.hpp"
#include "util/log.hpp"

namespace bn::tunnel {

namespace {
// Reads errno, so it has to run before any other system call. The error paths below build their
// text first and clean up afterwards for that reason.
std::string sysError(const std::string& what, const std::string& name) {
  return what + " " + name + ": " + std::strerror(errno);
}

// The longest suffix a renamed copy gets: "_", ten digits of seconds, "_" and a try count.
constexpr std::string_view kWorstSuffix = "_9999999999_99";
// Stands for a bind id of ten characters when message sizes are measured.
constexpr std::string_view kWorstBindId = "XXXXXXXXXX";
// The limit has two digits, as the try count in kWorstSuffix does. A higher limit needs a longer
// suffix there, or NameFitsMessages measures too little.
constexpr int kRenameTries = 99;
}  // namespace

Result<TransferRequest> ParseTransfer(bool upload, std::string_view value) {
  // "a.txt : b.txt" gives source "a.txt" and target "b.txt". Pieces after the second are ignored,
  // so a name cannot contain a colon: "a:b:c" gives "a" and "b". Empty pieces pass here and are
  // refused by ResolveTransferName.
  const auto pieces = util::Split(value, ':');
  if (pieces.size() < 2) {
    return err("runtime error: index out of range [1] with length " + std::to_string(pieces.size()));
  }
  TransferRequest r;
  r.upload = upload;
  r.source = util::TrimSpace(pieces[0]);
  r.target = util::TrimSpace(pieces[1]);
  return r;
}

// Works on the text alone and does not touch the file system. A name that passes is returned
// unchanged.
Result<std::string> ResolveTransferName(std::string_view name) {
  if (name.empty()) {
    return err("empty file name");
  }
  if (name.front() == '/') {
    return err("file name " + std::string(name) + " is absolute; names are taken below the working directory");
  }
  // The unsigned type matters: with a signed char, bytes from 0x80 up, as in UTF-8 names, would be
  // negative and count as control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      return err("file name holds a control character");
    }
  }
  // Whole components are compared, so "a/../b" is refused while "a..b" passes. "a//b" and "a/"
  // fail on their empty component.
  for (const std::string& part : util::Split(name, '/')) {
    if (part == "..") {
      return err("file name " + std::string(name) + " leaves the working directory");
    }
    if (part.empty() || part == ".") {
      return err("file name " + std::string(name) + " has an empty or \".\" component");
    }
  }
  return std::string(name);
}

bool NameFitsMessages(std::string_view name) {
  // A renamed copy can be 14 bytes longer than the name, so its message is measured with the
  // longest suffix. Composing the real messages also counts whatever ComposeControl adds around
  // the fields.
  const std::string renamed = std::string(name) + std::string(kWorstSuffix);
  for (const std::string& m :
       {ComposeControl({{MSG_CODE, FILE_NAME}, {RESPNSE_DATA, name}, {BIND_ID, kWorstBindId}}),
        ComposeControl({{MSG_CODE, FTP_RESPNSE_FILE_NAME_UPLOAD}, {BIND_ID, kWorstBindId}, {RESPNSE_DATA, name}}),
        ComposeControl({{MSG_CODE, FILE_RENAMED}, {RESPNSE_DATA, renamed}, {BIND_ID, kWorstBindId}})}) {
    if (m.size() > MAX_CONTROL_PAYLOAD) {
      return false;
    }
  }
  return true;
}

// Accepts decimal digits and nothing else, so a sign or a space is a syntax error and the result
// is never negative.
Result<std::int64_t> ReadFileSize(std::string_view text) {
  if (text.empty()) {
    return err("strconv.ParseInt: parsing \"" + std::string(text) + "\": invalid syntax");
  }
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return err("strconv.ParseInt: parsing \"" + std::string(text) + "\": invalid syntax");
    }
    const int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. The maximum ends in 5807: with
    // v at 922337203685477580, a digit 7 still fits, but for 8 the bound drops to
    // 922337203685477579 and the value is refused.
    if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
      return err("strconv.ParseInt: parsing \"" + std::string(text) + "\": value out of range");
    }
    v = v * 10 + d;
  }
  return v;
}

std::string RenamedCopy(std::string_view name, std::int64_t unixSeconds, int attempt) {
  std::string out = std::string(name) + "_" + std::to_string(unixSeconds);
  // The first try has no count: "a.txt" at second 1700000000 becomes "a.txt_1700000000", and the
  // second try "a.txt_1700000000_2".
  if (attempt >= 2) {
    out += "_" + std::to_string(attempt);
  }
  return out;
}

// --- receiving

Result<std::unique_ptr<ReceivingFile>> ReceivingFile::Open(const std::string& name,
                                                           std::chrono::system_clock::time_point now) {
  // An early return destroys f, and its destructor cleans up by the fields set so far. name_ and
  // reserved_ are therefore set after an open has succeeded, not before.
  std::unique_ptr<ReceivingFile> f(new ReceivingFile());
  // O_EXCL makes the open fail on an existing file, so success means this transfer created the
  // name and may delete it again. The empty file holds the name until Commit.
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, FTP_FILE_ATTR);
  if (fd >= 0) {
    f->name_ = name;
    f->reserved_ = true;
    ::close(fd);
  } else if (errno != EEXIST) {
    return err(sysError("open", name));
  } else {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
      return err(sysError("stat", name));
    }
    if (!S_ISREG(st.st_mode)) {
      return err("open " + name + ": not a regular file");
    }
    if (st.st_size == 0) {
      // reserved_ stays false because the file was there before, so Abandon leaves it in place.
      f->name_ = name;  // an empty file takes the data as it is
    } else {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
      // A taken name leads to the next try, while any other error ends the search at once. If all
      // tries are used up, name_ is still empty, which the test after the loop relies on.
      for (int attempt = 1; attempt <= kRenameTries && f->name_.empty(); ++attempt) {
        const std::string copy = RenamedCopy(name, secs, attempt);
        fd = ::open(copy.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, FTP_FILE_ATTR);
        if (fd >= 0) {
          ::close(fd);
          f->name_ = copy;
          f->reserved_ = true;
          f->renamed_ = true;
        } else if (errno != EEXIST) {
          return err(sysError("open", copy));
        }
      }
      if (f->name_.empty()) {
        return err("open " + name + ": no free name for a newer copy");
      }
    }
  }
  // The data is written beside its name, hidden, and moved under it on Commit.
  const size_t slash = f->name_.rfind('/');
  // The part file goes into the target's own directory, so the later rename stays within one
  // directory. "in/a.txt" is received as "in/.a.txt.part-" plus eight random characters.
  const std::string dir = slash == std::string::npos ? std::string() : f->name_.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? f->name_ : f->name_.substr(slash + 1);
  for (int i = 0; i < 8 && f->fd_ < 0; ++i) {
    f->temp_ = dir + "." + base + ".part-" + util::RandStringRunes(8, false);
    f->fd_ = ::open(f->temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, FTP_FILE_ATTR);
    if (f->fd_ < 0 && errno != EEXIST) {
      const std::string e = sysError("open", f->temp_);
      // Clearing temp_ keeps Abandon from unlinking a path this transfer did not create; a
      // reserved name is still released.
      f->temp_.clear();
      f->Abandon();
      return err(e);
    }
  }
  if (f->fd_ < 0) {
    f->temp_.clear();
    f->Abandon();
    return err("open " + f->name_ + ": no free name for the data being received");
  }
  return f;
}

// Seen from the side that holds the file: an upload is received into target, a download is read
// from source. Just one of the two is set on success.
Result<TransferFile> OpenTransferFile(std::string_view name, bool upload) {
  auto path = ResolveTransferName(name);
  if (!path) {
    return path.error();
  }
  TransferFile f;
  if (upload) {
    auto opened = ReceivingFile::Open(*path);
    if (!opened) {
      return opened.error();
    }
    f.target = std::move(*opened);
  } else {
    auto opened = SendingFile::Open(*path);
    if (!opened) {
      return opened.error();
    }
    f.source = std::move(*opened);
  }
  return f;
}

ReceivingFile::~ReceivingFile() { Abandon(); }

Result<> ReceivingFile::Write(std::string_view data) {
  if (fd_ < 0) {
    return err("write " + name_ + ": file is closed");
  }
  if (auto r = util::WriteAll(fd_, data, name_); !r) {
    return r;
  }
  // Counts complete writes; a failed one adds nothing, even if part of the data reached the disk.
  written_ += static_cast<std::int64_t>(data.size());
  return ok();
}

Result<> ReceivingFile::Commit() {
  if (done_) {
    return err("commit " + name_ + ": file is closed");
  }
  // The descriptor is given up before the close, so Abandon cannot close the same number a second
  // time if the close fails.
  const int fd = std::exchange(fd_, -1);
  // close can report a write error that came late, so its failure counts as lost data and the part
  // file is discarded.
  if (::close(fd) != 0) {
    const std::string e = sysError("close", temp_);
    Abandon();
    return err(e);
  }
  // The rename replaces the empty file under that name in one step, so a reader finds either the
  // empty file or the whole content.
  if (::rename(temp_.c_str(), name_.c_str()) != 0) {
    const std::string e = sysError("rename", temp_);
    Abandon();
    return err(e);
  }
  done_ = true;
  return ok();
}

void ReceivingFile::Abandon() {
  // Makes repeated calls harmless, and after a Commit it stops the destructor from deleting the
  // finished file.
  if (done_) {
    return;
  }
  done_ = true;
  if (fd_ >= 0) {
    ::close(std::exchange(fd_, -1));
  }
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
  }
  // Removes the name if this transfer created it; an empty file that was there before stays.
  if (reserved_) {
    ::unlink(name_.c_str());
  }
}

// --- sending

Result<std::unique_ptr<SendingFile>> SendingFile::Open(const std::string& name) {
  std::unique_ptr<SendingFile> f(new SendingFile());
  f->fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (f->fd_ < 0) {
    return err(sysError("open", name));
  }
  struct stat st {};
  // Asks the open descriptor rather than the name, so type and size belong to the file that will
  // be read even if the name is replaced meanwhile. The early returns leave closing to the
  // destructor of f.
  if (::fstat(f->fd_, &st) != 0) {
    return err(sysError("stat", name));
  }
  if (!S_ISREG(st.st_mode)) {
    return err("open " + name + ": not a regular file");
  }
  f->size_ = st.st_size;
  return f;
}

SendingFile::~SendingFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

FileSource::FileSource(SendingFile& f, ProgressFn progress)
    : f_(f), progress_(std::move(progress)), buf_(std::make_unique<char[]>(RELAY_READ_SIZE)) {}

// Reads of a local file take microseconds: they run on the session's thread.
Task<Read<std::string_view>> FileSource::read() {
  for (;;) {
    const ssize_t n = ::read(f_.fd(), buf_.get(), RELAY_READ_SIZE);
    if (n > 0) {
      if (progress_) {
        progress_(n);
      }
      // The view points into buf_, so it holds until the next read overwrites it.
      co_return std::string_view(buf_.get(), static_cast<size_t>(n));
    }
    if (n == 0) {
      co_return StreamEnd{EndKind::Eof, "EOF"};
    }
    // A read interrupted by a signal is tried again; other errors end the stream.
    if (errno != EINTR) {
      co_return StreamEnd{EndKind::Failure, std::strerror(errno)};
    }
  }
}

Task<Result<>> FileSink::write(std::string_view data) {
  auto r = f.Write(data);
  // Progress counts data after a successful write, so a failed block is not shown as received.
  if (r && progress) {
    progress(static_cast<std::int64_t>(data.size()));
  }
  co_return r;
}

// --- progress

TransferProgress::TransferProgress(bool upload, bool terminal)
    : upload_(upload), terminal_(terminal), start_(std::chrono::steady_clock::now()) {}

namespace {
std::string mib(double bytes) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f MiB", bytes / (1024.0 * 1024.0));
  return b;
}
}  // namespace

// With 512 of 2048 bytes after 2 seconds, the fraction is 0.25: 7 of 30 marks, 25 %, and 1536
// bytes left at 256 a second give "00:06". An empty file counts as complete.
std::string TransferProgress::Bar(std::int64_t done, std::int64_t total, std::chrono::duration<double> elapsed) {
  constexpr int kWidth = 30;
  const double fraction = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
  const int filled = static_cast<int>(fraction * kWidth);
  const int percent = static_cast<int>(fraction * 100);
  const double secs = elapsed.count();
  const double rate = secs > 0 ? static_cast<double>(done) / secs : 0;
  std::string left = "--:--";
  // The time left stays "--:--" without a rate or when more than the total has arrived. Minutes do
  // not roll over into hours: 3700 seconds print as "61:40".
  if (rate > 0 && done <= total) {
    const auto remaining = static_cast<std::int64_t>(static_cast<double>(total - done) / rate);
    char b[48];
    std::snprintf(b, sizeof b, "%02lld:%02lld", static_cast<long long>(remaining / 60),
                  static_cast<long long>(remaining % 60));
    left = b;
  }
  char line[160];
  // The fill is clamped because done can pass total, and a negative count cast to size_t would ask
  // for a huge string. The temporary strings live until the call returns, so their c_str()
  // pointers hold.
  std::snprintf(line, sizeof line, "[%s%s] %3d %% %lld/%lld bytes %s/s %s left",
                std::string(static_cast<size_t>(std::clamp(filled, 0, kWidth)), '#').c_str(),
                std::string(static_cast<size_t>(kWidth - std::clamp(filled, 0, kWidth)), '.').c_str(), percent,
                static_cast<long long>(done), static_cast<long long>(total), mib(rate).c_str(), left.c_str());
  return line;
}

void TransferProgress::add(std::int64_t bytes) {
  done_ += bytes;
  show(false);
}

void TransferProgress::finish() {
  // The closing line is printed once, however often finish() is called.
  if (finished_) {
    return;
  }
  finished_ = true;
  show(true);
}

void TransferProgress::show(bool final) {
  const auto now = std::chrono::steady_clock::now();
  // A terminal is redrawn ten times a second, plain output once a second.
  if (!final && now - shown_ < (terminal_ ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1000))) {
    return;
  }
  shown_ = now;
  const std::chrono::duration<double> elapsed = now - start_;
  std::string text;
  // A negative total means that the size is unknown; a running count and the average rate since
  // the start then replace the bar.
  if (total_ >= 0) {
    text = Bar(done_, total_, elapsed);
  } else {
    char b[96];
    const long long kb = done_ / 1024;
    std::snprintf(b, sizeof b, " *****  %.2lld kb %s. %.0f kbyte/s.", kb, upload_ ? "uploaded" : "downloaded",
                  elapsed.count() > 0 ? static_cast<double>(kb) / elapsed.count() : 0.0);
    text = b;
  }
  if (terminal_) {
    // The carriage return draws over the previous state on the same line, and the final call ends
    // that line. Other output gets a full line each time.
    util::PlainOut("\r" + text + (final ? "\n" : ""));
  } else {
    util::PlainOut(text + "\n");
  }
}

}  // namespace bn::tunnel
