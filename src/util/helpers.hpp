#pragma once
// Small shared helpers: random identifiers, text lists, the calling task's id.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bn::util {

// n characters drawn uniformly from the 62 letters and digits, or from the ten digits only.
// Safe to call from any thread; the generator is seeded once from the clock.
std::string RandStringRunes(int n, bool digitsOnly = false);

// The text without white space at either end.
std::string TrimSpace(std::string_view s);
// The text without blanks (spaces only) at either end.
std::string TrimBlanks(std::string_view s);
// Every piece between separators, empty pieces included ("a,,b" gives three pieces).
std::vector<std::string> Split(std::string_view s, char sep);

// True when some entry, trimmed, equals the trimmed text.
bool StringInSlice(std::string_view text, const std::vector<std::string>& list);
// Index of the first entry equal to the trimmed text (entries compared as they are); -1 when none.
int posString(const std::vector<std::string>& list, std::string_view text);

// The URL as it may be logged: a password in its user information becomes "xxxxx"
// ("https://user:xxxxx@host/path"). Text that is not a URL comes back unchanged.
std::string RedactUrl(std::string_view url);

// Form and query encoding of one text: letters, digits and "-_.~" stay, a space becomes '+', every
// other byte %XX (upper-case hexadecimal).
std::string QueryEscape(std::string_view s);

// A small number naming the calling thread, for log lines only.
std::uint64_t GetGRId();

}  // namespace bn::util
