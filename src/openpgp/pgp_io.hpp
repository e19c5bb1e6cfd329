#pragma once
// Byte streams for OpenPGP files: files that only appear once complete, ASCII armor with its CRC-24,
// and zlib/deflate stages. Every stage works on bounded buffers, so files of any size stream through
// with flat memory.
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace bn::openpgp {

inline constexpr size_t CHUNK = 64 * 1024;

class Sink {
 public:
  virtual ~Sink() = default;
  virtual Result<> write(std::string_view bytes) = 0;
  // Flushes what the stage holds and ends it; the stage below is not closed.
  virtual Result<> close() = 0;
};

class Source {
 public:
  virtual ~Source() = default;
  // Up to n bytes; 0 at the end.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// Reads exactly n bytes; "unexpected end of data" when the source ends first.
Result<> readFull(Source& in, char* buf, size_t n);
Result<std::string> readFull(Source& in, size_t n);
// Reads to the end, discarding.
Result<> drain(Source& in);
// Copies to the end.
Result<> copy(Source& in, Sink& out);

// A file below the working directory, read from the start.
class FileSource : public Source {
 public:
  static Result<std::unique_ptr<FileSource>> open(std::string_view name);
  ~FileSource() override;
  Result<size_t> read(char* buf, size_t n) override;

 private:
  explicit FileSource(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_;
  std::string name_;
};

// A file below the working directory written under a temporary name and renamed over the target
// by commit(), so a failure never leaves a partial file nor spoils one that was there. The mode is
// the one the file is created with, before the process umask.
class OutFile : public Sink {
 public:
  static Result<std::unique_ptr<OutFile>> create(std::string_view name, unsigned mode);
  ~OutFile() override;  // removes the temporary file unless committed
  Result<> write(std::string_view bytes) override;
  Result<> close() override;
  Result<> commit();

 private:
  OutFile(int fd, std::string tmp, std::string target, std::string name)
      : fd_(fd), tmp_(std::move(tmp)), target_(std::move(target)), name_(std::move(name)) {}
  Result<> flush();
  int fd_;
  std::string tmp_, target_, name_;
  std::string buf_;
  bool committed_ = false;
};

// Collects everything written (small messages, tests).
class StringSink : public Sink {
 public:
  Result<> write(std::string_view bytes) override {
    data.append(bytes);
    return ok();
  }
  Result<> close() override { return ok(); }
  std::string data;
};

class StringSource : public Source {
 public:
  explicit StringSource(std::string_view data) : data_(data) {}
  Result<size_t> read(char* buf, size_t n) override;

 private:
  std::string_view data_;
};

// CRC-24 of the armor checksum line.
class Crc24 {
 public:
  void update(std::string_view bytes);
  std::uint32_t value() const { return crc_; }

 private:
  std::uint32_t crc_ = 0xB704CE;
};

// "-----BEGIN <type>-----", no header lines, base64 in lines of 64, "=" and the CRC-24, the END line.
class ArmorWriter : public Sink {
 public:
  ArmorWriter(Sink& out, std::string type);
  ~ArmorWriter() override;
  Result<> write(std::string_view bytes) override;
  Result<> close() override;

 private:
  Result<> flush(bool all);
  Sink& out_;
  std::string type_;
  void* ctx_;  // EVP_ENCODE_CTX
  Crc24 crc_;
  std::string buf_;
  bool started_ = false;
};

// Reads one armored block: begin() finds the BEGIN line and skips header lines; the body decodes
// as it is read and its checksum, when present, is checked at the end.
class ArmorReader : public Source {
 public:
  explicit ArmorReader(Source& in);
  ~ArmorReader() override;
  // The block type; an error when the input holds no armored block.
  Result<std::string> begin();
  Result<size_t> read(char* buf, size_t n) override;

 private:
  Result<bool> line(std::string& out);  // false at the end of the input
  Result<> finish(const std::string& checksumLine);
  Source& in_;
  void* ctx_;  // EVP_ENCODE_CTX
  std::string inBuf_;
  size_t inPos_ = 0;
  bool inEnd_ = false;
  std::string type_;
  std::string out_;
  size_t outPos_ = 0;
  std::string pendingLine_;
  bool done_ = false;
  Crc24 crc_;
};

// A deflate stage: zlib format (RFC 1950) or raw deflate (RFC 1951).
class DeflateSink : public Sink {
 public:
  enum Format { Zlib, Raw };
  DeflateSink(Sink& out, int level, Format f);
  ~DeflateSink() override;
  Result<> write(std::string_view bytes) override;
  Result<> close() override;

 private:
  Result<> pump(int flush, std::string_view in);
  Sink& out_;
  z_stream zs_{};
  bool ok_ = false;
  std::string buf_;
};

// The inflating counterpart; a body that is not a complete stream of that format fails the read
// and sets failed(), so callers can tell bad compressed data from a failing source.
class InflateSource : public Source {
 public:
  InflateSource(Source& in, DeflateSink::Format f);
  ~InflateSource() override;
  Result<size_t> read(char* buf, size_t n) override;
  bool failed() const { return failed_; }

 private:
  Source& in_;
  z_stream zs_{};
  bool ok_ = false;
  bool end_ = false;
  bool failed_ = false;
  std::string prefix_;
  std::string inBuf_;
};

}  // namespace bn::openpgp
