/*
 * Encrypts short texts under the deployment's cell key and adds a creation time, so that a reader
 * can refuse old ones. On the way out, cellToken calls timeStampEnc, which calls cellEnc and
 * yields hex; on the way back, verifyExpOfTimeStampDec goes through timeStampDecHex and
 * timeStampDec to cellDec, which takes raw bytes. The full stop separates the fields both inside
 * the cipher and in the token around it. The cell key is fetched on each use, so texts made before
 * a change of key can no longer be read.
 */
#include "crypto/cipher.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <vector>

#include "util/base64.hpp"
#include "util/clock.hpp"
#include "crypto/deployment.hpp"
#include "util/helpers.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/ossl.hpp"

namespace bn::crypto {
namespace {

// The AES block size, which is also the length of the IV in CBC mode.
constexpr size_t kBlock = 16;

// OpenSSL's own padding is off, so the input must be whole blocks or the final step fails. The key
// and the IV must each hold 16 bytes, since OpenSSL reads that many without knowing their lengths.
Result<std::string> aes128cbc(bool encrypt, const std::string& key, std::string_view iv, std::string_view in) {
  util::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, v, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return err(util::osslError());
  }
  // One spare block, because OpenSSL asks for room beyond the input length; the resize at the end
  // cuts it to what was written.
  std::string out(in.size() + kBlock, '\0');
  int n = 0;
  int m = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &m) != 1) {
    return err(util::osslError());
  }
  out.resize(static_cast<size_t>(n + m));
  return out;
}

std::int64_t nowSeconds() { return std::chrono::duration_cast<std::chrono::seconds>(util::Now().time_since_epoch()).count(); }

}  // namespace

Result<std::string> cellEnc(std::string_view plain) {
  auto key = CellKey();
  if (!key) {
    return key.error();
  }
  std::string padded(plain);
  // A text of 50 bytes gets 14 blanks and becomes 64, while one of 48 stays as it is.
  if (padded.size() % kBlock != 0) {
    padded.append(kBlock - padded.size() % kBlock, ' ');
  }
  // A new random IV makes equal texts encrypt differently. It is no secret and leads the output,
  // where cellDec looks for it.
  std::string iv(kBlock, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), static_cast<int>(iv.size())) != 1) {
    return err(util::osslError("no random bytes"));
  }
  auto ct = aes128cbc(true, *key, iv, padded);
  // Wiped before the result is looked at, so that the error path leaves no plaintext behind
  // either.
  OPENSSL_cleanse(padded.data(), padded.size());
  if (!ct) {
    return ct.error();
  }
  return util::HexEncode(iv + *ct);
}

Result<std::string> cellDec(std::string_view raw) {
  if (raw.size() < kBlock) {
    return err("ciphertext too short");
  }
  if ((raw.size() - kBlock) % kBlock != 0) {
    return err("ciphertext is not a multiple of the block size");
  }
  auto key = CellKey();
  if (!key) {
    return key.error();
  }
  auto plain = aes128cbc(false, *key, raw.substr(0, kBlock), raw.substr(kBlock));
  if (!plain) {
    return plain.error();
  }
  // Trimming is what removes the padding blanks, so white space at the ends of the original text
  // is lost too.
  return util::TrimSpace(*plain);
}

Result<std::string> timeStampEnc(std::string_view id) {
  if (id.find('.') != std::string_view::npos) {
    return err("a stamped text must not contain a full stop.");
  }
  char secs[32];
  // A ten-digit time takes 11 characters with its blank. A 36-character id thus gives 36 + 1 + 11
  // = 48 bytes, three full blocks, and with the IV (16 + 48) * 2 = 128 hex digits.
  std::snprintf(secs, sizeof secs, "% 11lld", static_cast<long long>(nowSeconds()));
  return cellEnc(std::string(id) + "." + secs);
}

// The id is what stands before the first full stop; the time ends at a second one, if present.
Result<TimeStamp> timeStampDec(std::string_view raw) {
  auto plain = cellDec(raw);
  if (!plain) {
    return plain.error();
  }
  std::string_view p = *plain;
  size_t dot = p.find('.');
  if (dot == std::string_view::npos) {
    return err("invalid timestamp cipher.");
  }
  std::string_view rest = p.substr(dot + 1);
  std::string secs = util::TrimSpace(rest.substr(0, rest.find('.')));
  TimeStamp ts;
  // from_chars does not skip leading blanks, hence the trim above, and it stops quietly at the
  // first non-digit, hence the check that the whole text was used.
  auto [end, ec] = std::from_chars(secs.data(), secs.data() + secs.size(), ts.created);
  if (ec != std::errc() || end != secs.data() + secs.size() || secs.empty()) {
    return err("strconv.ParseInt: parsing \"" + std::string(secs) + "\": invalid syntax");
  }
  ts.id = std::string(p.substr(0, dot));
  return ts;
}

Result<TimeStamp> timeStampDecHex(std::string_view hex) {
  auto raw = util::HexDecode(hex);
  if (!raw) {
    return raw.error();
  }
  return timeStampDec(*raw);
}

Result<std::string> verifyExpOfTimeStampDec(std::string_view hex) {
  auto ts = timeStampDecHex(hex);
  if (!ts) {
    return ts.error();
  }
  std::int64_t now = nowSeconds();
  // A stamp from the far future has no end within 64 bits: it ends at the last second there is.
  std::int64_t end = ts->created > INT64_MAX - TOKEN_LIFETIME_SEC ? INT64_MAX : ts->created + TOKEN_LIFETIME_SEC;
  // Both ends count as valid: a stamp of 1000 holds from 1000 to 2200. A stamp from the future is
  // refused as well.
  if (now < ts->created || now > end) {
    return err("token valid up to " + UnixDate(end));
  }
  util::DbgLog("client secrect (passphrase) created on", UnixDate(ts->created));
  // Blanks between the id and its full stop are still there; callers that store padded ids trim
  // them.
  return std::move(ts->id);
}

Result<std::string> cellToken(std::string_view id) {
  auto ts = timeStampEnc(id);
  if (!ts) {
    return ts.error();
  }
  // Only a 36-character id is put in readable form before its cipher, giving 36 + 1 + 128 = 165
  // characters. ValidateToken and ValidateTokenExp depend on that form.
  if (id.size() != 36) {
    return ts;
  }
  std::string token(id);
  token += '.';
  token += *ts;
  return token;
}

Result<std::string> ValidateTokenExp(std::string_view payload) {
  auto raw = util::Base64Decode(payload);
  if (!raw) {
    return raw.error();
  }
  std::string_view p = *raw;
  size_t dot = p.find('.');
  if (dot == std::string_view::npos) {
    return err("invalid token format.");
  }
  std::string_view second = p.substr(dot + 1);
  second = second.substr(0, second.find('.'));
  auto id = verifyExpOfTimeStampDec(second);
  if (!id) {
    return id.error();
  }
  // The id returned comes from inside the cipher, not from the readable part before it.
  return util::TrimBlanks(*id);
}

Result<std::string> pbkdf2Hash(std::string_view passphrase) {
  auto salt = CellKey();
  if (!salt) {
    return salt.error();
  }
  // A copy that can be overwritten, since the caller's view is read-only.
  std::vector<char> pass(passphrase.begin(), passphrase.end());
  std::string out(32, '\0');
  int ok = PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()),
                             reinterpret_cast<const unsigned char*>(salt->data()), static_cast<int>(salt->size()), 4096,
                             EVP_sha256(), static_cast<int>(out.size()), reinterpret_cast<unsigned char*>(out.data()));
  OPENSSL_cleanse(pass.data(), pass.size());
  if (ok != 1) {
    return err(util::osslError());
  }
  return out;
}

// A failing random source throws Failure instead of returning an error. For n of zero or less the
// result is empty.
std::string SecureRandRunes(int n) {
  constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  while (static_cast<int>(out.size()) < n) {
    unsigned char buf[64];
    if (RAND_bytes(buf, sizeof buf) != 1) {
      throw Failure("no random bytes");
    }
    for (unsigned char b : buf) {
      // 248 = 4 * 62: dropping the bytes above keeps every letter equally likely.
      if (b < 248 && static_cast<int>(out.size()) < n) {
        out += letters[b % letters.size()];
      }
    }
  }
  return out;
}

std::string UnixDate(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a %b %-d %H:%M:%S %Z %Y", &tm);
  return buf;
}

}  // namespace bn::crypto
