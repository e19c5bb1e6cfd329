#pragma once
// Text forms of bytes (base64, hexadecimal) and the trimming rules the token code relies on.
// Bytes travel in std::string.
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace bn::util {

// Standard alphabet, padded.
std::string Base64Encode(std::string_view bytes);
// Strict: standard alphabet with padding; line breaks are ignored.
Result<std::string> Base64Decode(std::string_view text);
// Lower-case.
std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view text);

// Removes ASCII white space (blank, tab, line feed, vertical tab, form feed, carriage return) at both ends.
std::string_view TrimSpace(std::string_view s);
// Removes blanks (0x20) only at both ends.
std::string_view TrimBlanks(std::string_view s);

}  // namespace bn::util
