#pragma once
// OpenPGP packets (RFC 4880) on OpenSSL: v4 RSA keys, v4 signatures, public-key and passphrase
// encrypted messages in integrity-protected packets, read and written as streams.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/ossl.hpp"
#include "openpgp/pgp_io.hpp"
#include "util/error.hpp"

namespace bn::openpgp {

enum Tag : std::uint8_t {
  TAG_PKESK = 1,
  TAG_SIGNATURE = 2,
  TAG_SKESK = 3,
  TAG_ONE_PASS_SIG = 4,
  TAG_SECRET_KEY = 5,
  TAG_PUBLIC_KEY = 6,
  TAG_SECRET_SUBKEY = 7,
  TAG_COMPRESSED = 8,
  TAG_SED = 9,
  TAG_MARKER = 10,
  TAG_LITERAL = 11,
  TAG_TRUST = 12,
  TAG_USER_ID = 13,
  TAG_PUBLIC_SUBKEY = 14,
  TAG_SEIPD = 18,
};

// Symmetric ciphers. CAST5 lives in OpenSSL's legacy provider, loaded when first needed.
enum Cipher : std::uint8_t { CIPHER_CAST5 = 3, CIPHER_AES128 = 7, CIPHER_AES192 = 8, CIPHER_AES256 = 9 };
enum Hash : std::uint8_t { HASH_SHA1 = 2, HASH_SHA256 = 8, HASH_SHA384 = 9, HASH_SHA512 = 10, HASH_SHA224 = 11 };
enum SigType : std::uint8_t { SIG_BINARY = 0x00, SIG_POSITIVE_CERT = 0x13, SIG_SUBKEY_BINDING = 0x18 };

// A whole packet with a definite length in the new format.
std::string packet(std::uint8_t tag, std::string_view body);

// Writes one packet whose body may be long: partial lengths of 64 KiB, a definite length at the end.
class PacketBodySink : public Sink {
 public:
  PacketBodySink(Sink& out, std::uint8_t tag) : out_(out), tag_(tag) {}
  Result<> write(std::string_view bytes) override;
  Result<> close() override;

 private:
  Sink& out_;
  std::uint8_t tag_;
  bool partial_ = false;
  std::string buf_;
};

// The body of the current packet: definite, partial (chunk after chunk) or up to the end of input.
class PacketBody : public Source {
 public:
  PacketBody(Source& in, std::uint64_t first, bool partial, bool toEnd)
      : in_(in), remaining_(first), partial_(partial), toEnd_(toEnd) {}
  Result<size_t> read(char* buf, size_t n) override;

 private:
  Source& in_;
  std::uint64_t remaining_;
  bool partial_;
  bool toEnd_;
};

// Packets one after the other; next() skips what is left of the previous body.
class PacketReader {
 public:
  explicit PacketReader(Source& in) : in_(in) {}
  // The tag of the next packet; none at the end of the input.
  Result<std::optional<std::uint8_t>> next();
  Source& body() { return *body_; }
  // The whole body of a packet that is small by nature (keys, signatures, session keys).
  Result<std::string> smallBody();

 private:
  Source& in_;
  std::unique_ptr<PacketBody> body_;
};

// A v4 RSA key; secret when the key holds the private half.
struct RsaKey {
  std::uint32_t created = 0;
  std::shared_ptr<EVP_PKEY> pkey;
  bool secret = false;

  std::string publicBody() const;
  // The unprotected secret form (no S2K), with its checksum.
  Result<std::string> secretBody() const;
  std::string fingerprint() const;  // 20 bytes
  std::string keyId() const;        // 8 bytes
};

// The key of an OpenSSL RSA key pair, with the given creation time.
Result<RsaKey> rsaKeyFrom(EVP_PKEY* pkey, std::uint32_t created);
// A public or secret key packet body (tags 5, 6, 7, 14).
Result<RsaKey> parseKey(std::uint8_t tag, std::string_view body);

// A parsed v4 signature packet.
struct Signature {
  std::uint8_t type = 0;
  std::uint8_t hashAlgo = 0;
  std::uint32_t created = 0;
  std::string hashed;  // version up to the end of the hashed subpackets, as signed
  std::string left16;
  std::string value;   // the RSA signature, without leading zeros
  std::string issuer;  // key id, when given
};
Result<Signature> parseSignature(std::string_view body);

// Makes a v4 RSA signature with SHA-256 over what update() is given; finish() returns the packet
// body. Extra hashed subpackets (key flags of a self-signature) go after creation time and issuer.
class Signer {
 public:
  Signer(const RsaKey& key, std::uint8_t type, std::uint32_t created, std::string extraHashed = {});
  void update(std::string_view bytes);
  Result<std::string> finish();

 private:
  const RsaKey& key_;
  std::string hashed_;
  util::MdCtxPtr md_;
};

// Checks a signature over what update() is given against a public key.
class Verifier {
 public:
  explicit Verifier(const Signature& sig) : sig_(sig) {}
  Result<> start();
  void update(std::string_view bytes);
  Result<> verify(const RsaKey& key);

 private:
  const Signature& sig_;
  util::MdCtxPtr md_;
};

// What a key or user-id certification hashes before the signature's own fields.
std::string keyHashPrefix(const RsaKey& key);
std::string userIdHashPrefix(std::string_view uid);

// Writes an encrypted message: session key packet, then an integrity-protected packet holding a
// literal data packet (binary, no name, time 0), optionally inside a ZLIB compressed packet.
// write() takes the literal bytes; close() ends every packet in order.
class MessageWriter : public Sink {
 public:
  static Result<std::unique_ptr<MessageWriter>> ToKey(Sink& out, const RsaKey& key, std::uint8_t cipher);
  // Iterated and salted S2K with SHA-256; the session key is the derived key.
  static Result<std::unique_ptr<MessageWriter>> WithPassphrase(Sink& out, std::string_view passphrase,
                                                               std::uint8_t cipher, bool compress);
  ~MessageWriter() override;
  Result<> write(std::string_view bytes) override;
  Result<> close() override;

 private:
  MessageWriter() = default;
  Result<> start(Sink& out, std::string_view sessionKey, std::uint8_t cipher, bool compress);
  std::vector<std::unique_ptr<Sink>> stages_;  // outermost first
};

// Reads an encrypted message with a secret key, or with a passphrase asked for when the message
// holds a passphrase session key. read() yields the literal data; its end is only reported once the
// integrity check has passed.
class MessageReader : public Source {
 public:
  using PassphraseFn = std::function<Result<std::string>()>;
  static Result<std::unique_ptr<MessageReader>> Open(Source& in, const RsaKey* key, const PassphraseFn& passphrase);
  ~MessageReader() override;
  Result<size_t> read(char* buf, size_t n) override;
  // Reads the rest of the message and checks its integrity.
  Result<> finish();

 private:
  MessageReader() = default;
  std::vector<std::unique_ptr<Source>> stages_;  // outermost first
  std::vector<std::unique_ptr<PacketReader>> readers_;
  Source* decrypted_ = nullptr;
  Source* literal_ = nullptr;
  bool finished_ = false;
};

}  // namespace bn::openpgp
