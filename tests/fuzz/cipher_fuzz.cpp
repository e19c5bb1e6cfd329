// The cell cipher, timestamp ciphers, token payloads, base64 and hexadecimal text. The first byte
// picks the mode:
//   0  the rest as ciphertext (raw, then hexadecimal): it decrypts or fails, never more
//   1  the rest as plaintext, sealed and opened again: the same text, trimmed
//   2  the rest as a plaintext of the timestamp reader, sealed first so that its parsing is reached
//   3  the rest as a bearer token payload and as a timestamp cipher in hexadecimal
//   4  base64 and hexadecimal round trips of the rest
#include <cstdlib>
#include <string>

#include "crypto/cipher.hpp"
#include "fuzz/check.hpp"
#include "util/base64.hpp"
#include "util/helpers.hpp"
#include "util/hex.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("BN_CELL_KEY", "00112233445566778899aabbccddeeff", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bn;
  std::string_view in = fuzz::text(data, size);
  switch (fuzz::takeByte(in) % 5) {
    case 0: {
      auto p = crypto::cellDec(in);
      if (p) {
        FUZZ_CHECK(*p == util::TrimSpace(*p), "plaintext not trimmed");
      }
      (void)crypto::timeStampDecHex(in);
      break;
    }
    case 1: {
      auto c = crypto::cellEnc(in);
      FUZZ_CHECK(c, "sealing failed: %s", c.error().msg.c_str());
      auto raw = util::HexDecode(*c);
      FUZZ_CHECK(raw, "sealed text is not hexadecimal");
      auto p = crypto::cellDec(*raw);
      FUZZ_CHECK(p && *p == util::TrimSpace(in), "sealed text does not open to itself");
      break;
    }
    case 2: {
      auto c = crypto::cellEnc(in);
      FUZZ_CHECK(c, "sealing failed: %s", c.error().msg.c_str());
      auto ts = crypto::timeStampDecHex(*c);
      auto id = crypto::verifyExpOfTimeStampDec(*c);
      FUZZ_CHECK(!id || ts, "a stamp that does not read is valid");
      if (in.find('.') == std::string_view::npos) {
        auto stamp = crypto::timeStampEnc(in);
        FUZZ_CHECK(stamp, "stamping failed");
        auto back = crypto::verifyExpOfTimeStampDec(*stamp);
        // The opened text is trimmed as a whole: the id loses only its leading white space.
        std::string lead = util::TrimSpace(std::string(in) + "x");
        lead.pop_back();
        FUZZ_CHECK(back && *back == lead, "fresh stamp does not verify");
      }
      break;
    }
    case 3:
      (void)crypto::ValidateTokenExp(in);
      (void)crypto::verifyExpOfTimeStampDec(in);
      break;
    default: {
      auto b = util::Base64Decode(util::Base64Encode(in));
      FUZZ_CHECK(b && *b == in, "base64 round trip");
      auto h = util::HexDecode(util::HexEncode(in));
      FUZZ_CHECK(h && *h == in, "hexadecimal round trip");
      if (auto d = util::Base64Decode(in)) {
        auto again = util::Base64Decode(util::Base64Encode(*d));
        FUZZ_CHECK(again && *again == *d, "decoded base64 does not survive");
      }
      if (auto d = util::HexDecode(in)) {
        FUZZ_CHECK(d->size() * 2 == in.size(), "hexadecimal length");
      }
    }
  }
  return 0;
}
