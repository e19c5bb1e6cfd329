/*
 * Provides the byte streams that messages and keys pass through: files, strings, ASCII armor and
 * zlib, as sources to pull from or sinks to push into. A source may return fewer bytes than asked
 * for, and 0 for a non-empty request means the end. The file, armor and zlib sinks hold data back,
 * so a chain is closed from its first stage to its last; closing one stage does not close the
 * next. Stages refer to their neighbours without owning them, so the neighbour must live longer.
 */
#include "openpgp/pgp_io.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "util/files.hpp"

namespace bn::openpgp {
namespace {

Error sysError(const std::string& op, const std::string& name) {
  return err(op + " " + name + ": " + std::strerror(errno));
}

EVP_ENCODE_CTX* enc(void* p) { return static_cast<EVP_ENCODE_CTX*>(p); }

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.pop_back();
  }
  return s;
}

}  // namespace

// A source may deliver less than asked, hence the loop. An early end is an error, and n of 0
// succeeds without reading.
Result<> readFull(Source& in, char* buf, size_t n) {
  while (n > 0) {
    auto got = in.read(buf, n);
    if (!got) {
      return got.error();
    }
    if (*got == 0) {
      return err("unexpected end of data");
    }
    buf += *got;
    n -= *got;
  }
  return ok();
}

Result<std::string> readFull(Source& in, size_t n) {
  std::string s(n, '\0');
  if (auto r = readFull(in, s.data(), n); !r) {
    return r.error();
  }
  return s;
}

namespace {

// Discards what it is given.
class NullSink : public Sink {
 public:
  Result<> write(std::string_view) override { return ok(); }
  Result<> close() override { return ok(); }
};

}  // namespace

Result<> drain(Source& in) {
  NullSink none;
  return copy(in, none);
}

// Leaves out open; the caller still has to close or commit it.
Result<> copy(Source& in, Sink& out) {
  std::string buf(CHUNK, '\0');
  while (true) {
    auto got = in.read(buf.data(), buf.size());
    if (!got) {
      return got.error();
    }
    if (*got == 0) {
      return ok();
    }
    if (auto r = out.write(std::string_view(buf.data(), *got)); !r) {
      return r;
    }
  }
}

// --- files ---

Result<std::unique_ptr<FileSource>> FileSource::open(std::string_view name) {
  auto full = util::PathBelowWorkDir(name);
  if (!full) {
    return full.error();
  }
  int fd = ::open(full->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return sysError("open", std::string(name));
  }
  return std::unique_ptr<FileSource>(new FileSource(fd, std::string(name)));
}

FileSource::~FileSource() { ::close(fd_); }

Result<size_t> FileSource::read(char* buf, size_t n) {
  while (true) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) {
      return static_cast<size_t>(got);
    }
    if (errno != EINTR) {
      return sysError("read", name_);
    }
  }
}

Result<std::unique_ptr<OutFile>> OutFile::create(std::string_view name, unsigned mode) {
  auto full = util::PathBelowWorkDir(name);
  if (!full) {
    return full.error();
  }
  // Process id and counter keep temporary names apart, as in "a.asc.part-4711-0" and
  // "a.asc.part-4711-1". The file lies beside its target because rename() cannot cross file
  // systems.
  static std::atomic<unsigned> serial{0};
  std::string tmp = *full + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    return sysError("open", std::string(name));
  }
  return std::unique_ptr<OutFile>(new OutFile(fd, std::move(tmp), *full, std::string(name)));
}

// Without a successful commit() the temporary file is removed, whichever step failed. fd_ is
// negative when close() has already run.
OutFile::~OutFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  if (!committed_) {
    ::unlink(tmp_.c_str());
  }
}

Result<> OutFile::flush() {
  if (auto r = util::WriteAll(fd_, buf_, name_); !r) {
    return r;
  }
  buf_.clear();
  return ok();
}

Result<> OutFile::write(std::string_view bytes) {
  if (buf_.size() + bytes.size() > CHUNK) {
    if (auto r = flush(); !r) {
      return r;
    }
  }
  // buf_ is empty here: any content plus this many bytes exceeds CHUNK and was flushed above, so
  // the assignment loses nothing.
  if (bytes.size() >= CHUNK) {
    buf_ = bytes;
    return flush();
  }
  buf_.append(bytes);
  return ok();
}

Result<> OutFile::close() {
  if (auto r = flush(); !r) {
    return r;
  }
  int fd = fd_;
  // Reset before ::close(), so the destructor cannot close the same number again even if this call
  // reports an error.
  fd_ = -1;
  if (::close(fd) != 0) {
    return sysError("close", name_);
  }
  return ok();
}

// Closing comes first because it flushes the buffer and can still report a write error. rename()
// then replaces an existing target in one step.
Result<> OutFile::commit() {
  if (fd_ >= 0) {
    if (auto r = close(); !r) {
      return r;
    }
  }
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
    return sysError("rename", name_);
  }
  committed_ = true;
  return ok();
}

Result<size_t> StringSource::read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size());
  std::memcpy(buf, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

// --- armor ---

void Crc24::update(std::string_view bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i << 16;
      for (int b = 0; b < 8; ++b) {
        // The constant's bit 24 cancels the bit shifted out. For i = 1, c starts at 0x010000 and
        // is 0x800000 after seven shifts; the eighth gives 0x1000000 ^ 0x1864CFB = 0x864CFB.
        c = (c << 1) ^ ((c & 0x800000) ? 0x1864CFB : 0);
      }
      t[i] = c & 0xFFFFFF;
    }
    return t;
  }();
  std::uint32_t crc = crc_;
  for (unsigned char c : bytes) {
    crc = ((crc << 8) ^ table[((crc >> 16) ^ c) & 0xFF]) & 0xFFFFFF;
  }
  crc_ = crc;
}

ArmorWriter::ArmorWriter(Sink& out, std::string type) : out_(out), type_(std::move(type)), ctx_(EVP_ENCODE_CTX_new()) {
  EVP_EncodeInit(enc(ctx_));
}

ArmorWriter::~ArmorWriter() { EVP_ENCODE_CTX_free(enc(ctx_)); }

Result<> ArmorWriter::flush(bool all) {
  if (buf_.size() < CHUNK && !all) {
    return ok();
  }
  auto r = out_.write(buf_);
  buf_.clear();
  return r;
}

Result<> ArmorWriter::write(std::string_view bytes) {
  if (!started_) {
    started_ = true;
    buf_ = "-----BEGIN " + type_ + "-----\n\n";
  }
  crc_.update(bytes);
  while (!bytes.empty()) {
    size_t take = std::min<size_t>(bytes.size(), 48 * 1024);
    size_t at = buf_.size();
    // OpenSSL turns 48 bytes into 64 characters and a newline, so a full take of 49152 bytes needs
    // 1024 * 65 = 66560. The extra 130 leave room for bytes held over from the previous call and
    // for the closing NUL.
    buf_.resize(at + take / 48 * 65 + 130);
    int outl = 0;
    if (EVP_EncodeUpdate(enc(ctx_), reinterpret_cast<unsigned char*>(buf_.data() + at), &outl,
                         reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(take)) != 1) {
      return err("armor: encoding failed");
    }
    buf_.resize(at + static_cast<size_t>(outl));
    bytes.remove_prefix(take);
    if (auto r = flush(false); !r) {
      return r;
    }
  }
  return ok();
}

Result<> ArmorWriter::close() {
  if (!started_) {
    started_ = true;
    buf_ = "-----BEGIN " + type_ + "-----\n\n";
  }
  size_t at = buf_.size();
  buf_.resize(at + 80);
  int outl = 0;
  EVP_EncodeFinal(enc(ctx_), reinterpret_cast<unsigned char*>(buf_.data() + at), &outl);
  buf_.resize(at + static_cast<size_t>(outl));
  const std::uint32_t c = crc_.value();
  // High byte first. Three bytes make exactly four base64 characters, so the checksum line is "="
  // plus four, the length finish() expects.
  const unsigned char crc[3] = {static_cast<unsigned char>(c >> 16), static_cast<unsigned char>(c >> 8),
                                static_cast<unsigned char>(c)};
  unsigned char b64[8] = {};
  EVP_EncodeBlock(b64, crc, 3);
  buf_ += "=" + std::string(reinterpret_cast<char*>(b64), 4) + "\n-----END " + type_ + "-----\n";
  return flush(true);
}

ArmorReader::ArmorReader(Source& in) : in_(in), ctx_(EVP_ENCODE_CTX_new()) { EVP_DecodeInit(enc(ctx_)); }

ArmorReader::~ArmorReader() { EVP_ENCODE_CTX_free(enc(ctx_)); }

// Returns true with a line, stripped of its newline and trailing blanks, or false at the end of
// input. A last line without a newline counts if it is not empty.
Result<bool> ArmorReader::line(std::string& out) {
  out.clear();
  while (true) {
    size_t nl = inBuf_.find('\n', inPos_);
    if (nl != std::string::npos) {
      out.append(inBuf_, inPos_, nl - inPos_);
      inPos_ = nl + 1;
      out = trimRight(std::move(out));
      return true;
    }
    out.append(inBuf_, inPos_, std::string::npos);
    inBuf_.clear();
    inPos_ = 0;
    if (inEnd_) {
      out = trimRight(std::move(out));
      return !out.empty();
    }
    // A line longer than any armor writes is not armor; refuse it before it takes memory.
    if (out.size() > CHUNK) {
      return err("armor: line too long");
    }
    inBuf_.resize(CHUNK);
    auto got = in_.read(inBuf_.data(), inBuf_.size());
    if (!got) {
      return got.error();
    }
    inBuf_.resize(*got);
    inEnd_ = *got == 0;
  }
}

Result<std::string> ArmorReader::begin() {
  std::string l;
  while (true) {
    auto more = line(l);
    if (!more) {
      return more.error();
    }
    if (!*more) {
      return err("armor: no armored block found");
    }
    // The prefix has 11 characters and the closing dashes 5, so more than 16 means a non-empty
    // type: "-----BEGIN X-----" has 17 and gives "X".
    if (l.starts_with("-----BEGIN ") && l.ends_with("-----") && l.size() > 16) {
      type_ = l.substr(11, l.size() - 16);
      break;
    }
  }
  // Header lines ("Key: value") up to the blank line; a writer that leaves out the blank line
  // starts the body at once.
  while (true) {
    auto more = line(l);
    if (!more) {
      return more.error();
    }
    if (!*more) {
      return err("armor: unexpected end of input");
    }
    if (l.empty()) {
      break;
    }
    if (l.find(':') == std::string::npos) {
      pendingLine_ = l;
      break;
    }
  }
  return type_;
}

// Gets the "=" line, or an empty string when the END line came without a checksum and waits in
// pendingLine_. Success sets done_, so text behind the END line is not decoded.
Result<> ArmorReader::finish(const std::string& checksumLine) {
  std::string l;
  unsigned char tail[80];
  int outl = 0;
  // Characters still held in the context must form whole groups of four. Their bytes have to enter
  // the CRC before it is compared.
  if (EVP_DecodeFinal(enc(ctx_), tail, &outl) < 0) {
    return err("armor: invalid base64 body");
  }
  out_.append(reinterpret_cast<char*>(tail), static_cast<size_t>(outl));
  crc_.update(std::string_view(reinterpret_cast<char*>(tail), static_cast<size_t>(outl)));
  if (!checksumLine.empty()) {
    unsigned char crc[8] = {};
    if (checksumLine.size() != 5 ||
        EVP_DecodeBlock(crc, reinterpret_cast<const unsigned char*>(checksumLine.data() + 1), 4) != 3) {
      return err("armor: invalid checksum line");
    }
    const std::uint32_t want = (std::uint32_t{crc[0]} << 16) | (std::uint32_t{crc[1]} << 8) | crc[2];
    if (want != crc_.value()) {
      return err("armor: checksum mismatch");
    }
    auto more = line(l);
    if (!more) {
      return more.error();
    }
    if (!*more) {
      return err("armor: unexpected end of input");
    }
  } else {
    l = pendingLine_;
  }
  if (l != "-----END " + type_ + "-----") {
    return err("armor: missing the END line of " + type_);
  }
  done_ = true;
  return ok();
}

// Bytes are handed out before the checksum behind them is compared, so the block counts as
// verified only when a read with n above 0 returns 0. Until then a later read can still fail.
Result<size_t> ArmorReader::read(char* buf, size_t n) {
  if (outPos_ == out_.size()) {
    out_.clear();
    outPos_ = 0;
  }
  // Decode whole lines until the request can be served: one line holds only 48 bytes.
  std::string l;
  while (out_.size() - outPos_ < std::min(n, CHUNK) && !done_) {
    if (!pendingLine_.empty()) {
      l = std::move(pendingLine_);
      pendingLine_.clear();
    } else {
      auto more = line(l);
      if (!more) {
        return more.error();
      }
      if (!*more) {
        return err("armor: unexpected end of input");
      }
    }
    if (l.starts_with("-----END ")) {
      pendingLine_ = l;
      if (auto r = finish(""); !r) {
        return r.error();
      }
      // done_ now ends the loop, and the tail bytes that finish() added to out_ are still served
      // below.
      continue;
    }
    if (l.starts_with("=")) {
      if (auto r = finish(l); !r) {
        return r.error();
      }
      continue;
    }
    const size_t at = out_.size();
    // A line of 64 characters decodes to 48 bytes; the extra 80 cover characters held over from
    // earlier lines.
    out_.resize(at + l.size() / 4 * 3 + 80);
    int outl = 0;
    if (EVP_DecodeUpdate(enc(ctx_), reinterpret_cast<unsigned char*>(out_.data() + at), &outl,
                         reinterpret_cast<const unsigned char*>(l.data()), static_cast<int>(l.size())) < 0) {
      return err("armor: invalid base64 body");
    }
    out_.resize(at + static_cast<size_t>(outl));
    crc_.update(std::string_view(out_).substr(at));
  }
  size_t k = std::min(n, out_.size() - outPos_);
  std::memcpy(buf, out_.data() + outPos_, k);
  outPos_ += k;
  return k;
}

// --- zlib ---

DeflateSink::DeflateSink(Sink& out, int level, Format f) : out_(out), buf_(CHUNK, '\0') {
  ok_ = deflateInit2(&zs_, level, Z_DEFLATED, f == Zlib ? 15 : -15, 9, Z_DEFAULT_STRATEGY) == Z_OK;
}

DeflateSink::~DeflateSink() {
  if (ok_) {
    deflateEnd(&zs_);
  }
}

Result<> DeflateSink::pump(int flush, std::string_view in) {
  if (!ok_) {
    return err("zlib: cannot start the compressor");
  }
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs_.avail_in = static_cast<uInt>(in.size());
  while (true) {
    zs_.next_out = reinterpret_cast<Bytef*>(buf_.data());
    zs_.avail_out = static_cast<uInt>(buf_.size());
    int rc = deflate(&zs_, flush);
    if (rc == Z_STREAM_ERROR) {
      return err("zlib: compression failed");
    }
    size_t have = buf_.size() - zs_.avail_out;
    if (have > 0) {
      if (auto r = out_.write(std::string_view(buf_.data(), have)); !r) {
        return r;
      }
    }
    // Finishing ends when deflate() says so. Otherwise a full output buffer may mean more is
    // pending, so the loop runs until space is left over. If nothing was pending, that extra call
    // returns Z_BUF_ERROR, which does no harm.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs_.avail_in == 0 && zs_.avail_out != 0)) {
      return ok();
    }
  }
}

Result<> DeflateSink::write(std::string_view bytes) { return pump(Z_NO_FLUSH, bytes); }

Result<> DeflateSink::close() { return pump(Z_FINISH, {}); }

InflateSource::InflateSource(Source& in, DeflateSink::Format f)
    : in_(in), prefix_(f == DeflateSink::Zlib ? "zlib: " : "flate: ") {
  ok_ = inflateInit2(&zs_, f == DeflateSink::Zlib ? 15 : -15) == Z_OK;
}

InflateSource::~InflateSource() {
  if (ok_) {
    inflateEnd(&zs_);
  }
}

Result<size_t> InflateSource::read(char* buf, size_t n) {
  if (!ok_) {
    return err(prefix_ + "cannot start the decompressor");
  }
  if (end_ || n == 0) {
    return 0;
  }
  zs_.next_out = reinterpret_cast<Bytef*>(buf);
  zs_.avail_out = static_cast<uInt>(std::min<size_t>(n, CHUNK));
  const uInt want = zs_.avail_out;
  // Goes on until at least one byte is out, since 0 would mean the end; inflate() can consume
  // input, such as a header, without producing output.
  while (zs_.avail_out == want) {
    // next_in points into inBuf_, so the buffer may be refilled only once it is used up.
    if (zs_.avail_in == 0) {
      inBuf_.resize(CHUNK);
      auto got = in_.read(inBuf_.data(), inBuf_.size());
      if (!got) {
        // A source error leaves failed_ unset. Only a truncated or invalid compressed stream sets
        // it, which lets a caller tell the two apart.
        return got.error();
      }
      if (*got == 0) {
        failed_ = true;
        return err(prefix_ + "unexpected end of the compressed stream");
      }
      zs_.next_in = reinterpret_cast<Bytef*>(inBuf_.data());
      zs_.avail_in = static_cast<uInt>(*got);
    }
    int rc = inflate(&zs_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // The source is not read on to its own end, so checks it makes there have to be triggered by
      // the caller.
      end_ = true;
      break;
    }
    // Z_BUF_ERROR only means that no progress was possible; the next round brings more input.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      failed_ = true;
      return err(prefix_ + (zs_.msg ? zs_.msg : "invalid compressed data"));
    }
  }
  return static_cast<size_t>(want - zs_.avail_out);
}

}  // namespace bn::openpgp
