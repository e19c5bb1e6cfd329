// OpenPGP packets, armor and messages in memory; GnuPG checks the same forms in the integration tests.
#include "openpgp/openpgp.hpp"

#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include "openpgp/pgp.hpp"
#include "openpgp/pgp_io.hpp"

namespace pgp = bn::openpgp;
using bn::Result;

namespace {

// Generated on the first call and shared by the tests after that. The creation time is fixed, so a
// test can compare it with what a parsed packet says.
const pgp::RsaKey& testKey() {
  static const pgp::RsaKey key = [] {
    EVP_PKEY* k = EVP_RSA_gen(2048);
    // The caller's reference is freed right after this, so the returned key must hold on to the
    // key material by itself.
    auto r = pgp::rsaKeyFrom(k, 1700000000).value();
    EVP_PKEY_free(k);
    return r;
  }();
  return key;
}

// A xorshift generator with a fixed seed: equal n gives equal bytes in each run, and a shorter
// pattern is a prefix of a longer one. The seed must not be zero, or x would stay zero. The bytes
// look random, so they hardly compress.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::string readAll(pgp::Source& src) {
  pgp::StringSink sink;
  pgp::copy(src, sink).value();
  return sink.data;
}

// The writer cannot know that the body has ended until close, so the text is complete only after
// it.
std::string armor(std::string_view body, const std::string& type) {
  pgp::StringSink out;
  pgp::ArmorWriter w(out, type);
  w.write(body).value();
  w.close().value();
  return out.data;
}

// begin has to come first: it finds the opening line and yields the type, and copy then reads the
// body. Damage can show at either step, so both errors are handed back.
Result<std::string> dearmor(std::string_view text, std::string* type = nullptr) {
  pgp::StringSource src(text);
  pgp::ArmorReader r(src);
  auto t = r.begin();
  if (!t) {
    return t.error();
  }
  if (type) {
    *type = *t;
  }
  pgp::StringSink sink;
  if (auto c = pgp::copy(r, sink); !c) {
    return c.error();
  }
  return sink.data;
}

TEST(Armor, Crc24MatchesTheStandardCheckValue) {
  pgp::Crc24 empty;
  // Without input the checksum is still at its initial value.
  EXPECT_EQ(empty.value(), 0xB704CEu);
  pgp::Crc24 crc;
  crc.update("123456789");
  EXPECT_EQ(crc.value(), 0x21CF02u);
}

TEST(Armor, RoundTripsAcrossLineAndChunkBoundaries) {
  // A full line holds 48 bytes as 64 Base64 characters, so 47, 48 and 49 lie around a line end.
  // The last size is 196613 bytes, which is 4096 full lines and 5 bytes more, and it spans several
  // 64 KiB chunks.
  for (size_t n : {0, 1, 47, 48, 49, 3 * 65536 + 5}) {
    const std::string body = pattern(n);
    const std::string text = armor(body, "V1.2 BLK");
    EXPECT_EQ(text.rfind("-----BEGIN V1.2 BLK-----\n\n", 0), 0u);
    EXPECT_TRUE(text.ends_with("\n-----END V1.2 BLK-----\n"));
    std::string type;
    EXPECT_EQ(dearmor(text, &type).value(), body) << n;
    EXPECT_EQ(type, "V1.2 BLK");
  }
  const std::string lines = armor(pattern(200), "T");
  const size_t body = std::string("-----BEGIN T-----\n\n").size();
  // The first line break after the opening lines must come 64 characters on.
  EXPECT_EQ(lines.find('\n', body) - body, 64u);
}

TEST(Armor, ReaderTakesHeadersAndRefusesDamage) {
  const std::string body = pattern(100);
  std::string text = armor(body, "PGP MESSAGE");
  std::string withHeaders = text;
  // The position after the first line break is the start of the blank line, so the headers land
  // between the opening line and the blank line that ends them.
  withHeaders.insert(withHeaders.find('\n') + 1, "Version: other\nComment: x\n");
  EXPECT_EQ(dearmor("junk before\n" + withHeaders).value(), body);

  std::string badCrc = text;
  // The checksum line begins with '=', while padding of the body stands at the end of a line, so
  // this finds the checksum alone. Adding 2 steps over the line break and the '=' to its first
  // character.
  size_t eq = badCrc.rfind("\n=") + 2;
  badCrc[eq] = badCrc[eq] == 'A' ? 'B' : 'A';
  EXPECT_EQ(dearmor(badCrc).error().msg, "armor: checksum mismatch");

  std::string flipped = text;
  // The opening line and the blank line take 29 characters, so index 40 lies in the first line of
  // the body. Choosing between A and B makes sure that the character really changes.
  flipped[40] = flipped[40] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(dearmor(flipped));
  EXPECT_FALSE(dearmor(text.substr(0, text.find("-----END"))));
  EXPECT_FALSE(dearmor("no armor at all\n"));
  std::string otherEnd = text;
  // The end line is well formed but names another type than the opening line; 15 is the length of
  // the text replaced.
  otherEnd.replace(otherEnd.find("END PGP MESSAGE"), 15, "END PGP SIGNATURE");
  EXPECT_FALSE(dearmor(otherEnd));
}

TEST(Packets, LongBodiesStreamInPartialLengthsAndReadBack) {
  // OpenPGP lengths take one byte up to 191, two up to 8383 and five beyond, so the sizes sit on
  // both sides of these steps. The others sit around 65536, where the sink begins to use partial
  // lengths.
  for (size_t n : {0, 191, 192, 8383, 8384, 65535, 65536, 65537, 3 * 65536}) {
    const std::string body = pattern(n);
    pgp::StringSink out;
    pgp::PacketBodySink p(out, pgp::TAG_LITERAL);
    // Splitting the body at a third shows that the output does not depend on how the caller cuts
    // its writes.
    p.write(body.substr(0, n / 3)).value();
    p.write(body.substr(n / 3)).value();
    p.close().value();
    if (n < 65536) {
      EXPECT_EQ(out.data, pgp::packet(pgp::TAG_LITERAL, body)) << "one definite length for " << n;
    }
    // The marker packet behind the body would be swallowed or misread if reading the body stopped
    // too late or too early.
    const std::string stream = out.data + pgp::packet(pgp::TAG_MARKER, "PGP");
    pgp::StringSource src(stream);
    pgp::PacketReader r(src);
    EXPECT_EQ(r.next().value(), std::optional<std::uint8_t>(pgp::TAG_LITERAL));
    EXPECT_EQ(readAll(r.body()), body) << n;
    EXPECT_EQ(r.next().value(), std::optional<std::uint8_t>(pgp::TAG_MARKER));
    EXPECT_EQ(r.smallBody().value(), "PGP");
    EXPECT_FALSE(r.next().value().has_value());
  }
  // Old-format headers: two-byte length, and a body that runs to the end.
  const std::string old = std::string("\x99\x00\x03", 3) + "abc" + std::string("\xAF", 1) + "rest";
  // 0x99 is tag 6 with a two-byte length, here 3; 0xAF is tag 11 without a length, so its body is
  // whatever is left of the input. The string above needs its explicit size because it contains a
  // zero byte.
  pgp::StringSource src(old);
  pgp::PacketReader r(src);
  EXPECT_EQ(r.next().value(), std::optional<std::uint8_t>(pgp::TAG_PUBLIC_KEY));
  EXPECT_EQ(r.smallBody().value(), "abc");
  EXPECT_EQ(r.next().value(), std::optional<std::uint8_t>(pgp::TAG_LITERAL));
  EXPECT_EQ(r.smallBody().value(), "rest");
  // The header survives the cut and still announces 300 bytes, but fewer than 200 follow, so next
  // succeeds and reading the body fails.
  const std::string truncated = pgp::packet(pgp::TAG_LITERAL, pattern(300)).substr(0, 200);
  pgp::StringSource cut(truncated);
  pgp::PacketReader rc(cut);
  rc.next().value();
  EXPECT_FALSE(rc.smallBody());
}

TEST(Keys, SecretAndPublicPacketsCarryTheSameKey) {
  const pgp::RsaKey& key = testKey();
  auto secret = key.secretBody().value();
  auto parsed = pgp::parseKey(pgp::TAG_SECRET_KEY, secret).value();
  EXPECT_TRUE(parsed.secret);
  EXPECT_EQ(parsed.created, 1700000000u);
  // EVP_PKEY_eq gives 1 for equal keys, but 0 or a negative value otherwise, so the result must be
  // compared with 1 and not taken as a truth value.
  EXPECT_EQ(EVP_PKEY_eq(parsed.pkey.get(), key.pkey.get()), 1);
  EXPECT_EQ(parsed.keyId(), key.keyId());
  // A version 4 fingerprint has 20 bytes and its last 8 are the key id, hence the offset 12.
  EXPECT_EQ(key.fingerprint().substr(12), key.keyId());
  auto pub = pgp::parseKey(pgp::TAG_PUBLIC_KEY, key.publicBody()).value();
  EXPECT_FALSE(pub.secret);
  EXPECT_EQ(pub.fingerprint(), key.fingerprint());
  EXPECT_EQ(parsed.secretBody().value(), secret) << "p < q and u = p^-1 mod q survive a round trip";

  std::string damaged = secret;
  // Forty bytes from the end is within the secret numbers, ahead of the two-byte checksum that
  // closes the body. Flipping one bit changes the sum of the bytes, so the checksum no longer
  // fits.
  damaged[damaged.size() - 40] ^= 1;
  EXPECT_EQ(pgp::parseKey(pgp::TAG_SECRET_KEY, damaged).error().msg,
            "openpgp: invalid data: private key checksum failure");
  std::string protectedKey = secret;
  // The secret body starts with the public body, and the byte after it tells how the secret part
  // is stored; 0xFE announces an encrypted one.
  protectedKey[key.publicBody().size()] = '\xFE';
  EXPECT_EQ(pgp::parseKey(pgp::TAG_SECRET_KEY, protectedKey).error().msg,
            "openpgp: the private key is protected by a passphrase");
  std::string v3 = key.publicBody();
  // The first byte of a key body is its version, so this turns a version 4 key into version 3.
  v3[0] = 3;
  EXPECT_FALSE(pgp::parseKey(pgp::TAG_PUBLIC_KEY, v3));
}

TEST(Signatures, VerifyOnlyTheSignedBytesWithTheSigningKey) {
  const pgp::RsaKey& key = testKey();
  pgp::Signer s(key, pgp::SIG_BINARY, 1700000100);
  // The signer gets the text in two parts and the verifier in one, so only the joined bytes may
  // count.
  s.update("signed ");
  s.update("bytes");
  auto sig = pgp::parseSignature(s.finish().value()).value();
  EXPECT_EQ(sig.type, pgp::SIG_BINARY);
  EXPECT_EQ(sig.hashAlgo, pgp::HASH_SHA256);
  EXPECT_EQ(sig.created, 1700000100u);
  EXPECT_EQ(sig.issuer, key.keyId());

  // Each check takes a new Verifier, so bytes hashed for one check cannot affect the next.
  auto check = [&](std::string_view data, const pgp::RsaKey& k) {
    pgp::Verifier v(sig);
    v.start().value();
    v.update(data);
    return v.verify(k);
  };
  EXPECT_TRUE(check("signed bytes", key));
  EXPECT_FALSE(check("signed bytez", key));
  EVP_PKEY* other = EVP_RSA_gen(2048);
  EXPECT_FALSE(check("signed bytes", pgp::rsaKeyFrom(other, 1).value()));
  EVP_PKEY_free(other);
}

std::string encryptToKey(std::string_view plain, std::uint8_t cipher) {
  pgp::StringSink out;
  auto w = pgp::MessageWriter::ToKey(out, testKey(), cipher).value();
  w->write(plain).value();
  w->close().value();
  return out.data;
}

// The null argument leaves out the passphrase callback, so nothing but the key can open the
// message. Errors from opening and from reading the body are both returned.
Result<std::string> decryptWithKey(std::string_view msg, const pgp::RsaKey& key) {
  pgp::StringSource src(msg);
  auto r = pgp::MessageReader::Open(src, &key, nullptr);
  if (!r) {
    return r.error();
  }
  pgp::StringSink sink;
  if (auto c = pgp::copy(**r, sink); !c) {
    return c.error();
  }
  return sink.data;
}

TEST(Messages, KeyMessagesRoundTripAndRefuseTamperingAndOtherKeys) {
  for (std::uint8_t cipher : {pgp::CIPHER_CAST5, pgp::CIPHER_AES256}) {
    for (size_t n : {0, 1, 65536 + 7}) {
      const std::string plain = pattern(n);
      const std::string msg = encryptToKey(plain, cipher);
      EXPECT_EQ(decryptWithKey(msg, testKey()).value(), plain) << int(cipher) << " " << n;
      // One changed byte anywhere in the encrypted body fails the message.
      std::string bad = msg;
      // For n of 0 and 1 this is the last byte; for 65543 it lies 32771 bytes before the last, in
      // the middle of the long body.
      bad[bad.size() - 1 - n / 2] ^= 0x20;
      EXPECT_FALSE(decryptWithKey(bad, testKey())) << int(cipher) << " " << n;
    }
  }
  EVP_PKEY* other = EVP_RSA_gen(2048);
  auto otherKey = pgp::rsaKeyFrom(other, 1700000000).value();
  EVP_PKEY_free(other);
  EXPECT_EQ(decryptWithKey(encryptToKey("x", pgp::CIPHER_CAST5), otherKey).error().msg, "openpgp: incorrect key");
}

TEST(Messages, PassphraseMessagesAskOnceAndRefuseAWrongPassphrase) {
  for (bool compress : {false, true}) {
    // More than 65536 bytes, so the message does not fit into a single chunk.
    const std::string plain = pattern(70000);
    pgp::StringSink out;
    auto w = pgp::MessageWriter::WithPassphrase(out, "correct horse", pgp::CIPHER_AES256, compress).value();
    w->write(plain).value();
    w->close().value();
    int asked = 0;
    auto open = [&](std::string pass) -> Result<std::string> {
      pgp::StringSource src(out.data);
      // The key is offered too, but it cannot open a message written for a passphrase, so the
      // reader has to turn to the callback.
      auto r = pgp::MessageReader::Open(src, &testKey(), [&]() -> Result<std::string> {
        ++asked;
        return pass;
      });
      if (!r) {
        return r.error();
      }
      // readAll has no way to return an error, so a wrong passphrase must already be refused by
      // Open.
      return readAll(**r);
    };
    EXPECT_EQ(open("correct horse").value(), plain);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(open("wrong horse").error().msg, "openpgp: incorrect key or passphrase");
    if (compress) {
      // The pattern hardly shrinks, so this limits the growth: headers and framing may add fewer
      // than 200 bytes to the plain text.
      EXPECT_LT(out.data.size(), plain.size() + 200);
    }
  }
}

TEST(PgpObj, ArmorTypesComeFromTheVersionAndDecryptedNamesDropAsc) {
  bn::openpgp::PGPObj p("v1.1beta.kestrel.2736");
  EXPECT_EQ(p.messageType, "V1.1BETA.KESTREL.2736 BLK");
  EXPECT_EQ(p.pubKeyType, "V1.1BETA.KESTREL.2736 PUBKEY BLK");
  EXPECT_EQ(p.pvtKeyType, "V1.1BETA.KESTREL.2736 PVTKEY BLK");
  EXPECT_EQ(p.signatureType, "V1.1BETA.KESTREL.2736 SIGNATURE");
  EXPECT_EQ(bn::openpgp::DecryptedName("report.txt.asc"), "report.txt.bak");
  // Both .asc endings go before .bak is added, not just the last one.
  EXPECT_EQ(bn::openpgp::DecryptedName("data.asc.asc"), "data.bak");
  EXPECT_EQ(bn::openpgp::DecryptedName("plain"), "plain.bak");
}

}  // namespace
