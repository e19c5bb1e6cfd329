/*
 * Converts bytes to padded base64 text and back. Encoding packs three bytes into 24 bits and
 * writes them as four 6-bit indexes into one alphabet; decoding inverts that alphabet through a
 * table built at compile time. Decoding drops line breaks, then checks the length, then the
 * characters, and returns an error at the first failure.
 */
#include "util/base64.hpp"

#include <array>

namespace bn::util {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> decodeTable() {
  std::array<int, 256> t{};
  for (int& v : t) {
    // Zero is the value of 'A', so characters outside the alphabet need -1.
    v = -1;
  }
  for (int i = 0; i < 64; ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = i;
  }
  return t;
}
constexpr auto kDecode = decodeTable();
}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left: "M" (77) gives indexes 19 and 16, hence "TQ==".
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view in) {
  if (in.find_first_of("\r\n") != std::string_view::npos) {
    std::string joined;
    for (char c : in) {
      if (c != '\r' && c != '\n') {
        joined += c;
      }
    }
    // The joined text has no breaks, so this recurses once; error offsets then ignore the breaks.
    return Base64Decode(joined);
  }
  if (in.size() % 4 != 0) {
    return err("illegal base64 data at input byte " + std::to_string(in.size() / 4 * 4));
  }
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      // Padding is accepted only at the end of the last group; any other '=' maps to -1 and fails.
      if (c == '=' && i + 4 == in.size() && k >= 2 && (k == 3 || in[i + 3] == '=')) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = kDecode[static_cast<unsigned char>(c)];
      if (v[k] < 0 || pad) {
        return err("illegal base64 data at input byte " + std::to_string(i + k));
      }
    }
    unsigned n = static_cast<unsigned>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out += static_cast<char>(n >> 16);
    // Each '=' drops one byte: "TQ==" yields just 77.
    if (pad < 2) {
      out += static_cast<char>((n >> 8) & 255);
    }
    if (pad < 1) {
      out += static_cast<char>(n & 255);
    }
  }
  return out;
}

}  // namespace bn::util
