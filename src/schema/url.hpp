#pragma once
// A parsed URL with the members of the "ghost" record every agent sends in its settings JSON.
// Parsing follows the rules of Go's net/url, since peers written in Go compare what it yields
// (hosts above all) with what we yield.
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace bn::schema {

struct UrlUser {
  std::string username;
  std::optional<std::string> password;
  bool operator==(const UrlUser&) const = default;
};

struct Url {
  std::string Scheme;
  std::string Opaque;
  std::optional<UrlUser> User;  // null when the URL has no user information
  std::string Host;             // host or host:port
  std::string Path;             // unescaped
  std::string RawPath;          // the escaped form, only when it differs from the default escaping of Path
  bool ForceQuery = false;
  std::string RawQuery;
  std::string Fragment;

  // The host without the port (IPv6 brackets removed).
  std::string Hostname() const;
  // The port text ("" when none).
  std::string Port() const;
  // The escaped path: RawPath when it is a valid encoding of Path, else the default escaping.
  std::string EscapedPath() const;
  // The URL in its text form.
  std::string String() const;
  bool empty() const { return Scheme.empty() && Host.empty() && Path.empty() && Opaque.empty(); }
  bool operator==(const Url&) const = default;
};

// Parses a URL; a failure carries the parser's message, e.g. `parse "x:y": ...`.
Result<Url> ParseUrl(std::string_view text);

// A text in double quotes with Go's escapes (control characters, quotes, backslashes, bad UTF-8).
std::string GoQuote(std::string_view s);

}  // namespace bn::schema
