#pragma once
// File transfer through the tunnel: the names a transfer may use, the file it reads or receives,
// and the file ends of the relay pump. Both ends of a transfer (the client role, and the server
// side in x:server or gw:server) use these.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/wsocket.hpp"
#include "util/error.hpp"

namespace bn::tunnel {

// Permission bits of a received file (0755).
inline constexpr unsigned FTP_FILE_ATTR = 0755;

// A transfer asked for with -fup (upload) or -fdw (download): "source:target".
struct TransferRequest {
  bool upload = true;
  std::string source;
  std::string target;
  // The name on the server side, which travels in d1: the target of an upload, the source of a
  // download.
  const std::string& remoteName() const { return upload ? target : source; }
  const std::string& localName() const { return upload ? source : target; }
};

// Splits the value at ":" (only the first two pieces count), trimmed of blanks.
Result<TransferRequest> ParseTransfer(bool upload, std::string_view value);

// A transferred file's name as a path below the working directory: relative, without "." or ".."
// components, empty components or control characters. Anything else is refused.
Result<std::string> ResolveTransferName(std::string_view name);

// Whether every control message that carries the name (d1, d4, d5, and e2 with a renamed copy)
// fits in a ping frame. A longer name is refused before the transfer starts.
bool NameFitsMessages(std::string_view name);

// A file size as a decimal int64 (d3): digits only, no sign, no overflow.
Result<std::int64_t> ReadFileSize(std::string_view text);

// The name a received file gets when name exists and is not empty: name, "_", the Unix seconds,
// and for the n-th further try "_" n (n >= 2).
std::string RenamedCopy(std::string_view name, std::int64_t unixSeconds, int attempt);

// A file being received. The bytes go to a hidden file beside the target and take the target's
// name only on Commit, so a transfer that ends early leaves nothing under that name. The name is
// chosen at Open: the target when it is missing or empty, else the first free renamed copy,
// created exclusively so that two transfers never share it.
class ReceivingFile {
 public:
  // name: resolved already. now: the clock that names a renamed copy.
  static Result<std::unique_ptr<ReceivingFile>> Open(const std::string& name,
                                                     std::chrono::system_clock::time_point now =
                                                         std::chrono::system_clock::now());
  ~ReceivingFile();
  ReceivingFile(const ReceivingFile&) = delete;
  ReceivingFile& operator=(const ReceivingFile&) = delete;

  // The name the data goes to, and whether it differs from the one asked for.
  const std::string& name() const { return name_; }
  bool renamed() const { return renamed_; }
  std::int64_t written() const { return written_; }
  Result<> Write(std::string_view data);
  // Moves the data under its name.
  Result<> Commit();
  // Drops the data, and the name if Open created it.
  void Abandon();

 private:
  ReceivingFile() = default;
  std::string name_, temp_;
  bool renamed_ = false;
  bool reserved_ = false;  // Open created name_ (empty) to hold it
  bool done_ = false;
  int fd_ = -1;
  std::int64_t written_ = 0;
};

// A file being sent.
class SendingFile {
 public:
  static Result<std::unique_ptr<SendingFile>> Open(const std::string& name);
  ~SendingFile();
  SendingFile(const SendingFile&) = delete;
  SendingFile& operator=(const SendingFile&) = delete;
  std::int64_t size() const { return size_; }
  int fd() const { return fd_; }

 private:
  SendingFile() = default;
  int fd_ = -1;
  std::int64_t size_ = 0;
};

// The file a serving end moves for a transfer of name: created to receive an upload, opened to
// send a download. Fails for a refused name or a file that cannot be created or opened.
struct TransferFile {
  std::unique_ptr<ReceivingFile> target;  // an upload's
  std::unique_ptr<SendingFile> source;    // a download's
};
Result<TransferFile> OpenTransferFile(std::string_view name, bool upload);

// Whether a stream ended because its sender had sent everything (not reset, cut or timed out).
inline bool EndedWhole(const StreamEnd& end) { return end.kind == EndKind::Eof || end.kind == EndKind::CloseFrame; }

// Counts what passes, for a progress display.
using ProgressFn = std::function<void(std::int64_t bytes)>;

// The pump's file ends: RELAY_READ_SIZE reads, end of file as EndKind::Eof.
class FileSource {
 public:
  explicit FileSource(SendingFile& f, ProgressFn progress = {});
  Task<Read<std::string_view>> read();

 private:
  SendingFile& f_;
  ProgressFn progress_;
  std::unique_ptr<char[]> buf_;
};

struct FileSink {
  ReceivingFile& f;
  ProgressFn progress;
  Task<Result<>> write(std::string_view data);
};

// What a client shows while a transfer runs: on a terminal a bar (bytes, percent, rate, time
// left) once the size is known, else a line of kilobytes and rate; plain lines when the console
// is not a terminal.
class TransferProgress {
 public:
  TransferProgress(bool upload, bool terminal);
  void setTotal(std::int64_t total) { total_ = total; }
  void add(std::int64_t bytes);
  // The last display, and the line break that ends it.
  void finish();
  // The bar's text for done of total bytes after elapsed: exposed for tests.
  static std::string Bar(std::int64_t done, std::int64_t total, std::chrono::duration<double> elapsed);

 private:
  void show(bool final);
  bool upload_, terminal_;
  std::int64_t total_ = -1, done_ = 0;
  std::chrono::steady_clock::time_point start_, shown_;
  bool finished_ = false;
};

}  // namespace bn::tunnel
