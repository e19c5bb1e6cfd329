// The OpenPGP file operations of a Cert: each runs on a PGPObj of the Cert's version.
#include "crypto/cert.hpp"
#include "openpgp/pgp.hpp"
#include "util/base64.hpp"
#include "util/helpers.hpp"
#include "util/log.hpp"

namespace bn::crypto {

// The file is encrypted first and the ciphertext is then signed, so the signature covers the
// encrypted bytes. To check it, ValidateSignatureByPublicKey has to be given the encrypted file,
// not the plain one.
Result<openpgp::PGPFiles> Cert::EncryptFileByKeypair(std::string_view file) {
  // k holds a share of the key until the method returns, so the raw pointer handed to p stays
  // valid even if the Cert's key is replaced meanwhile.
  std::shared_ptr<EVP_PKEY> k = key();
  if (!k) {
    return err("invalid private key.");
  }
  openpgp::PGPObj p(Version);
  if (auto r = p.addKeypair(k.get()); !r) {
    return r.error();
  }
  auto encrypted = p.EncryptFileByRSAPrivateKey(file);
  if (!encrypted) {
    return encrypted.error();
  }
  auto files = p.SignFile(*encrypted);
  if (!files) {
    return files.error();
  }
  // The result of SignFile is completed here with the ciphertext, so the caller gets both from one
  // object.
  files->encrypted = *encrypted;
  return files;
}

// Works only with the key pair passed in; the Cert's own key is not used.
Result<std::string> Cert::DecryptFileByKeypair(std::string_view privateKeyFile, std::string_view publicKeyFile,
                                               std::string_view file) {
  openpgp::PGPObj p(Version);
  if (auto r = p.LoadKeypair(privateKeyFile, publicKeyFile); !r) {
    return r.error();
  }
  return p.DecryptFileByKeypair(file);
}

// The public key and the signature must both be decoded into p first, because ValidateSignature is
// given nothing but the file.
Result<> Cert::ValidateSignatureByPublicKey(std::string_view publicKeyFile, std::string_view signatureFile,
                                            std::string_view file) {
  openpgp::PGPObj p(Version);
  if (auto r = p.DecodePublicKey(publicKeyFile); !r) {
    return r;
  }
  if (auto r = p.DecodeSignature(signatureFile); !r) {
    return r;
  }
  return p.ValidateSignature(file);
}

Result<std::string> Cert::EncryptString(std::string_view text) {
  openpgp::PGPObj p(Version);
  // White space at either end of the text is dropped before encryption and does not come back on
  // decryption.
  auto m = p.EncryptStr(util::TrimSpace(text));
  if (!m) {
    return m.error();
  }
  return util::Base64Encode(*m);
}

Result<std::string> Cert::DecryptString(std::string_view b64) {
  auto bytes = util::Base64Decode(b64);
  if (!bytes) {
    return bytes.error();
  }
  openpgp::PGPObj p(Version);
  auto plain = p.DecryptStr(*bytes);
  if (!plain) {
    return plain.error();
  }
  // The plaintext is returned as base64, so the caller has to decode once more to get the text.
  return util::Base64Encode(*plain);
}

Result<std::string> Cert::EncryptFile(std::string_view file) {
  openpgp::PGPObj p(Version);
  return p.EncryptFile(file);
}

Result<std::string> Cert::DecryptFile(std::string_view file) {
  openpgp::PGPObj p(Version);
  auto out = p.DecryptFile(file);
  if (out) {
    util::InfoLog("exception handled end.");
  }
  return out;
}

}  // namespace bn::crypto
