// The cell and timestamp ciphers, checked against the openssl command line.
#include "crypto/cipher.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/pki.hpp"
#include "support/process.hpp"
#include "util/base64.hpp"
#include "util/clock.hpp"
#include "crypto/deployment.hpp"
#include "util/helpers.hpp"
#include "util/hex.hpp"

using namespace bn::crypto;
using namespace bn::util;
using bn::test::openssl;

namespace {

constexpr std::int64_t kT = 1700000000;

SysTime at(std::int64_t secs) { return SysTime(std::chrono::seconds(secs)); }

class CipherTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { deployment_ = new bn::test::TestDeployment; }
  static void TearDownTestSuite() { delete deployment_; }
  void SetUp() override {
    deployment_->exportEnv();
    SetClock(nullptr);
  }
  void TearDown() override { SetClock(nullptr); }
  // Deciphers with the openssl command line, without removing the blank padding.
  std::string opensslDecrypt(const std::string& hex) {
    deployment_->dir().write("ct.bin", HexDecode(hex.substr(32)).value());
    auto r = openssl({"enc", "-d", "-aes-128-cbc", "-nopad", "-K", deployment_->cellKeyHex, "-iv", hex.substr(0, 32),
                      "-in", deployment_->dir().file("ct.bin")});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  static inline bn::test::TestDeployment* deployment_ = nullptr;
};

TEST_F(CipherTest, SettingsNameTheirVariable) {
  struct Case {
    const char* var;
    const char* value;  // nullptr: unset
    const char* expect;
  };
  bn::test::TempDir dir;
  dir.write("short", "00112233445566778899aabbccddeef\n");
  const std::string shortKey = dir.file("short"), missing = dir.file("missing");
  const Case cases[] = {
      {"BN_CELL_KEY", nullptr, "BN_CELL_KEY is not set"},
      {"BN_CELL_KEY_FILE", shortKey.c_str(), "BN_CELL_KEY_FILE is malformed"},
      {"BN_CELL_KEY_FILE", missing.c_str(), "BN_CELL_KEY_FILE: cannot read"},
      {"BN_CELL_KEY", "00112233445566778899aabbccddeef", "BN_CELL_KEY is malformed"},
      {"BN_CELL_KEY", "00112233445566778899aabbccddeeff00", "BN_CELL_KEY is malformed"},
      {"BN_CELL_KEY", "00112233445566778899aabbccddeefg", "BN_CELL_KEY is malformed"},
      {"BN_ROOT_CA_FILE", nullptr, "BN_ROOT_CA_FILE is not set"},
      {"BN_ROOT_CA_FILE", "/nonexistent/root.pem", "BN_ROOT_CA_FILE: cannot read /nonexistent/root.pem"},
  };
  for (const Case& c : cases) {
    deployment_->exportEnv();
    const bool file = std::string(c.var) == "BN_CELL_KEY_FILE";
    if (file) {
      ::unsetenv("BN_CELL_KEY");  // the file is read only when the variable is unset
    }
    if (c.value) {
      ::setenv(c.var, c.value, 1);
    } else {
      ::unsetenv(c.var);
    }
    auto r = std::string(c.var).rfind("BN_CELL_KEY", 0) == 0 ? CellKey().error() : RootCaPem().error();
    EXPECT_EQ(r.msg.rfind(c.expect, 0), 0u) << r.msg;
    ::unsetenv("BN_CELL_KEY_FILE");
  }
  deployment_->exportEnv();
  ASSERT_EQ(CellKey().value(), HexDecode(deployment_->cellKeyHex).value());
  // The same key from a file, when the variable is unset; the variable wins when both are set.
  dir.write("key", deployment_->cellKeyHex + "\n");
  ::setenv("BN_CELL_KEY_FILE", dir.file("key").c_str(), 1);
  ::setenv("BN_CELL_KEY", "00112233445566778899aabbccddeeff", 1);
  EXPECT_EQ(CellKey().value(), HexDecode("00112233445566778899aabbccddeeff").value());
  ::unsetenv("BN_CELL_KEY");
  EXPECT_EQ(CellKey().value(), HexDecode(deployment_->cellKeyHex).value());
  ::unsetenv("BN_CELL_KEY_FILE");
  deployment_->exportEnv();
  // A cipher without a key fails instead of using some built-in one.
  ::unsetenv("BN_CELL_KEY");
  EXPECT_EQ(cellEnc("x").error().msg.rfind("BN_CELL_KEY is not set", 0), 0u);
}

TEST_F(CipherTest, CellCipherLengthsPaddingAndOpensslInterop) {
  const std::pair<std::string, size_t> cases[] = {{"", 32},
                                                  {"a", 64},
                                                  {std::string(15, 'x'), 64},
                                                  {std::string(16, 'x'), 64},
                                                  {std::string(17, 'x'), 96},
                                                  {std::string(32, 'y'), 96}};
  for (const auto& [plain, hexLen] : cases) {
    auto hex = cellEnc(plain);
    ASSERT_TRUE(hex) << hex.error().msg;
    EXPECT_EQ(hex->size(), hexLen) << plain.size();
    EXPECT_EQ(*hex, HexEncode(HexDecode(*hex).value())) << "lower-case hex";
    EXPECT_EQ(cellDec(HexDecode(*hex).value()).value(), plain);
    if (!plain.empty()) {
      std::string padded = plain + std::string((16 - plain.size() % 16) % 16, ' ');
      EXPECT_EQ(opensslDecrypt(*hex), padded);
    }
  }
  // A fresh IV each time.
  EXPECT_NE(cellEnc("same").value(), cellEnc("same").value());
  // White space at the ends of the plaintext does not survive.
  EXPECT_EQ(cellDec(HexDecode(cellEnc("\t two words \n").value()).value()).value(), "two words");

  // The other direction: openssl enciphers, cellDec reads it.
  std::string text = "from the openssl tool";
  deployment_->dir().write("plain.txt", text + std::string(32 - text.size(), ' '));
  const std::string iv = "000102030405060708090a0b0c0d0e0f";
  auto r = openssl({"enc", "-aes-128-cbc", "-nopad", "-K", deployment_->cellKeyHex, "-iv", iv, "-in",
                    deployment_->dir().file("plain.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(cellDec(HexDecode(iv).value() + r.out).value(), "from the openssl tool");
}

TEST_F(CipherTest, CellDecRefusesBadLengths) {
  EXPECT_EQ(cellDec(std::string(31, 'a')).error().msg, "ciphertext is not a multiple of the block size");
  EXPECT_EQ(cellDec(std::string(15, 'a')).error().msg, "ciphertext too short");
  EXPECT_EQ(cellDec("").error().msg, "ciphertext too short");
}

TEST_F(CipherTest, TimestampPlaintextAndWindow) {
  SetClock([] { return at(kT); });
  auto hex = timeStampEnc("abc");
  ASSERT_TRUE(hex);
  EXPECT_EQ(opensslDecrypt(*hex), "abc. 1700000000 ");  // 15 bytes and one blank of padding
  auto ts = timeStampDecHex(*hex);
  ASSERT_TRUE(ts);
  EXPECT_EQ(ts->id, "abc");
  EXPECT_EQ(ts->created, kT);

  struct Case {
    std::int64_t now;
    bool valid;
  };
  const Case cases[] = {{kT, true},         {kT + 19 * 60, true},  {kT + 1200, true},
                        {kT + 1201, false}, {kT + 21 * 60, false}, {kT - 1, false}};
  for (const Case& c : cases) {
    SetClock([&] { return at(c.now); });
    auto id = verifyExpOfTimeStampDec(*hex);
    if (c.valid) {
      EXPECT_EQ(id.value(), "abc") << c.now - kT;
    } else {
      ASSERT_FALSE(id) << c.now - kT;
      EXPECT_EQ(id.error().msg, "token valid up to " + UnixDate(kT + 1200));
    }
  }
  // An id with a full stop could never be read back: refused when stamping.
  EXPECT_FALSE(timeStampEnc("a.b"));
  // A plaintext without a full stop or without seconds is not a timestamp.
  EXPECT_FALSE(timeStampDecHex(cellEnc("no stop here").value()));
  EXPECT_FALSE(timeStampDecHex(cellEnc("id.notanumber").value()));
  EXPECT_FALSE(timeStampDecHex("zz"));
}

TEST_F(CipherTest, UnixDateLooksLikeTheClassicDate) {
  ::setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(UnixDate(1136214245), "Mon Jan 2 15:04:05 UTC 2006");
  ::unsetenv("TZ");
  tzset();
}

TEST_F(CipherTest, TokenTextAndPayloadWindow) {
  const std::string uuid = "0b6e8e38-4bb4-4d8a-9a4e-3f0a0ee0a2a1";
  auto token = cellToken(uuid);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 36u + 1 + 128);
  EXPECT_EQ(token->substr(0, 37), uuid + ".");
  EXPECT_EQ(cellToken("abcd").value().size(), 64u);  // the cipher alone

  auto id = ValidateTokenExp(Base64Encode(*token));
  EXPECT_EQ(id.value(), uuid);
  EXPECT_EQ(ValidateTokenExp(Base64Encode("nodot")).error().msg, "invalid token format.");
  EXPECT_FALSE(ValidateTokenExp("not base64!"));
  SetClock([later = Now() + std::chrono::minutes(21)] { return later; });
  EXPECT_EQ(ValidateTokenExp(Base64Encode(*token)).error().msg.rfind("token valid up to ", 0), 0u);
}

TEST_F(CipherTest, Pbkdf2MatchesOpenssl) {
  auto digest = pbkdf2Hash("pass phrase");
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->size(), 32u);
  auto r = openssl({"kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt", "pass:pass phrase", "-kdfopt",
                    "hexsalt:" + deployment_->cellKeyHex, "-kdfopt", "iter:4096", "PBKDF2"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string expected;
  for (char c : r.out) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      expected.push_back(static_cast<char>(std::tolower(c)));
    }
  }
  EXPECT_EQ(HexEncode(*digest), expected);
}

}  // namespace
