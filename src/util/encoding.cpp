/*
 * Turns bytes into base64 or hexadecimal text and back, and trims text. The base64 half leaves the
 * bit work to OpenSSL's block functions and adds the sizing, the strict checks and the padding
 * count around them; the hexadecimal half works digit by digit. A decoder that fails returns an
 * error and no partial output. The trimming functions copy nothing, so the caller's text must
 * outlive their result.
 */
#include "util/encoding.hpp"

#include <openssl/evp.h>

namespace bn::util {

std::string Base64Encode(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 4 bytes need 4 * 2 + 1 = 9. The returned count leaves the NUL out, and
  // the resize drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string in;
  in.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') {
      in.push_back(c);
    }
  }
  if (in.size() % 4 != 0) {
    return err("illegal base64 data at input byte " + std::to_string(in.size() - in.size() % 4));
  }
  // EVP_DecodeBlock accepts blanks around the data and "=" inside it; this codec does not.
  size_t pad = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // "=" may stand only in the last two places, and in the first of these only when another
    // follows: "QQ==" and "QUI=" pass, "QQ=A" fails at byte 2. Positions count the text without
    // its line breaks.
    if (c == '=' && i + 2 >= in.size() && (i + 1 == in.size() || in[i + 1] == '=')) {
      ++pad;
      continue;
    }
    if (!alpha || pad > 0) {
      return err("illegal base64 data at input byte " + std::to_string(i));
    }
  }
  std::string out(in.size() / 4 * 3, '\0');
  if (in.empty()) {
    return out;
  }
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) {
    return err("illegal base64 data");
  }
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" gives n = 3, and taking off pad = 2
  // leaves the single byte "A".
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that a byte above 0x7f does not become a negative index: 0xaf gives digits 10 and
  // 15, "af".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
    }
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  // Whole pairs are checked before the length, so "zz0" reports the invalid byte and "abc" the odd
  // length. A last character without a partner is not examined.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = nibble(text[i]);
    int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return err("encoding/hex: invalid byte: " + std::string(1, hi < 0 ? text[i] : text[i + 1]));
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (text.size() % 2 != 0) {
    return err("encoding/hex: odd length hex string");
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kWs = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kWs);
  if (b == std::string_view::npos) {
    return {};
  }
  return s.substr(b, s.find_last_not_of(kWs) - b + 1);
}

std::string_view TrimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) {
    return {};
  }
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

}  // namespace bn::util
