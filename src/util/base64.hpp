#pragma once
// Standard base64 with padding.
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace bn::util {

std::string Base64Encode(std::string_view in);
// Fails on anything that is not padded standard base64; line breaks are skipped, as in wrapped text.
Result<std::string> Base64Decode(std::string_view in);

}  // namespace bn::util
