#pragma once
// Hexadecimal text of bytes (bytes travel in std::string).
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace bn::util {

// The value of one hexadecimal digit (either case), or -1.
int HexDigit(char c);

// Lower-case.
std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view text);

}  // namespace bn::util
