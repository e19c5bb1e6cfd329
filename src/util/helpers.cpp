/*
 * A set of independent text helpers, with a random string generator and a per-thread number beside
 * them. The text functions take views and return copies, so their results do not depend on the
 * caller's buffer. Only the generator and the number source keep state between calls, and both may
 * be used from several threads.
 */
#include "util/helpers.hpp"

#include <algorithm>
#include <cctype>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>

namespace bn::util {
namespace {

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
constexpr std::string_view kDigits = "1234567890";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string RandStringRunes(int n, bool digitsOnly) {
  static std::mutex mu;
  // Seeded once, at the first call; later calls continue the same sequence. The engine is not
  // thread-safe, so the mutex is held while characters are drawn.
  static std::mt19937_64 gen(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  std::string_view alphabet = digitsOnly ? kDigits : kLetters;
  // Both bounds are inclusive, hence the minus one.
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string out;
  out.reserve(n > 0 ? static_cast<size_t>(n) : 0);
  std::lock_guard lk(mu);
  for (int i = 0; i < n; ++i) {
    out += alphabet[pick(gen)];
  }
  return out;
}

std::string TrimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && isSpace(s.back())) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

std::string RedactUrl(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    return std::string(url);
  }
  const size_t begin = scheme + 3;
  // The part with user and host ends at the first of these characters. If there is none,
  // find_first_of gives npos, the largest value, and min picks the length of the text.
  const size_t end = std::min(url.find_first_of("/?#", begin), url.size());
  // The last "@" counts, so a password that itself holds an "@" is covered whole.
  const size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < begin) {
    return std::string(url);
  }
  // Without a colon there is a user name but no password, and the text stays as it is.
  const size_t colon = url.substr(0, at).find(':', begin);
  if (colon == std::string_view::npos) {
    return std::string(url);
  }
  return std::string(url.substr(0, colon + 1)) + "xxxxx" + std::string(url.substr(at));
}

std::string QueryEscape(std::string_view s) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum must not get a negative value and the shifts below need 0 to 255. "a
  // b/c" becomes "a+b%2Fc", and a real "+" becomes "%2B", so it stays distinct from a blank.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') {
    s.remove_prefix(1);
  }
  while (!s.empty() && s.back() == ' ') {
    s.remove_suffix(1);
  }
  return std::string(s);
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    size_t at = s.find(sep);
    // On the last piece at is npos, which makes substr take all that is left. "a,,b" gives "a", ""
    // and "b"; an empty text gives one empty string.
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) {
      return out;
    }
    s.remove_prefix(at + 1);
  }
}

bool StringInSlice(std::string_view text, const std::vector<std::string>& list) {
  std::string t = TrimSpace(text);
  for (const std::string& e : list) {
    if (TrimSpace(e) == t) {
      return true;
    }
  }
  return false;
}

int posString(const std::vector<std::string>& list, std::string_view text) {
  std::string t = TrimSpace(text);
  for (size_t i = 0; i < list.size(); ++i) {
    // Only the searched text is trimmed here, unlike in StringInSlice(): " b " finds "b", but an
    // entry " b" cannot match. With duplicates the first index is returned.
    if (list[i] == t) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::uint64_t GetGRId() {
  static std::atomic<std::uint64_t> next{1};
  // Runs once per thread, at its first call: the first thread to ask gets 1, the next 2, and each
  // keeps its number until it ends.
  thread_local std::uint64_t id = next++;
  return id;
}

}  // namespace bn::util
