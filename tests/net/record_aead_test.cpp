#include "net/record_aead.hpp"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace bn::net {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) {
    b = static_cast<unsigned char>(gen());
  }
  return out;
}

// Seals plain in pieces of at most piece bytes: the ciphertext followed by the tag.
Bytes seal(RecordAead& aead, const Bytes& nonce, const Bytes& aad, const Bytes& plain, std::size_t piece) {
  Bytes out(plain.size() + RecordAead::kTag);
  EXPECT_TRUE(aead.begin(nonce.data(), aad.data(), aad.size()));
  for (std::size_t at = 0; at < plain.size(); at += piece) {
    const std::size_t k = std::min(piece, plain.size() - at);
    EXPECT_TRUE(aead.update(out.data() + at, plain.data() + at, k));
  }
  EXPECT_TRUE(aead.sealTag(out.data() + plain.size()));
  return out;
}

// Opens what seal made; false when the tag does not match.
bool open(RecordAead& aead, const Bytes& nonce, const Bytes& aad, const Bytes& sealed, Bytes& plain) {
  const std::size_t n = sealed.size() - RecordAead::kTag;
  plain.assign(n, 0);
  return aead.begin(nonce.data(), aad.data(), aad.size()) && aead.update(plain.data(), sealed.data(), n) &&
         aead.openTag(sealed.data() + n);
}

// The multi-buffer library's AES-GCM must make OpenSSL's bytes exactly, for every record length
// and however the payload is cut (its partial blocks carry over between pieces), open what OpenSSL
// sealed, and refuse a record changed anywhere. Where it does not run, OpenSSL is checked alone.
TEST(RecordAead, EveryCodeSealsAndOpensAsOpenSslDoes) {
  const bool fast = RecordAead::multiBufferAvailable();
  if (!fast) {
    std::printf("the multi-buffer library does not run here: OpenSSL alone is checked\n");
  }
  const struct {
    int suite;
    const char* name;
  } suites[] = {{NID_aes_128_gcm, "AES-128-GCM"}, {NID_aes_256_gcm, "AES-256-GCM"},
                {NID_chacha20_poly1305, "ChaCha20-Poly1305"}};
  const std::size_t sizes[] = {0, 1, 15, 16, 17, 63, 64, 65, 255, 256, 257, 4099, 16385};
  const std::size_t pieces[] = {SIZE_MAX, 1, 7, 16, 100, 4096};
  unsigned seed = 1;
  for (const auto& s : suites) {
    SCOPED_TRACE(s.name);
    const Bytes key = randomBytes(RecordAead::keyLength(s.suite), seed++);
    RecordAead ourSeal, ourOpen, refSeal, refOpen;
    ASSERT_TRUE(ourSeal.key(s.suite, key.data(), true));
    ASSERT_TRUE(ourOpen.key(s.suite, key.data(), false));
    ASSERT_TRUE(refSeal.key(s.suite, key.data(), true, RecordAead::Code::openssl));
    ASSERT_TRUE(refOpen.key(s.suite, key.data(), false, RecordAead::Code::openssl));
    EXPECT_EQ(ourSeal.onMultiBuffer(), fast && s.suite != NID_chacha20_poly1305);
    EXPECT_FALSE(refSeal.onMultiBuffer());
    for (std::size_t size : sizes) {
      for (std::size_t piece : pieces) {
        SCOPED_TRACE(std::to_string(size) + " bytes in pieces of " + std::to_string(piece));
        const Bytes nonce = randomBytes(RecordAead::kNonce, seed++);
        const Bytes aad = {23, 3, 3, static_cast<unsigned char>((size + 16) >> 8),
                           static_cast<unsigned char>(size + 16)};
        const Bytes plain = randomBytes(size, seed++);
        const Bytes ours = seal(ourSeal, nonce, aad, plain, piece);
        const Bytes theirs = seal(refSeal, nonce, aad, plain, SIZE_MAX);
        ASSERT_EQ(ours, theirs);
        Bytes back;
        ASSERT_TRUE(open(ourOpen, nonce, aad, theirs, back));
        ASSERT_EQ(back, plain);
        // A bit changed in the ciphertext, the tag or the header is refused by both.
        for (std::size_t at : {std::size_t{0}, ours.size() / 2, ours.size() - 1}) {
          Bytes changed = ours;
          changed[at] ^= 0x20;
          EXPECT_FALSE(open(ourOpen, nonce, aad, changed, back)) << "byte " << at;
          EXPECT_FALSE(open(refOpen, nonce, aad, changed, back)) << "byte " << at;
        }
        Bytes otherAad = aad;
        otherAad[4] ^= 1;
        EXPECT_FALSE(open(ourOpen, nonce, otherAad, ours, back));
        EXPECT_FALSE(open(refOpen, nonce, otherAad, ours, back));
        // Still in step after a refusal.
        ASSERT_TRUE(open(refOpen, nonce, aad, ours, back));
        ASSERT_EQ(back, plain);
      }
    }
  }
}

TEST(RecordAead, AnUnknownSuiteIsRefused) {
  RecordAead aead;
  const Bytes key(32, 1);
  EXPECT_EQ(RecordAead::keyLength(NID_aes_192_gcm), 0u);
  EXPECT_FALSE(aead.key(NID_aes_192_gcm, key.data(), true));
  EXPECT_FALSE(aead.keyed());
  const Bytes nonce(RecordAead::kNonce, 0);
  EXPECT_FALSE(aead.begin(nonce.data(), nullptr, 0));
}

}  // namespace
}  // namespace bn::net
