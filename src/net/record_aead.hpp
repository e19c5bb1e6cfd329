#pragma once
// The AEAD that protects one direction of TLS 1.3 records. AES-GCM runs on Intel's multi-buffer
// library where the build has it and the processor has VAES and VPCLMULQDQ (its AVX-512 code seals
// a 16 KiB record about four times as fast as OpenSSL 3.0, which has no such code); every other
// case, ChaCha20-Poly1305 among them, runs on OpenSSL's EVP.
#include <openssl/evp.h>

#include <cstddef>
#include <memory>

namespace bn::net {

class RecordAead {
 public:
  static constexpr std::size_t kNonce = 12;
  static constexpr std::size_t kTag = 16;
  // Which code may run: the fastest the build and the processor have, or OpenSSL's in any case.
  enum class Code { fastest, openssl };

  RecordAead();
  ~RecordAead();
  RecordAead(const RecordAead&) = delete;
  RecordAead& operator=(const RecordAead&) = delete;

  // The key length of a TLS 1.3 suite's AEAD (an OpenSSL NID: NID_aes_128_gcm, NID_aes_256_gcm,
  // NID_chacha20_poly1305), 0 for any other.
  static std::size_t keyLength(int suite);
  // Whether AES-GCM runs on the multi-buffer library here.
  static bool multiBufferAvailable();

  // Keys it for suite, to seal or to open; a key of keyLength(suite) bytes. False when the suite is
  // unknown or OpenSSL refused; it is then unkeyed.
  bool key(int suite, const unsigned char* key, bool seal, Code code = Code::fastest);
  bool keyed() const { return fast_ || evp_; }
  bool onMultiBuffer() const { return fast_ != nullptr; }

  // One record: begin with its nonce and additional data, pass its payload through update (any
  // number of pieces, out and in of the same size), then either make the tag (sealing) or check it
  // (opening; false when it does not match: what update wrote must then be thrown away).
  bool begin(const unsigned char* nonce, const unsigned char* aad, std::size_t aadLen);
  bool update(unsigned char* out, const unsigned char* in, std::size_t n);
  bool sealTag(unsigned char* tag);
  bool openTag(const unsigned char* tag);

 private:
  struct Fast;
  void clear();
  std::unique_ptr<Fast> fast_;
  EVP_CIPHER_CTX* evp_ = nullptr;
};

}  // namespace bn::net
