/*
 * Reads and writes OpenPGP packets on top of OpenSSL: RSA keys, signatures and encrypted messages,
 * the latter as streams. Writing stacks sinks, from the literal packet through optional
 * compression and encryption to the caller's output, and close() must run from the innermost
 * outwards so that each stage can flush into the next. Reading builds the mirror chain of packet
 * readers and sources. The decryptor's SHA-1 check is complete only at the end of the data, so
 * plaintext has to be read up to a successful zero-length read before it counts as verified.
 * Signers and verifiers take the signed bytes through update() and end with one finishing call.
 */
#include "openpgp/openpgp.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

namespace bn::openpgp {
namespace {

using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, util::OsslDeleter<OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, util::OsslDeleter<OSSL_PARAM_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, util::OsslDeleter<BN_CTX_free>>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, util::OsslDeleter<EVP_CIPHER_free>>;

constexpr size_t MAX_SMALL_BODY = 1 << 20;
constexpr std::uint8_t PK_RSA = 1;
constexpr std::uint8_t COMPRESS_ZIP = 1;
constexpr std::uint8_t COMPRESS_ZLIB = 2;
constexpr std::uint8_t S2K_COUNT = 0xFF;  // 65011712 bytes hashed per derived key

// Big-endian, as OpenPGP numbers are. The casts keep only the low 16 bits of v, so callers must
// make sure that the value fits.
void put16(std::string& s, unsigned v) {
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v);
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v >> 16);
  put16(s, v & 0xFFFF);
}
unsigned get16(std::string_view s, size_t at) {
  return (static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]);
}
std::uint32_t get32(std::string_view s, size_t at) { return (get16(s, at) << 16) | get16(s, at + 2); }

// A definite body length in the new format.
std::string newLength(size_t n) {
  // One octet up to 191, two up to 8383, otherwise 0xFF and four octets. For n = 1000 the rest is
  // 808 = 0x328, giving 0xC3 0x28; readNewLength undoes this.
  std::string s;
  if (n < 192) {
    s += static_cast<char>(n);
  } else if (n < 8384) {
    s += static_cast<char>(((n - 192) >> 8) + 192);
    s += static_cast<char>((n - 192) & 0xFF);
  } else {
    s += static_cast<char>(0xFF);
    put32(s, static_cast<std::uint32_t>(n));
  }
  return s;
}

// --- multiprecision integers ---

std::string mpiFromBytes(std::string_view be) {
  // An MPI states its exact bit count, so leading zero bytes must go first. The bytes 01 FF have 8
  // + 1 = 9 bits and become 00 09 01 FF; empty or all-zero input becomes 00 00.
  while (!be.empty() && be.front() == 0) {
    be.remove_prefix(1);
  }
  std::string s;
  unsigned bits = 0;
  if (!be.empty()) {
    unsigned top = static_cast<unsigned char>(be.front());
    bits = static_cast<unsigned>(be.size() - 1) * 8;
    while (top) {
      ++bits;
      top >>= 1;
    }
  }
  put16(s, bits);
  s.append(be);
  return s;
}

std::string mpi(const BIGNUM* bn) {
  std::string be(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(be.data()));
  return mpiFromBytes(be);
}

// Reads an MPI at pos, returning its bytes.
Result<std::string> readMpi(std::string_view body, size_t& pos) {
  if (pos + 2 > body.size()) {
    return err("openpgp: invalid data: short MPI");
  }
  // The length field counts bits, so it is rounded up to bytes: 9 bits give (9 + 7) / 8 = 2. The
  // bounds are tested before both reads, and pos ends just behind the number so that calls can
  // follow each other.
  size_t len = (get16(body, pos) + 7) / 8;
  pos += 2;
  if (pos + len > body.size()) {
    return err("openpgp: invalid data: short MPI");
  }
  std::string out(body.substr(pos, len));
  pos += len;
  return out;
}

util::BnPtr bnFrom(std::string_view be) {
  return util::BnPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(be.data()), static_cast<int>(be.size()), nullptr));
}

// Left-pads to the modulus size, as OpenSSL's RSA operations want it.
std::string leftPad(std::string_view v, size_t size) {
  if (v.size() >= size) {
    return std::string(v);
  }
  return std::string(size - v.size(), '\0') + std::string(v);
}

// With bn null, OpenSSL allocates the number and the caller owns it. A parameter the key lacks
// leaves it null, which rsaKeyFrom and secretBody take to mean that there is no private part.
util::BnPtr bnParam(EVP_PKEY* k, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(k, name, &bn);
  return util::BnPtr(bn);
}

// --- hashes and ciphers ---

const EVP_MD* hashMd(std::uint8_t algo) {
  switch (algo) {
    case HASH_SHA1:
      return EVP_sha1();
    case HASH_SHA256:
      return EVP_sha256();
    case HASH_SHA384:
      return EVP_sha384();
    case HASH_SHA512:
      return EVP_sha512();
    case HASH_SHA224:
      return EVP_sha224();
    default:
      return nullptr;
  }
}

struct CipherInfo {
  const char* name;
  size_t keyLen;
  size_t blockLen;
  bool legacy;
};

// The one list of accepted ciphers. Key lengths here are also what openPkesk and openSkesk test a
// recovered session key against, and blockLen sets the size of the random prefix.
std::optional<CipherInfo> cipherInfo(std::uint8_t algo) {
  switch (algo) {
    case CIPHER_CAST5:
      return CipherInfo{"CAST5-CFB", 16, 8, true};
    case CIPHER_AES128:
      return CipherInfo{"AES-128-CFB", 16, 16, false};
    case CIPHER_AES192:
      return CipherInfo{"AES-192-CFB", 24, 16, false};
    case CIPHER_AES256:
      return CipherInfo{"AES-256-CFB", 32, 16, false};
    default:
      return std::nullopt;
  }
}

// OpenSSL's own library context keeps CAST5 out of reach; a context of ours loads the legacy
// provider for it once and keeps it for the life of the process.
OSSL_LIB_CTX* legacyContext(std::string& failure) {
  static std::once_flag once;
  static OSSL_LIB_CTX* ctx = nullptr;
  static std::string why;
  // Runs once per process, also when it fails: the reason is kept in why and handed to each later
  // caller without another attempt. The default provider is loaded explicitly because loading any
  // provider into a context ends OpenSSL's automatic fallback to it.
  std::call_once(once, [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c && OSSL_PROVIDER_load(c, "legacy") && OSSL_PROVIDER_load(c, "default")) {
      ctx = c;
      return;
    }
    why = util::osslError("the provider module was not found");
    OSSL_LIB_CTX_free(c);
  });
  failure = why;
  return ctx;
}

Result<CipherPtr> fetchCipher(std::uint8_t algo) {
  auto info = cipherInfo(algo);
  if (!info) {
    return err("openpgp: unsupported cipher " + std::to_string(algo));
  }
  // A null context means OpenSSL's default one, which serves the AES ciphers.
  OSSL_LIB_CTX* ctx = nullptr;
  if (info->legacy) {
    std::string failure;
    ctx = legacyContext(failure);
    if (!ctx) {
      return err("openpgp: CAST5 needs OpenSSL's legacy provider, which could not be loaded: " + failure);
    }
  }
  CipherPtr c(EVP_CIPHER_fetch(ctx, info->name, nullptr));
  if (!c) {
    return err(std::string("openpgp: cipher ") + info->name + " is not available: " + util::osslError());
  }
  return c;
}

// OpenPGP's CFB: a zero IV, no resynchronisation (the integrity-protected form).
Result<util::CipherCtxPtr> cfbContext(std::uint8_t algo, std::string_view key, bool encrypt) {
  auto cipher = fetchCipher(algo);
  if (!cipher) {
    return cipher.error();
  }
  // OpenSSL takes the key as a bare pointer and reads as many bytes as the cipher needs, so a
  // shorter string would be read past its end.
  if (key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher->get()))) {
    return err("openpgp: invalid session key length");
  }
  util::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // Sixteen bytes cover the largest block in the table; CAST5 uses the first eight.
  const unsigned char iv[16] = {};
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher->get(), reinterpret_cast<const unsigned char*>(key.data()), iv,
                                 encrypt ? 1 : 0, nullptr) != 1) {
    return err("openpgp: cipher setup failed: " + util::osslError());
  }
  return ctx;
}

Result<> cfbUpdate(EVP_CIPHER_CTX* ctx, std::string_view in, std::string& out) {
  // CFB yields as many bytes as it takes, so there is no padding and no final call. The context
  // carries its state from call to call, which lets a message be processed in pieces of any size.
  // The input must not be a view of out, since out is resized first.
  out.resize(in.size());
  int outl = 0;
  if (!in.empty() && EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &outl,
                                      reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1) {
    return err("openpgp: cipher failed: " + util::osslError());
  }
  out.resize(static_cast<size_t>(outl));
  return ok();
}

std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  // A failure throws instead of returning an error, so no caller can go on with the zero-filled
  // string as a key, salt or prefix.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("random source failed");
  }
  return s;
}

// --- string-to-key ---

struct S2K {
  // The defaults are the settings WithPassphrase writes, with only the salt to be filled in.
  // parseS2K overwrites type and hash, and count only for type 3, the one type where deriveKey
  // looks at it.
  std::uint8_t type = 3;
  std::uint8_t hash = HASH_SHA256;
  std::string salt;
  std::uint8_t count = S2K_COUNT;

  std::string encode() const {
    std::string s;
    s += static_cast<char>(type);
    s += static_cast<char>(hash);
    if (type == 1 || type == 3) {
      s += salt;
    }
    if (type == 3) {
      s += static_cast<char>(count);
    }
    return s;
  }
};

// The specifier takes 2 bytes for type 0, 10 for type 1 with its salt, and 11 for type 3 with salt
// and count. On success pos stands on the byte after it, where openSkesk expects the encrypted
// session key, if there is one.
Result<S2K> parseS2K(std::string_view body, size_t& pos) {
  S2K s;
  if (pos + 2 > body.size()) {
    return err("openpgp: invalid data: short S2K");
  }
  s.type = static_cast<std::uint8_t>(body[pos]);
  s.hash = static_cast<std::uint8_t>(body[pos + 1]);
  pos += 2;
  if (s.type != 0 && s.type != 1 && s.type != 3) {
    return err("openpgp: unsupported S2K type " + std::to_string(s.type));
  }
  if (s.type == 1 || s.type == 3) {
    if (pos + 8 > body.size()) {
      return err("openpgp: invalid data: short S2K");
    }
    s.salt = std::string(body.substr(pos, 8));
    pos += 8;
  }
  if (s.type == 3) {
    if (pos + 1 > body.size()) {
      return err("openpgp: invalid data: short S2K");
    }
    s.count = static_cast<std::uint8_t>(body[pos++]);
  }
  return s;
}

Result<std::string> deriveKey(const S2K& s, std::string_view pass, size_t keyLen) {
  const EVP_MD* md = hashMd(s.hash);
  if (!md) {
    return err("openpgp: unsupported hash " + std::to_string(s.hash));
  }
  const std::string unit = s.salt + std::string(pass);
  size_t total = unit.size();
  if (s.type == 3) {
    // The count octet is a small float: the low four bits plus 16, shifted by the high four bits
    // plus 6. 0x60 gives 16 << 12 = 65536 bytes. The maximum makes sure that salt and passphrase
    // are hashed in full at least once, however low the count.
    total = std::max<size_t>(static_cast<size_t>(16 + (s.count & 15)) << ((s.count >> 4) + 6), unit.size());
  }
  // The unit repeated into a block, so the iterated hash runs over large updates.
  std::string block;
  // The block holds whole units only, so going back to its start continues the repetition without
  // a break. With no salt and an empty passphrase the block stays empty, but then total is 0 as
  // well and the loop below does not run.
  while (block.size() < 64 * 1024 && !unit.empty()) {
    block += unit;
  }
  std::string key;
  // One digest may be shorter than the key, so further rounds are appended, each hashing one more
  // leading zero byte to give different output. A 32-byte key from SHA-1 takes two rounds, 20 + 20
  // bytes cut to 32; SHA-256 needs one.
  for (size_t round = 0; key.size() < keyLen; ++round) {
    util::MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
      return err("openpgp: hash setup failed");
    }
    const std::string zeros(round, '\0');
    EVP_DigestUpdate(ctx.get(), zeros.data(), zeros.size());
    for (size_t left = total; left > 0;) {
      size_t take = std::min(left, block.size());
      EVP_DigestUpdate(ctx.get(), block.data(), take);
      left -= take;
    }
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned dl = 0;
    EVP_DigestFinal_ex(ctx.get(), d, &dl);
    key.append(reinterpret_cast<char*>(d), dl);
  }
  key.resize(keyLen);
  return key;
}

// --- the integrity-protected packet ---

class SeipdEncryptor : public Sink {
 public:
  SeipdEncryptor(Sink& out, util::CipherCtxPtr ctx, size_t blockLen) : out_(out), ctx_(std::move(ctx)), bs_(blockLen) {
    sha_.reset(EVP_MD_CTX_new());
    EVP_DigestInit_ex(sha_.get(), EVP_sha1(), nullptr);
  }
  // Must run once before the first write. The version octet goes out in clear and unhashed, while
  // the prefix passes through write() and so is both hashed and encrypted. It is one random block
  // with its last two bytes repeated, 18 bytes for AES, which the decryptor uses to notice a wrong
  // key.
  Result<> start() {
    if (auto r = out_.write(std::string(1, '\x01')); !r) {
      return r;
    }
    std::string prefix = randomBytes(bs_);
    prefix += prefix.substr(bs_ - 2);
    return write(prefix);
  }
  Result<> write(std::string_view bytes) override {
    EVP_DigestUpdate(sha_.get(), bytes.data(), bytes.size());
    if (auto r = cfbUpdate(ctx_.get(), bytes, enc_); !r) {
      return r;
    }
    return out_.write(enc_);
  }
  Result<> close() override {
    // The two header bytes of the MDC packet belong to the hash, so they are added before it is
    // finished; then header and digest are encrypted together, 22 bytes. The digest is used up
    // here, so nothing may be written afterwards. The outer sink is left open for MessageWriter to
    // close.
    std::string mdc = "\xD3\x14";
    EVP_DigestUpdate(sha_.get(), mdc.data(), mdc.size());
    unsigned char d[SHA_DIGEST_LENGTH];
    EVP_DigestFinal_ex(sha_.get(), d, nullptr);
    mdc.append(reinterpret_cast<char*>(d), sizeof d);
    if (auto r = cfbUpdate(ctx_.get(), mdc, enc_); !r) {
      return r;
    }
    return out_.write(enc_);
  }

 private:
  Sink& out_;
  util::CipherCtxPtr ctx_;
  size_t bs_;
  util::MdCtxPtr sha_;
  std::string enc_;
};

constexpr size_t MDC_LEN = 22;

// Decrypts while reading. Where the data ends is known only once the body runs out, so the last 22
// decrypted bytes are held back, as they may be the MDC packet. Bytes are handed out before the
// hash can be compared; the verdict comes with the read that reaches the end, as an error or as 0.
// start() must come first, since it consumes the version and the prefix.
class SeipdDecryptor : public Source {
 public:
  SeipdDecryptor(Source& body, util::CipherCtxPtr ctx, size_t blockLen) : in_(body), ctx_(std::move(ctx)), bs_(blockLen) {
    sha_.reset(EVP_MD_CTX_new());
    EVP_DigestInit_ex(sha_.get(), EVP_sha1(), nullptr);
  }
  // Reads the version and the random prefix; a prefix whose last two bytes do not repeat means
  // the session key is wrong.
  Result<> start() {
    auto version = readFull(in_, 1);
    if (!version) {
      return version.error();
    }
    if ((*version)[0] != 1) {
      return err("openpgp: unsupported integrity-protected packet version");
    }
    auto prefix = readFull(in_, bs_ + 2);
    if (!prefix) {
      return prefix.error();
    }
    std::string plain;
    if (auto r = cfbUpdate(ctx_.get(), *prefix, plain); !r) {
      return r;
    }
    if (plain[bs_ - 2] != plain[bs_] || plain[bs_ - 1] != plain[bs_ + 1]) {
      return err("openpgp: incorrect key or passphrase");
    }
    EVP_DigestUpdate(sha_.get(), plain.data(), plain.size());
    return ok();
  }
  Result<size_t> read(char* buf, size_t n) override {
    // More than 22 unread bytes are needed before any can be released: with 100 pending, 78 may go
    // out. The loop also ends when check() has accepted the end of the message.
    while (!ended_ && pending_.size() - pos_ <= MDC_LEN) {
      if (auto r = fill(); !r) {
        return r.error();
      }
    }
    size_t avail = pending_.size() - pos_ - (ended_ ? 0 : MDC_LEN);
    if (ended_) {
      avail = limit_ - pos_;
    }
    size_t k = std::min(n, avail);
    // What is released is hashed at this moment; after the end has been reached, check() has
    // already hashed the rest and closed the digest.
    if (!ended_) {
      EVP_DigestUpdate(sha_.get(), pending_.data() + pos_, k);
    }
    std::memcpy(buf, pending_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  Result<> fill() {
    // Consumed bytes are erased only once more than a chunk has gathered, which saves moving the
    // buffer on every call.
    if (pos_ > CHUNK) {
      pending_.erase(0, pos_);
      pos_ = 0;
    }
    cipher_.resize(CHUNK);
    auto got = in_.read(cipher_.data(), cipher_.size());
    if (!got) {
      return got.error();
    }
    // A zero-length read is the end of the packet body, the one point where the held-back bytes
    // are known to be the MDC packet.
    if (*got == 0) {
      return check();
    }
    cipher_.resize(*got);
    if (auto r = cfbUpdate(ctx_.get(), cipher_, plain_); !r) {
      return r;
    }
    pending_ += plain_;
    return ok();
  }
  // The last 22 bytes are the MDC packet: its header and the SHA-1 of everything before its hash.
  Result<> check() {
    if (pending_.size() - pos_ < MDC_LEN) {
      return err("openpgp: invalid data: the message is truncated");
    }
    size_t end = pending_.size();
    if (pending_[end - 22] != '\xD3' || pending_[end - 21] != '\x14') {
      return err("openpgp: invalid data: the message has no integrity check");
    }
    // read() asks for more only while at most 22 bytes are unread, so past the length test exactly
    // 22 remain. The hash therefore takes the two header bytes here, everything earlier having
    // been hashed on release, and the other 20 are the digest to compare with.
    EVP_DigestUpdate(sha_.get(), pending_.data() + pos_, end - 20 - pos_);
    unsigned char d[SHA_DIGEST_LENGTH];
    EVP_DigestFinal_ex(sha_.get(), d, nullptr);
    if (CRYPTO_memcmp(d, pending_.data() + end - 20, sizeof d) != 0) {
      return err("openpgp: the message failed its integrity check");
    }
    // Leaves the MDC packet out of what read() may hand on.
    limit_ = end - MDC_LEN;
    ended_ = true;
    return ok();
  }

  Source& in_;
  util::CipherCtxPtr ctx_;
  size_t bs_;
  util::MdCtxPtr sha_;
  std::string pending_, cipher_, plain_;
  size_t pos_ = 0;
  size_t limit_ = 0;
  bool ended_ = false;
};

// The literal data header: binary, no file name, time 0.
const std::string_view LITERAL_HEADER("b\0\0\0\0\0", 6);

// A fixed first byte before what follows (the algorithm of a compressed packet).
class PrefixSink : public Sink {
 public:
  PrefixSink(Sink& out, std::string prefix) : out_(out), prefix_(std::move(prefix)) {}
  Result<> write(std::string_view bytes) override {
    // The prefix goes out ahead of the first bytes, and is cleared before the result is looked at
    // so that it cannot be sent twice.
    if (!prefix_.empty()) {
      auto r = out_.write(prefix_);
      prefix_.clear();
      if (!r) {
        return r;
      }
    }
    return out_.write(bytes);
  }
  // Without any write before, the empty write sends the prefix alone, so the packet still carries
  // its algorithm octet.
  Result<> close() override { return prefix_.empty() ? ok() : write({}); }

 private:
  Sink& out_;
  std::string prefix_;
};

// Serves both directions: encrypting with the public part and, with encrypt false, decrypting with
// the private one. Each operation is called twice, first with a null buffer to learn the largest
// output size, then for real. The final resize matters for decryption, where the unpadded result
// is shorter than that size.
Result<std::string> rsaPublicOp(EVP_PKEY* pkey, std::string_view in, bool encrypt) {
  util::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey, nullptr));
  if (!ctx || (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
    return err("openpgp: RSA setup failed: " + util::osslError());
  }
  size_t outl = 0;
  auto* inp = reinterpret_cast<const unsigned char*>(in.data());
  auto op = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
  if (op(ctx.get(), nullptr, &outl, inp, in.size()) != 1) {
    return err("openpgp: RSA failed: " + util::osslError());
  }
  std::string out(outl, '\0');
  if (op(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outl, inp, in.size()) != 1) {
    return err("openpgp: RSA failed: " + util::osslError());
  }
  out.resize(outl);
  return out;
}

unsigned sum16(std::string_view s) {
  unsigned sum = 0;
  for (unsigned char c : s) {
    sum += c;
  }
  return sum & 0xFFFF;
}

// The session key out of a v3 public-key session key packet meant for the key.
Result<std::pair<std::uint8_t, std::string>> openPkesk(std::string_view body, const RsaKey& key) {
  // The fixed part is 10 bytes: version, eight bytes of key id, algorithm at index 9. The
  // encrypted value follows as an MPI.
  if (body.size() < 10 || body[0] != 3) {
    return err("openpgp: unsupported public-key session key packet");
  }
  if (body[9] != PK_RSA && body[9] != 2) {
    return err("openpgp: unsupported public key algorithm");
  }
  size_t pos = 10;
  auto c = readMpi(body, pos);
  if (!c) {
    return c.error();
  }
  const size_t size = static_cast<size_t>(EVP_PKEY_get_size(key.pkey.get()));
  // An MPI has lost its leading zero bytes, so the value is padded back to the length of the
  // modulus before RSA sees it.
  auto m = rsaPublicOp(key.pkey.get(), leftPad(*c, size), false);
  if (!m) {
    return m.error();
  }
  if (m->size() < 3) {
    return err("openpgp: invalid session key");
  }
  // The decrypted block is the cipher octet, the key and a 16-bit sum of the key's bytes. For
  // AES-256 that is 1 + 32 + 2 = 35 bytes, so sk gets m->size() - 3 = 32. The size check above
  // keeps that subtraction from wrapping.
  auto algo = static_cast<std::uint8_t>((*m)[0]);
  std::string sk = m->substr(1, m->size() - 3);
  auto info = cipherInfo(algo);
  if (!info || info->keyLen != sk.size() || sum16(sk) != get16(*m, m->size() - 2)) {
    return err("openpgp: invalid session key");
  }
  return std::make_pair(algo, sk);
}

Result<std::pair<std::uint8_t, std::string>> openSkesk(std::string_view body, std::string_view pass) {
  if (body.size() < 2 || body[0] != 4) {
    return err("openpgp: unsupported passphrase session key packet");
  }
  auto algo = static_cast<std::uint8_t>(body[1]);
  size_t pos = 2;
  auto s2k = parseS2K(body, pos);
  if (!s2k) {
    return s2k.error();
  }
  auto info = cipherInfo(algo);
  if (!info) {
    return err("openpgp: unsupported cipher " + std::to_string(algo));
  }
  auto kek = deriveKey(*s2k, pass, info->keyLen);
  if (!kek) {
    return kek.error();
  }
  std::string_view esk = body.substr(pos);
  // With nothing behind the S2K, the derived key is itself the session key; this is the form
  // WithPassphrase writes. Otherwise the derived key only unlocks the session key that follows.
  if (esk.empty()) {
    return std::make_pair(algo, *kek);
  }
  auto ctx = cfbContext(algo, *kek, false);
  if (!ctx) {
    return ctx.error();
  }
  std::string plain;
  if (auto r = cfbUpdate(ctx->get(), esk, plain); !r) {
    return r.error();
  }
  // The first decrypted byte names the cipher of the message, which may differ from algo, the one
  // protecting the session key. A wrong passphrase gives random bytes here, which usually name no
  // known cipher or one of another key length.
  auto inner = cipherInfo(static_cast<std::uint8_t>(plain[0]));
  if (!inner || inner->keyLen != plain.size() - 1) {
    return err("openpgp: incorrect key or passphrase");
  }
  return std::make_pair(static_cast<std::uint8_t>(plain[0]), plain.substr(1));
}

}  // namespace

// For bodies that are complete in memory. The two top bits mark a new-format header, which leaves
// six bits for the tag: tag 1 gives 0xC1.
std::string packet(std::uint8_t tag, std::string_view body) {
  std::string s(1, static_cast<char>(0xC0 | tag));
  s += newLength(body.size());
  s.append(body);
  return s;
}

// --- packet framing ---

Result<> PacketBodySink::write(std::string_view bytes) {
  // The final size is unknown while streaming, so full chunks go out as partial lengths. The
  // length octet is 0xF0, meaning 2^16 bytes, and CHUNK has to match it. The tag octet precedes
  // the first chunk only. A body of 150000 bytes leaves as two chunks of 65536, and 18928 bytes
  // wait for close().
  buf_.append(bytes);
  while (buf_.size() >= CHUNK) {
    std::string head;
    if (!partial_) {
      head += static_cast<char>(0xC0 | tag_);
      partial_ = true;
    }
    head += static_cast<char>(0xE0 | 16);  // 2^16 bytes follow
    if (auto r = out_.write(head); !r) {
      return r;
    }
    if (auto r = out_.write(std::string_view(buf_).substr(0, CHUNK)); !r) {
      return r;
    }
    buf_.erase(0, CHUNK);
  }
  return ok();
}

Result<> PacketBodySink::close() {
  // A partial length must be followed by another length, so the end is marked with a definite one
  // even when nothing is left: a body of exactly one chunk ends with length 0. A body that never
  // filled a chunk becomes an ordinary packet with its tag and full length.
  std::string head;
  if (!partial_) {
    head += static_cast<char>(0xC0 | tag_);
  }
  head += newLength(buf_.size());
  if (auto r = out_.write(head); !r) {
    return r;
  }
  auto r = out_.write(buf_);
  buf_.clear();
  return r;
}

namespace {

// A new-format length: the size, and whether it is a partial length.
Result<std::pair<std::uint64_t, bool>> readNewLength(Source& in) {
  unsigned char b[4];
  if (auto r = readFull(in, reinterpret_cast<char*>(b), 1); !r) {
    return r.error();
  }
  // The first octet selects the form: below 192 it is the length, up to 223 a second octet
  // follows, 255 announces four more, and the remaining values are powers of two for partial
  // chunks. 0xC3 0x28 gives (3 << 8) + 40 + 192 = 1000, and 0xF0 gives 2^16 with the partial flag
  // set.
  if (b[0] < 192) {
    return std::make_pair(std::uint64_t{b[0]}, false);
  }
  if (b[0] < 224) {
    unsigned char b2;
    if (auto r = readFull(in, reinterpret_cast<char*>(&b2), 1); !r) {
      return r.error();
    }
    return std::make_pair(std::uint64_t{((b[0] - 192u) << 8) + b2 + 192u}, false);
  }
  if (b[0] == 255) {
    if (auto r = readFull(in, reinterpret_cast<char*>(b), 4); !r) {
      return r.error();
    }
    return std::make_pair(std::uint64_t{(std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                        (std::uint32_t{b[2]} << 8) | b[3]},
                          false);
  }
  return std::make_pair(std::uint64_t{1} << (b[0] & 0x1F), true);
}

}  // namespace

Result<size_t> PacketBody::read(char* buf, size_t n) {
  if (toEnd_) {
    return in_.read(buf, n);
  }
  // When a chunk is used up, the next length is read only if the last one was partial. The loop
  // copes with a closing length of 0, and once the definite part is consumed further reads keep
  // returning 0.
  while (remaining_ == 0) {
    if (!partial_) {
      return 0;
    }
    auto len = readNewLength(in_);
    if (!len) {
      return len.error();
    }
    remaining_ = len->first;
    partial_ = len->second;
  }
  auto got = in_.read(buf, static_cast<size_t>(std::min<std::uint64_t>(n, remaining_)));
  if (!got) {
    return got.error();
  }
  // The input ended before the announced length was delivered, so this must not pass for the end
  // of the body. A request for 0 bytes may rightly return 0.
  if (*got == 0 && n > 0) {
    return err("openpgp: invalid data: the packet is truncated");
  }
  remaining_ -= *got;
  return got;
}

Result<std::optional<std::uint8_t>> PacketReader::next() {
  // The unread rest of the current packet is drained because the next header starts right behind
  // it. The old body object is then destroyed, so a reference obtained from body() must not be
  // used after this call.
  if (body_) {
    if (auto r = drain(*body_); !r) {
      return r.error();
    }
    body_.reset();
  }
  unsigned char h;
  auto got = in_.read(reinterpret_cast<char*>(&h), 1);
  if (!got) {
    return got.error();
  }
  // Input ending exactly between packets is the regular end and gives an empty optional; ending
  // inside a header is an error from readFull.
  if (*got == 0) {
    return std::optional<std::uint8_t>();
  }
  if (!(h & 0x80)) {
    return err("openpgp: invalid data: not a packet header");
  }
  std::uint8_t tag;
  // Bit 0x40 separates the two header formats. In the old one the tag is in bits 2 to 5 and the
  // low two bits give the length form: 0x99 is tag 6 with a two-byte length. Form 3 has no length,
  // and the body runs to the end of the input.
  if (h & 0x40) {
    tag = h & 0x3F;
    auto len = readNewLength(in_);
    if (!len) {
      return len.error();
    }
    body_ = std::make_unique<PacketBody>(in_, len->first, len->second, false);
  } else {
    tag = (h >> 2) & 0x0F;
    const int type = h & 3;
    if (type == 3) {
      body_ = std::make_unique<PacketBody>(in_, 0, false, true);
    } else {
      const size_t n = type == 0 ? 1 : type == 1 ? 2 : 4;
      unsigned char b[4];
      if (auto r = readFull(in_, reinterpret_cast<char*>(b), n); !r) {
        return r.error();
      }
      std::uint64_t len = 0;
      for (size_t i = 0; i < n; ++i) {
        len = (len << 8) | b[i];
      }
      body_ = std::make_unique<PacketBody>(in_, len, false, false);
    }
  }
  return std::optional<std::uint8_t>(tag);
}

Result<std::string> PacketReader::smallBody() {
  // Needs a packet opened by next(). The limit is tested after each piece, so the memory used
  // stays within one 4096-byte buffer of MAX_SMALL_BODY, whatever length the header claims.
  std::string out;
  char buf[4096];
  while (true) {
    auto got = body_->read(buf, sizeof buf);
    if (!got) {
      return got.error();
    }
    if (*got == 0) {
      return out;
    }
    out.append(buf, *got);
    if (out.size() > MAX_SMALL_BODY) {
      return err("openpgp: invalid data: packet too long");
    }
  }
}

// --- keys ---

std::string RsaKey::publicBody() const {
  // These bytes are also what the fingerprint hashes, so the creation time is part of the key's
  // identity: the same RSA numbers with another time give another key id.
  std::string s(1, '\x04');
  put32(s, created);
  s += static_cast<char>(PK_RSA);
  s += mpi(bnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_N).get());
  s += mpi(bnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_E).get());
  return s;
}

Result<std::string> RsaKey::secretBody() const {
  util::BnPtr d = bnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_D);
  util::BnPtr p = bnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
  util::BnPtr q = bnParam(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
  if (!d || !p || !q) {
    return err("openpgp: the key has no private part");
  }
  // OpenPGP wants p < q and u = p^-1 mod q.
  if (BN_cmp(p.get(), q.get()) > 0) {
    std::swap(p, q);
  }
  BnCtxPtr bctx(BN_CTX_new());
  util::BnPtr u(BN_mod_inverse(nullptr, p.get(), q.get(), bctx.get()));
  if (!u) {
    return err("openpgp: invalid RSA key");
  }
  // The order d, p, q, u is fixed by the format, and p and q must be the swapped pair that u was
  // computed from. With p = 3 and q = 11, u is 4, since 3 * 4 = 12 = 1 mod 11. The checksum covers
  // these four MPIs with their length fields, but not the zero octet before them.
  std::string secret = mpi(d.get()) + mpi(p.get()) + mpi(q.get()) + mpi(u.get());
  std::string s = publicBody();
  s += '\0';  // not protected by a passphrase
  s += secret;
  put16(s, sum16(secret));
  return s;
}

// The form in which a key enters a hash: 0x99, a two-byte length, then the public body. It uses
// the public body for secret keys too, so both halves share one fingerprint.
std::string keyHashPrefix(const RsaKey& key) {
  std::string body = key.publicBody();
  std::string s(1, '\x99');
  put16(s, static_cast<unsigned>(body.size()));
  return s + body;
}

// The form in which a user id enters a signature hash: 0xB4, then a four-byte length, unlike the
// two bytes used for keys.
std::string userIdHashPrefix(std::string_view uid) {
  std::string s(1, '\xB4');
  put32(s, static_cast<std::uint32_t>(uid.size()));
  return s + std::string(uid);
}

std::string RsaKey::fingerprint() const {
  std::string pre = keyHashPrefix(*this);
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(pre.data()), pre.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// The last 8 of the 20 fingerprint bytes, in raw form and not as hex.
std::string RsaKey::keyId() const { return fingerprint().substr(12); }

Result<RsaKey> rsaKeyFrom(EVP_PKEY* pkey, std::uint32_t created) {
  if (!pkey || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) {
    return err("openpgp: not an RSA key");
  }
  // The added reference goes to the returned RsaKey, so the caller keeps its own and still has to
  // release it.
  EVP_PKEY_up_ref(pkey);
  RsaKey k;
  k.created = created;
  k.pkey = util::sharePkey(pkey);
  k.secret = static_cast<bool>(bnParam(pkey, OSSL_PKEY_PARAM_RSA_D));
  return k;
}

Result<RsaKey> parseKey(std::uint8_t tag, std::string_view body) {
  if (body.size() < 6 || body[0] != 4) {
    return err("openpgp: unsupported key version");
  }
  auto algo = static_cast<std::uint8_t>(body[5]);
  // The values 1, 2 and 3 all stand for RSA in OpenPGP, the latter two for encrypt-only and
  // sign-only keys, and share one layout: version, four bytes of time, algorithm, then n and e
  // from index 6.
  if (algo != PK_RSA && algo != 2 && algo != 3) {
    return err("openpgp: unsupported public key algorithm " + std::to_string(algo));
  }
  RsaKey k;
  k.created = get32(body, 1);
  size_t pos = 6;
  auto n = readMpi(body, pos);
  if (!n) {
    return n.error();
  }
  auto e = readMpi(body, pos);
  if (!e) {
    return e.error();
  }
  util::BnPtr bn = bnFrom(*n), be = bnFrom(*e);
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get());
  // The parameter builder keeps pointers to the pushed numbers until OSSL_PARAM_BLD_to_param runs,
  // so these are declared outside the branch that fills them.
  util::BnPtr bd, bp, bq, dp, dq, qinv;
  int selection = EVP_PKEY_PUBLIC_KEY;
  if (tag == TAG_SECRET_KEY || tag == TAG_SECRET_SUBKEY) {
    if (pos >= body.size()) {
      return err("openpgp: invalid data: short secret key");
    }
    if (body[pos] != 0) {
      return err("openpgp: the private key is protected by a passphrase");
    }
    ++pos;
    const size_t start = pos;
    // In the order d, p, q, u. The last is read because the checksum covers it, but is not handed
    // to OpenSSL, which wants the inverse taken the other way round.
    std::string part[4];
    for (auto& p : part) {
      auto v = readMpi(body, pos);
      if (!v) {
        return v.error();
      }
      p = *v;
    }
    // The two checksum bytes must be the very end of the body; the sum runs over the MPIs as
    // stored, length fields included.
    if (pos + 2 != body.size() || sum16(body.substr(start, pos - start)) != get16(body, pos)) {
      return err("openpgp: invalid data: private key checksum failure");
    }
    bd = bnFrom(part[0]);
    bp = bnFrom(part[1]);
    bq = bnFrom(part[2]);
    // OpenSSL's CRT values: d mod (p-1), d mod (q-1), q^-1 mod p.
    BnCtxPtr bctx(BN_CTX_new());
    // With p = 3, q = 11 and d = 7 this gives dp = 7 mod 2 = 1, dq = 7 mod 10 = 7 and qinv = 2,
    // since 11 * 2 = 22 = 1 mod 3. BN_mod_inverse returns null when no inverse exists, which
    // exposes factors that cannot belong to a key.
    util::BnPtr p1(BN_dup(bp.get())), q1(BN_dup(bq.get()));
    BN_sub_word(p1.get(), 1);
    BN_sub_word(q1.get(), 1);
    dp.reset(BN_new());
    dq.reset(BN_new());
    BN_mod(dp.get(), bd.get(), p1.get(), bctx.get());
    BN_mod(dq.get(), bd.get(), q1.get(), bctx.get());
    qinv.reset(BN_mod_inverse(nullptr, bq.get(), bp.get(), bctx.get()));
    if (!qinv) {
      return err("openpgp: invalid RSA key");
    }
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, bd.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, bp.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, bq.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get());
    // The selection has to match what was pushed, or OpenSSL would import the public part alone.
    selection = EVP_PKEY_KEYPAIR;
    k.secret = true;
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  util::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* pk = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pk, selection, params.get()) != 1) {
    return err("openpgp: invalid RSA key: " + util::osslError());
  }
  k.pkey = util::sharePkey(pk);
  return k;
}

// --- signatures ---

Result<Signature> parseSignature(std::string_view body) {
  if (body.empty() || body[0] != 4) {
    return err("openpgp: unsupported signature version");
  }
  if (body.size() < 6) {
    return err("openpgp: invalid data: short signature");
  }
  Signature s;
  s.type = static_cast<std::uint8_t>(body[1]);
  if (static_cast<std::uint8_t>(body[2]) != PK_RSA && body[2] != 3) {
    return err("openpgp: unsupported public key algorithm");
  }
  s.hashAlgo = static_cast<std::uint8_t>(body[3]);
  // The hashed subpackets start at index 6, behind version, type, two algorithm octets and this
  // length. With 29 bytes of them pos is 35, where the length of the unhashed area stands.
  size_t hashedLen = get16(body, 4);
  size_t pos = 6 + hashedLen;
  if (pos + 2 > body.size()) {
    return err("openpgp: invalid data: short signature");
  }
  // Kept byte for byte from the version octet on, because the signer hashed exactly these bytes
  // and Verifier has to repeat them.
  s.hashed = std::string(body.substr(0, pos));
  size_t unhashedLen = get16(body, pos);
  const size_t unhashedEnd = pos + 2 + unhashedLen;
  if (unhashedEnd + 2 > body.size()) {
    return err("openpgp: invalid data: short signature");
  }
  // Subpackets of both areas: creation time and issuer.
  auto scan = [&s](std::string_view area) -> Result<> {
    size_t p = 0;
    while (p < area.size()) {
      // Subpacket lengths resemble packet lengths but have no partial form, so 192 to 254 all mean
      // two octets. The length includes the type octet, hence 0 is invalid and the value is len -
      // 1 bytes long.
      size_t len = static_cast<unsigned char>(area[p]);
      if (len >= 192 && len < 255) {
        if (p + 1 >= area.size()) {
          return err("openpgp: invalid data: subpacket");
        }
        len = ((len - 192) << 8) + static_cast<unsigned char>(area[p + 1]) + 192;
        p += 2;
      } else if (len == 255) {
        if (p + 5 > area.size()) {
          return err("openpgp: invalid data: subpacket");
        }
        len = get32(area, p + 1);
        p += 5;
      } else {
        p += 1;
      }
      if (len == 0 || p + len > area.size()) {
        return err("openpgp: invalid data: subpacket");
      }
      // The top bit is the "critical" flag and not part of the type.
      const std::uint8_t type = area[p] & 0x7F;
      std::string_view v = area.substr(p + 1, len - 1);
      if (type == 2 && v.size() == 4) {
        s.created = get32(v, 0);
      } else if (type == 16 && v.size() == 8) {
        s.issuer = std::string(v);
      }
      p += len;
    }
    return ok();
  };
  if (auto r = scan(body.substr(6, hashedLen)); !r) {
    return r.error();
  }
  if (auto r = scan(body.substr(pos + 2, unhashedLen)); !r) {
    return r.error();
  }
  // The first two bytes of the digest, stored in clear between the unhashed area and the signature
  // value; Verifier compares them before it does any RSA work.
  s.left16 = std::string(body.substr(unhashedEnd, 2));
  size_t mp = unhashedEnd + 2;
  auto v = readMpi(body, mp);
  if (!v) {
    return v.error();
  }
  s.value = *v;
  return s;
}

namespace {

std::string subpacket(std::uint8_t type, std::string_view data) {
  // The length counts the type octet too: four bytes of creation time give a length of 5 and 6
  // bytes in all.
  std::string s = newLength(data.size() + 1);
  s += static_cast<char>(type);
  s.append(data);
  return s;
}

// The trailer every v4 signature hash ends with.
std::string trailer(size_t hashedLen) {
  // Ends with the number of bytes from the version octet through the hashed subpackets, not
  // counting the trailer. For 35 bytes it is 04 FF 00 00 00 23.
  std::string t = "\x04\xFF";
  put32(t, static_cast<std::uint32_t>(hashedLen));
  return t;
}

}  // namespace

Signer::Signer(const RsaKey& key, std::uint8_t type, std::uint32_t created, std::string extraHashed) : key_(key) {
  std::string created4;
  put32(created4, created);
  // The creation time takes 6 bytes and the issuer fingerprint, led by the key version 4, takes
  // 23, so hashed_ is 6 + 29 = 35 bytes when extraHashed is empty. extraHashed must consist of
  // complete encoded subpackets, as it is appended unchanged and signed along with the rest.
  std::string sub = subpacket(2, created4) + subpacket(33, "\x04" + key.fingerprint()) + extraHashed;
  hashed_ = std::string{'\x04', static_cast<char>(type), static_cast<char>(PK_RSA), static_cast<char>(HASH_SHA256)};
  put16(hashed_, static_cast<unsigned>(sub.size()));
  hashed_ += sub;
  md_.reset(EVP_MD_CTX_new());
  EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr);
}

void Signer::update(std::string_view bytes) { EVP_DigestUpdate(md_.get(), bytes.data(), bytes.size()); }

Result<std::string> Signer::finish() {
  // The signed data came in through update(); the signature's own header and the trailer are
  // hashed last. The digest is finished here, so a Signer makes one signature.
  std::string t = hashed_ + trailer(hashed_.size());
  EVP_DigestUpdate(md_.get(), t.data(), t.size());
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned dl = 0;
  EVP_DigestFinal_ex(md_.get(), d, &dl);
  util::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_.pkey.get(), nullptr));
  size_t sl = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &sl, d, dl) != 1) {
    return err("openpgp: signing failed: " + util::osslError());
  }
  std::string sig(sl, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &sl, d, dl) != 1) {
    return err("openpgp: signing failed: " + util::osslError());
  }
  sig.resize(sl);
  std::string body = hashed_;
  // The key id is derived from the signing key and goes into the unhashed area, outside the
  // signature; it lets a reader pick the key. The issuer fingerprint set in the constructor is the
  // signed counterpart.
  std::string unhashed = subpacket(16, key_.keyId());
  put16(body, static_cast<unsigned>(unhashed.size()));
  body += unhashed;
  body.append(reinterpret_cast<char*>(d), 2);
  // Leading zero bytes of the RSA result are lost in the MPI; verify() pads them back.
  body += mpiFromBytes(sig);
  return body;
}

Result<> Verifier::start() {
  // The signature itself names the hash, so the digest can be set up only after parsing. This must
  // succeed before update() is called, since md_ is created here.
  const EVP_MD* md = hashMd(sig_.hashAlgo);
  if (!md) {
    return err("openpgp: unsupported hash " + std::to_string(sig_.hashAlgo));
  }
  md_.reset(EVP_MD_CTX_new());
  if (!md_ || EVP_DigestInit_ex(md_.get(), md, nullptr) != 1) {
    return err("openpgp: hash setup failed");
  }
  return ok();
}

void Verifier::update(std::string_view bytes) { EVP_DigestUpdate(md_.get(), bytes.data(), bytes.size()); }

Result<> Verifier::verify(const RsaKey& key) {
  // Repeats the end of Signer::finish with the stored bytes. The digest is used up, so checking
  // another key needs start() and the data again.
  std::string t = sig_.hashed + trailer(sig_.hashed.size());
  EVP_DigestUpdate(md_.get(), t.data(), t.size());
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned dl = 0;
  EVP_DigestFinal_ex(md_.get(), d, &dl);
  // A mismatch here means that the data or the hashed part differ, which is told apart from an RSA
  // failure in the message. A match proves little, as it covers 16 bits; the RSA check below
  // decides.
  if (std::memcmp(d, sig_.left16.data(), 2) != 0) {
    return err("openpgp: invalid signature: hash tag doesn't match");
  }
  const size_t size = static_cast<size_t>(EVP_PKEY_get_size(key.pkey.get()));
  // OpenSSL refuses an RSA signature whose length differs from the modulus, and the MPI dropped
  // leading zeros.
  std::string value = leftPad(sig_.value, size);
  util::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.pkey.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_MD_CTX_get0_md(md_.get())) <= 0 ||
      EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(value.data()), value.size(), d, dl) != 1) {
    util::osslError();
    return err("openpgp: invalid signature: RSA verification failure");
  }
  return ok();
}

// --- messages ---

MessageWriter::~MessageWriter() {
  // Inner stages refer to outer ones: end them first.
  while (!stages_.empty()) {
    stages_.pop_back();
  }
}

// Builds the chain from the outside in: the encrypted packet on out, the encryptor, optionally the
// compressed packet with its algorithm octet and the deflater, and last the literal packet. Each
// stage holds a reference to the one before it. The objects live on the heap, so moving their
// pointers into stages_ keeps those references valid. stages_.back() is then where plaintext
// enters.
Result<> MessageWriter::start(Sink& out, std::string_view sessionKey, std::uint8_t cipher, bool compress) {
  auto ctx = cfbContext(cipher, sessionKey, true);
  if (!ctx) {
    return ctx.error();
  }
  auto seipdPacket = std::make_unique<PacketBodySink>(out, TAG_SEIPD);
  auto enc = std::make_unique<SeipdEncryptor>(*seipdPacket, std::move(*ctx), cipherInfo(cipher)->blockLen);
  if (auto r = enc->start(); !r) {
    return r;
  }
  Sink* inner = enc.get();
  stages_.push_back(std::move(seipdPacket));
  stages_.push_back(std::move(enc));
  if (compress) {
    auto packet = std::make_unique<PacketBodySink>(*inner, TAG_COMPRESSED);
    auto algo = std::make_unique<PrefixSink>(*packet, std::string(1, static_cast<char>(COMPRESS_ZLIB)));
    auto deflate = std::make_unique<DeflateSink>(*algo, 9, DeflateSink::Zlib);
    inner = deflate.get();
    stages_.push_back(std::move(packet));
    stages_.push_back(std::move(algo));
    stages_.push_back(std::move(deflate));
  }
  auto literal = std::make_unique<PacketBodySink>(*inner, TAG_LITERAL);
  // The header forms the first six bytes of the literal body and so has to be written before any
  // content.
  if (auto r = literal->write(LITERAL_HEADER); !r) {
    return r;
  }
  stages_.push_back(std::move(literal));
  return ok();
}

Result<std::unique_ptr<MessageWriter>> MessageWriter::ToKey(Sink& out, const RsaKey& key, std::uint8_t cipher) {
  auto info = cipherInfo(cipher);
  if (!info) {
    return err("openpgp: unsupported cipher " + std::to_string(cipher));
  }
  // Fail on a missing cipher before anything is written.
  if (auto c = fetchCipher(cipher); !c) {
    return c.error();
  }
  std::string sessionKey = randomBytes(info->keyLen);
  // The layout openPkesk takes apart: cipher octet, key, 16-bit sum of the key bytes.
  std::string m(1, static_cast<char>(cipher));
  m += sessionKey;
  put16(m, sum16(sessionKey));
  auto c = rsaPublicOp(key.pkey.get(), m, true);
  // Wiped before the result is tested, so the copy of the session key is cleared on failure too.
  OPENSSL_cleanse(m.data(), m.size());
  if (!c) {
    return c.error();
  }
  std::string pkesk(1, '\x03');
  pkesk += key.keyId();
  pkesk += static_cast<char>(PK_RSA);
  pkesk += mpiFromBytes(*c);
  // The packet with the session key has to precede the encrypted data, since a streaming reader
  // needs the key by then.
  if (auto r = out.write(packet(TAG_PKESK, pkesk)); !r) {
    return r.error();
  }
  std::unique_ptr<MessageWriter> w(new MessageWriter);
  auto r = w->start(out, sessionKey, cipher, false);
  OPENSSL_cleanse(sessionKey.data(), sessionKey.size());
  if (!r) {
    return r.error();
  }
  return w;
}

Result<std::unique_ptr<MessageWriter>> MessageWriter::WithPassphrase(Sink& out, std::string_view passphrase,
                                                                     std::uint8_t cipher, bool compress) {
  auto info = cipherInfo(cipher);
  if (!info) {
    return err("openpgp: unsupported cipher " + std::to_string(cipher));
  }
  S2K s2k;
  // A fresh salt gives each message its own key even under the same passphrase. That matters here
  // because the derived key encrypts the data directly; no separate session key is stored in the
  // packet.
  s2k.salt = randomBytes(8);
  auto key = deriveKey(s2k, passphrase, info->keyLen);
  if (!key) {
    return key.error();
  }
  std::string skesk = {'\x04', static_cast<char>(cipher)};
  skesk += s2k.encode();
  if (auto r = out.write(packet(TAG_SKESK, skesk)); !r) {
    return r.error();
  }
  std::unique_ptr<MessageWriter> w(new MessageWriter);
  auto r = w->start(out, *key, cipher, compress);
  OPENSSL_cleanse(key->data(), key->size());
  if (!r) {
    return r.error();
  }
  return w;
}

Result<> MessageWriter::write(std::string_view bytes) { return stages_.back()->write(bytes); }

Result<> MessageWriter::close() {
  // Runs from the literal packet outwards, because closing a stage may still write to the next:
  // the last literal bytes must reach the deflater, its tail the encryptor, and the MDC the outer
  // packet before that one writes its final length. The first error stops the walk. The caller's
  // sink is not closed.
  for (auto it = stages_.rbegin(); it != stages_.rend(); ++it) {
    if (auto r = (*it)->close(); !r) {
      return r;
    }
  }
  return ok();
}

MessageReader::~MessageReader() {
  readers_.clear();
  while (!stages_.empty()) {
    stages_.pop_back();
  }
}

Result<std::unique_ptr<MessageReader>> MessageReader::Open(Source& in, const RsaKey* key,
                                                           const PassphraseFn& passphrase) {
  // Works in two phases. The first reads the packets before the encrypted data and finds a session
  // key; the second opens layer after layer until the literal data. The readers and stages built
  // on the way are owned by m, as each refers to the one outside it.
  std::unique_ptr<MessageReader> m(new MessageReader);
  auto outer = std::make_unique<PacketReader>(in);
  PacketReader& pr = *outer;
  m->readers_.push_back(std::move(outer));
  std::optional<std::pair<std::uint8_t, std::string>> session;
  // Collected instead of tried at once, so that a private key matching any of the packets wins and
  // the passphrase is asked for only when it is needed.
  std::vector<std::string> skesks;
  Error keyFailure = err("openpgp: incorrect key");
  while (true) {
    auto tag = pr.next();
    if (!tag) {
      return tag.error();
    }
    if (!*tag) {
      return err("openpgp: invalid data: no encrypted data in the message");
    }
    if (**tag == TAG_SEIPD) {
      break;
    }
    if (**tag == TAG_SED) {
      return err("openpgp: unsupported: encrypted data without integrity protection");
    }
    if (**tag == TAG_MARKER) {
      continue;
    }
    if (**tag != TAG_PKESK && **tag != TAG_SKESK) {
      return err("openpgp: invalid data: unexpected packet " + std::to_string(**tag) + " before encrypted data");
    }
    auto body = pr.smallBody();
    if (!body) {
      return body.error();
    }
    if (**tag == TAG_SKESK) {
      skesks.push_back(*body);
      continue;
    }
    // Further recipients are passed over once a session key is found. The length test covers the
    // version and the key id read below.
    if (session || !key || body->size() < 10) {
      continue;
    }
    // A key id of zeros names no recipient: every key may try it.
    const std::string_view id = std::string_view(*body).substr(1, 8);
    if (id != key->keyId() && id != std::string(8, '\0')) {
      continue;
    }
    auto sk = openPkesk(*body, *key);
    if (sk) {
      session = *sk;
    } else {
      // Not final: another packet may still fit the key. The latest reason is kept and reported
      // only if nothing yields a session key.
      keyFailure = sk.error();
    }
  }
  if (!session && !skesks.empty() && passphrase) {
    // Asked for once and then tried on each collected packet in turn until one opens.
    auto pass = passphrase();
    if (!pass) {
      return pass.error();
    }
    for (const std::string& s : skesks) {
      auto sk = openSkesk(s, *pass);
      if (!sk) {
        keyFailure = sk.error();
        continue;
      }
      // Without an encrypted session key only the packet's quick check tells a wrong passphrase.
      session = *sk;
      break;
    }
    OPENSSL_cleanse(pass->data(), pass->size());
  }
  if (!session) {
    return keyFailure;
  }
  auto ctx = cfbContext(session->first, session->second, false);
  // The cipher context has its own copy of the key by now. Only the bytes are wiped; the cipher id
  // in session->first is needed just below.
  OPENSSL_cleanse(session->second.data(), session->second.size());
  if (!ctx) {
    return ctx.error();
  }
  // The decryptor reads from the current body of pr, so pr.next() must not be called from here on.
  auto dec = std::make_unique<SeipdDecryptor>(pr.body(), std::move(*ctx), cipherInfo(session->first)->blockLen);
  if (auto r = dec->start(); !r) {
    return r.error();
  }
  m->decrypted_ = dec.get();
  Source* cur = dec.get();
  m->stages_.push_back(std::move(dec));
  // Inside: compressed packets, signature packets that are skipped, and the literal data.
  while (true) {
    auto inner = std::make_unique<PacketReader>(*cur);
    PacketReader& ir = *inner;
    m->readers_.push_back(std::move(inner));
    bool descended = false;
    while (!descended) {
      auto tag = ir.next();
      if (!tag) {
        return tag.error();
      }
      if (!*tag) {
        return err("openpgp: invalid data: no literal data in the message");
      }
      switch (**tag) {
        // The continue goes on with the inner loop, whose next() drains the skipped body.
        case TAG_ONE_PASS_SIG:
        case TAG_SIGNATURE:
        case TAG_MARKER:
          continue;
        case TAG_COMPRESSED: {
          char algo;
          if (auto r = readFull(ir.body(), &algo, 1); !r) {
            return r.error();
          }
          // Algorithm 0 means stored without compression: the inner packets follow directly in
          // this body.
          if (algo == 0) {
            cur = &ir.body();
          } else if (algo == COMPRESS_ZIP || algo == COMPRESS_ZLIB) {
            auto inf = std::make_unique<InflateSource>(
                ir.body(), algo == COMPRESS_ZIP ? DeflateSink::Raw : DeflateSink::Zlib);
            cur = inf.get();
            m->stages_.push_back(std::move(inf));
          } else {
            return err("openpgp: unsupported compression algorithm " + std::to_string(algo));
          }
          // The break below leaves just the switch; this flag ends the inner loop, so that the
          // outer one starts a new packet reader on cur.
          descended = true;
          break;
        }
        case TAG_LITERAL: {
          // The format octet and the length of the file name. A name of 8 bytes means that 8 + 4 =
          // 12 more have to be skipped before the content.
          char head[2];
          if (auto r = readFull(ir.body(), head, 2); !r) {
            return r.error();
          }
          // The file name, then the time.
          if (auto r = readFull(ir.body(), static_cast<unsigned char>(head[1]) + 4); !r) {
            return r.error();
          }
          // Points into the last reader, which m owns; it stays valid because next() is not called
          // on that reader again.
          m->literal_ = &ir.body();
          return m;
        }
        default:
          return err("openpgp: invalid data: unexpected packet " + std::to_string(**tag) + " in the message");
      }
    }
  }
}

Result<size_t> MessageReader::read(char* buf, size_t n) {
  auto got = literal_->read(buf, n);
  // The end of the literal data is not yet the end of the encrypted data. The 0 is returned only
  // after finish() has succeeded, so a caller that sees it knows the integrity check passed.
  if (got && *got == 0 && n > 0) {
    if (auto r = finish(); !r) {
      return r.error();
    }
  }
  return got;
}

Result<> MessageReader::finish() {
  if (finished_) {
    return ok();
  }
  // Reading the decryptor to its end consumes whatever follows the literal packet and triggers the
  // MDC comparison. finished_ is set only on success and turns later calls into no-ops.
  if (auto r = drain(*decrypted_); !r) {
    return r;
  }
  finished_ = true;
  return ok();
}

}  // namespace bn::openpgp
