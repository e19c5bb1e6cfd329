#pragma once
// PGPObj: OpenPGP file encryption for the one-shot commands. A file is encrypted to a key pair made
// from an RSA key, the encrypted file gets a detached signature, and both key packets are written
// next to it; or strings and files are encrypted under a passphrase. Every armored block carries a
// type derived from the build's version text, so files of other builds are refused.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "openpgp/openpgp.hpp"
#include "util/error.hpp"

namespace bn::openpgp {

// The four files of an encryption to a key pair.
struct PGPFiles {
  std::string encrypted, signature, privateKey, publicKey;
};

class PGPObj {
 public:
  // NewPGPObj: the armor types come from rev.
  explicit PGPObj(std::string rev);

  // How the passphrase forms obtain the passphrase; the console by default. `confirm` asks for it
  // a second time where the terminal allows (when encrypting).
  using PassphraseFn = std::function<Result<std::string>(bool confirm)>;
  PassphraseFn passphrase;

  std::uint8_t cipher = CIPHER_AES256;  // the passphrase forms' cipher
  std::string rev;
  std::string pubKeyType, pvtKeyType, signatureType, messageType;

  // The key pair of an RSA private key, both packets created now.
  Result<> addKeypair(EVP_PKEY* rsa);
  Result<> LoadKeypair(std::string_view privateKeyFile, std::string_view publicKeyFile);
  Result<> DecodePrivateKey(std::string_view file);
  Result<> DecodePublicKey(std::string_view file);
  Result<> DecodeSignature(std::string_view file);

  // in -> in.asc, encrypted to the key pair (session cipher CAST5), the bytes zlib-compressed.
  Result<std::string> EncryptFileByRSAPrivateKey(std::string_view file);
  // in.asc -> the name without ".asc", then ".bak".
  Result<std::string> DecryptFileByKeypair(std::string_view file);
  // in -> in.sig, in.pvk, in.pbk.
  Result<PGPFiles> SignFile(std::string_view file);
  Result<std::pair<std::string, std::string>> generateKeypair(std::string_view file);
  Result<> ValidateSignature(std::string_view file);

  // Passphrase forms: a binary OpenPGP message (iterated and salted S2K with SHA-256, AES-256,
  // ZLIB-compressed literal data) and back; files as armored messages of the encrypted-file type.
  Result<std::string> EncryptStr(std::string_view bytes);
  Result<std::string> DecryptStr(std::string_view bytes);
  Result<std::string> EncryptFile(std::string_view file);
  Result<std::string> DecryptFile(std::string_view file);

  const std::optional<RsaKey>& privateKey() const { return privateKey_; }
  const std::optional<RsaKey>& publicKey() const { return publicKey_; }

 private:
  Result<std::string> passphraseFor(bool encrypting);
  // Decrypts an armored message file with the key or the passphrase into its decrypted name; with
  // zlib, the literal data is a zlib stream, inflated on the way out.
  Result<std::string> decryptMessageFile(std::string_view file, const RsaKey* key,
                                         const MessageReader::PassphraseFn& passphrase, bool zlib);

  std::optional<RsaKey> privateKey_;
  std::optional<RsaKey> publicKey_;
  std::optional<Signature> signature_;
};

// The decrypted output name: every ".asc" removed, then ".bak".
std::string DecryptedName(std::string_view file);

}  // namespace bn::openpgp
