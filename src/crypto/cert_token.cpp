// The RSA envelope, signatures, bearer tokens and the passphrase store of a Cert.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/base64.hpp"
#include "crypto/cert.hpp"
#include "crypto/cipher.hpp"
#include "util/helpers.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace bn::crypto {
namespace {

// The padding mode has to be set first, since OpenSSL accepts the OAEP digests and label only on a
// context already in OAEP mode. Encryption and decryption share this helper because both digests
// and the label must agree on the two sides: changing any of them makes existing ciphertexts
// unreadable.
bool setOaep(EVP_PKEY_CTX* ctx) {
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) <= 0 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) <= 0) {
    return false;
  }
  // The context takes ownership of the label copy.
  auto* label = static_cast<unsigned char*>(OPENSSL_memdup(OAEP_LABEL.data(), OAEP_LABEL.size()));
  if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, label, static_cast<int>(OAEP_LABEL.size())) <= 0) {
    // Ownership passes to the context only on success, so after a failure the copy is still ours
    // to free.
    OPENSSL_free(label);
    return false;
  }
  return true;
}

// One RSA block holds the whole message, which limits its length: OAEP with SHA-256 takes 66 bytes
// of the modulus, so a 2048-bit key has room for 256 - 66 = 190 bytes. The token of a 36-character
// id has 165 and fits.
Result<std::string> oaepEncrypt(EVP_PKEY* pub, std::string_view msg) {
  if (EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA) {
    return err("the certificate does not hold an RSA public key");
  }
  util::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(pub, nullptr));
  size_t n = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(msg.data());
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !setOaep(ctx.get()) ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &n, in, msg.size()) <= 0) {
    return err(util::osslError());
  }
  // The first call, with a null output, only reports the space needed; the second writes the data
  // and sets n to the true length.
  std::string out(n, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, in, msg.size()) <= 0) {
    return err(util::osslError("message too long for RSA key size"));
  }
  out.resize(n);
  return out;
}

// On failure the reason is put in cause; on success cause is left as it was.
bool verifySha256(EVP_PKEY* pub, std::string_view msg, std::string_view sig, std::string& cause) {
  util::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pub) != 1) {
    cause = util::osslError();
    return false;
  }
  // OpenSSL returns 0 for a wrong signature and may return a negative value for other errors, so
  // anything but 1 has to count as a failure.
  if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1) {
    cause = util::osslError("verification error");
    return false;
  }
  return true;
}

// An unset variable and an empty one look the same to the caller. The view points into the
// environment and holds only until that variable is changed.
std::string_view envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

}  // namespace

// Failure is reported as an empty string, with the reason in the log. What gets encrypted is not
// the text itself but its cellToken form, which carries the current time.
std::string Cert::EncryptV2(std::string_view text) const {
  auto x = leaf();
  if (!x) {
    util::ErrLog("error during encrypting. no x509 cert was imported.");
    return {};
  }
  auto token = cellToken(text);
  if (!token) {
    util::ErrLog("error during encrypting. " + token.error().msg);
    return {};
  }
  // The public key is borrowed from the certificate, so x has to stay in scope until the
  // encryption is done.
  auto ct = oaepEncrypt(X509_get0_pubkey(x.get()), *token);
  if (!ct) {
    util::ErrLog("error during encrypting. " + ct.error().msg);
    return {};
  }
  return std::move(*ct);
}

Result<std::string> Cert::Decrypt(std::string_view ciphertext) const {
  auto k = key();
  if (!k) {
    return err("no private key is loaded.");
  }
  util::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(k.get(), nullptr));
  size_t n = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(ciphertext.data());
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !setOaep(ctx.get()) ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &n, in, ciphertext.size()) <= 0) {
    return err(util::osslError("decryption error"));
  }
  // For decryption the reported size is an upper bound, as the padding hides the real length until
  // the second call; hence the resize afterwards.
  std::string out(n, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, in, ciphertext.size()) <= 0) {
    return err(util::osslError("decryption error"));
  }
  out.resize(n);
  return out;
}

// Undoes base64, then RSA, then the timestamp cipher. The RSA plaintext must be the hex cipher
// alone, the form cellToken gives for ids that are not 36 characters long. The creation time is
// only logged here; expiry is judged in verifyTimeStampDec.
Result<std::string> Cert::DecryptToken(std::string_view b64) const {
  auto ct = util::Base64Decode(b64);
  if (!ct) {
    return ct.error();
  }
  auto plain = Decrypt(*ct);
  if (!plain) {
    return plain.error();
  }
  auto ts = timeStampDecHex(*plain);
  if (!ts) {
    return ts.error();
  }
  util::DbgLog("encrypt string created on", UnixDate(ts->created));
  return std::move(ts->id);
}

// The id must match exactly, trailing blanks included, and the stamp must still be within its
// lifetime.
Result<> Cert::verifyTimeStampDec(std::string_view cipher, std::string_view expectedId) {
  auto id = verifyExpOfTimeStampDec(cipher);
  if (!id) {
    return id.error();
  }
  if (*id != expectedId) {
    return err("token mismatched.");
  }
  return ok();
}

std::string Cert::EncryptOneShotByBase64CertStr() const {
  std::string ct = EncryptV2(util::TrimSpace(GetDevID()));
  if (ct.empty()) {
    util::ErrLog("encryption failed.");
    return {};
  }
  return util::Base64Encode(ct);
}

// The result is base64 again, ready to serve as the payload that GetBearToken signs. An empty
// string means failure.
std::string Cert::DecryptOneShotByBase64PvkStr(std::string_view b64) const {
  auto ct = util::Base64Decode(b64);
  if (!ct) {
    util::ErrLog(ct.error());
    return {};
  }
  auto plain = Decrypt(*ct);
  if (!plain) {
    util::ErrLog(plain.error());
    return {};
  }
  return util::Base64Encode(*plain);
}

// The signature covers the decoded bytes, not the base64 text; verifySignatureByPbkStr decodes its
// message in the same way.
Result<std::string> Cert::CreateSignatureByPvkStr(std::string_view b64) const {
  auto msg = util::Base64Decode(b64);
  if (!msg) {
    return msg.error();
  }
  auto k = key();
  if (!k) {
    return err("no private key is loaded.");
  }
  util::MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t n = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(msg->data());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, k.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, in, msg->size()) != 1) {
    return err(util::osslError());
  }
  // The size asked for with a null output is a maximum; the second call sets n to the length
  // actually written.
  std::string sig(n, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, in, msg->size()) != 1) {
    return err(util::osslError());
  }
  sig.resize(n);
  return util::Base64Encode(sig);
}

// The checks run in order and the first that fails sets cause; only a verified signature returns
// early, so everything that reaches the end is logged and refused.
bool Cert::verifySignatureByPbkStr(std::string_view msgB64, std::string_view sigB64) const {
  std::string cause;
  auto msg = util::Base64Decode(msgB64);
  auto sig = util::Base64Decode(sigB64);
  auto x = leaf();
  if (!msg) {
    cause = msg.error().msg;
  } else if (!sig) {
    cause = sig.error().msg;
  } else if (!x) {
    cause = "no x509 cert was imported.";
  } else if (EVP_PKEY_get_base_id(X509_get0_pubkey(x.get())) != EVP_PKEY_RSA) {
    cause = "the certificate does not hold an RSA public key";
  } else if (verifySha256(X509_get0_pubkey(x.get()), *msg, *sig, cause)) {
    return true;
  }
  util::ErrLog("signature failed validation", cause);
  return false;
}

// The device id is encrypted with the certificate and decrypted again with the private key, so a
// token comes out only if the two belong together. For a 36-character id the payload is the base64
// of "id.cipher".
std::string Cert::GetBearToken() const {
  std::string envelope = EncryptOneShotByBase64CertStr();
  if (envelope.empty()) {
    return {};
  }
  std::string payload = DecryptOneShotByBase64PvkStr(envelope);
  if (payload.empty()) {
    return {};
  }
  auto sig = CreateSignatureByPvkStr(payload);
  if (!sig) {
    util::ErrLog(sig.error());
    return {};
  }
  // The signature comes first. Base64 text has no full stop, so the one between the parts splits
  // them without doubt.
  return *sig + "." + payload;
}

// The signature is checked before the payload is taken apart. The readable id must then equal the
// one inside the timestamp cipher, which also proves the token's age. With a 36-character id the
// decoded payload has 165 bytes: the id, the full stop at index 36 and 128 hex digits.
Result<std::string> Cert::ValidateToken(std::string_view signature, std::string_view payload) const {
  auto raw = util::Base64Decode(payload);
  if (!raw) {
    return raw.error();
  }
  if (!verifySignatureByPbkStr(payload, signature)) {
    return err("invalid token.");
  }
  std::string_view p = *raw;
  size_t dot = p.find('.');
  if (dot == std::string_view::npos) {
    return err("invalid token format.");
  }
  std::string_view id = p.substr(0, dot);
  std::string_view cipher = p.substr(dot + 1);
  // Anything from a second full stop on is ignored; without one, find gives npos and the whole
  // rest is kept.
  cipher = cipher.substr(0, cipher.find('.'));
  if (auto r = verifyTimeStampDec(cipher, id); !r) {
    return r.error();
  }
  return std::string(id);
}

// The secret is tried as the passphrase of the stored private key, and success also loads that key
// into the Cert. The caller gets the same message for each failure; a decoding or parsing cause
// goes to the debug log only.
Result<> Cert::ValidateClientCreds(std::string_view clientId, std::string_view clientSecret) {
  std::string devId = GetDevID();
  // An empty device id is refused outright, or an empty client id would match it.
  if (devId.empty() || util::TrimSpace(clientId) != util::TrimSpace(devId)) {
    return err("invalid client credential.");
  }
  auto pem = util::Base64Decode(rawPrivateKey());
  if (!pem) {
    util::DbgLog("client credential:", pem.error());
    return err("invalid client credential.");
  }
  auto k = parsePvtKey(*pem, util::TrimSpace(clientSecret));
  if (!k) {
    util::DbgLog("client credential:", k.error());
    return err("invalid client credential.");
  }
  // The key is parsed before the lock is taken, so the lock covers only the swap. Holders of the
  // old shared pointer keep a valid key.
  std::lock_guard lk(mu_);
  privateKey_ = util::sharePkey(k->release());
  return ok();
}

// --- passphrase store ---

std::string Cert::ClientSecretPath() { return util::UserDir() + "/" + util::Branding().CLIENT_SECRET_FILE; }

// A non-empty BN_CSC wins over the file. Despite the name the value is no digest but the hex
// timestamp cipher, which getClientSecretInRootFolder decrypts.
Result<std::string> Cert::GetHashedPassphrase() {
  if (std::string_view csc = envOrEmpty("BN_CSC"); !csc.empty()) {
    return util::TrimBlanks(csc);
  }
  std::ifstream in(ClientSecretPath(), std::ios::binary);
  if (!in) {
    return err("open " + ClientSecretPath() + ": " + std::strerror(errno));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return util::TrimBlanks(ss.str());
}

Result<std::string> Cert::getClientSecretInRootFolder() {
  auto stored = GetHashedPassphrase();
  if (!stored) {
    return stored.error();
  }
  auto pass = verifyExpOfTimeStampDec(*stored);
  if (!pass) {
    return pass.error();
  }
  // Removes the blanks with which setClientSecretInRootFolder filled up a short passphrase.
  return util::TrimBlanks(*pass);
}

// A missing, unreadable or expired secret is logged with its own cause, while the caller gets one
// general message, as it does for an empty passphrase.
Result<std::string> Cert::fetchPassphrase() {
  std::string pass;
  if (auto r = getClientSecretInRootFolder(); r) {
    pass = util::TrimBlanks(*r);
    OPENSSL_cleanse(r->data(), r->size());
  } else {
    util::ErrLog("failed fetching passphrase. err:" + r.error().msg);
  }
  if (pass.empty()) {
    return err("verify the encrypted secret in the client_secret file located in the folder (" + util::UserDir() +
               "). remove special characters such as line breaks or tabs/spaces, etc if any. -enc|-dec encryption "
               "flags are not supported in Windows (non-VT100 terminals) due to security.");
  }
  return pass;
}

// Short passphrases are filled with blanks to 36 characters: "abc" gets 33. With the full stop and
// an 11-character time that makes 48 bytes, so each passphrase of up to 36 characters is stored as
// 128 hex digits. One containing a full stop is refused by timeStampEnc.
Result<std::string> Cert::setClientSecretInRootFolder(std::string_view passphrase) {
  std::string padded(passphrase);
  if (padded.size() < 36) {
    padded.append(36 - padded.size(), ' ');
  }
  auto stored = timeStampEnc(padded);
  OPENSSL_cleanse(padded.data(), padded.size());
  if (!stored) {
    return stored.error();
  }
  std::error_code ec;
  std::filesystem::create_directories(util::UserDir(), ec);
  // Owner-only: the content opens with the deployment-wide cell key.
  const std::string path = ClientSecretPath();
  // The mode given here counts only when the file is created; the fchmod that follows narrows the
  // rights of a file that already existed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return err("open " + path + ": " + std::strerror(errno));
  }
  ::fchmod(fd, 0600);
  std::string_view rest = *stored;
  // write may take only part of the data or be interrupted by a signal, so the loop goes on until
  // nothing is left.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // The error is built before close, which could overwrite errno.
      Error e = err("write " + path + ": " + std::strerror(errno));
      ::close(fd);
      return e;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  return stored;
}

// Reads the stored passphrase and writes it back under a new stamp, which starts its lifetime
// again. It has to run before the old stamp expires, or fetchPassphrase fails. With BN_CSC set,
// the value is read from the environment but still written to the file.
Result<std::string> Cert::RegisterPassphrase() {
  auto pass = fetchPassphrase();
  if (!pass) {
    return pass.error();
  }
  if (auto r = setClientSecretInRootFolder(*pass); !r) {
    return r.error();
  }
  return pass;
}

Result<> Cert::RefreshRootSecretByToken(std::string_view payload, std::string_view clientId,
                                        std::string_view clientSecret) {
  auto id = ValidateTokenExp(payload);
  if (!id) {
    return id.error();
  }
  // A payload issued for another client is not an error: the call succeeds and leaves the stored
  // secret alone.
  if (*id != clientId) {
    return ok();
  }
  if (auto r = setClientSecretInRootFolder(clientSecret); !r) {
    return r.error();
  }
  return ok();
}

}  // namespace bn::crypto
