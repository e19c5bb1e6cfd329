#pragma once
// The JSON form of the settings record, carried base64-encoded in the "bn-config" header of every
// connect request, and its lenient reading on the gateway side.
#include <string>
#include <string_view>

#include "conf/config.hpp"
#include "util/error.hpp"

namespace bn::conf {

// Compact JSON with the header's members in their fixed order.
std::string ToJson(const Config& c);
// Reads what any agent of the family sends: unknown members are ignored, absent or null members
// keep their defaults, a member of the wrong type is an error.
Result<Config> ConfigFromJson(std::string_view json);

// Go's time text (RFC 3339 with nanoseconds, trailing zeros dropped, UTC as "Z"); the default time
// point stands for "never" and is written as Go's zero time "0001-01-01T00:00:00Z".
std::string TimeText(std::chrono::system_clock::time_point t);
Result<std::chrono::system_clock::time_point> ParseTimeText(std::string_view s);

}  // namespace bn::conf
