#pragma once
// A parsed URL with the members of the "ghost" record every agent sends in its settings JSON.
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace bn::schema {

struct UrlUser {
  std::string username;
  std::optional<std::string> password;
};

struct Url {
  std::string Scheme;
  std::string Opaque;
  std::optional<UrlUser> User;  // null when the URL has no user information
  std::string Host;             // host or host:port
  std::string Path;
  std::string RawPath;
  bool ForceQuery = false;
  std::string RawQuery;
  std::string Fragment;

  // The host without the port (IPv6 brackets removed).
  std::string Hostname() const;
  // The port text ("" when none).
  std::string Port() const;
  // The URL in its text form.
  std::string String() const;
  bool empty() const { return Scheme.empty() && Host.empty() && Path.empty() && Opaque.empty(); }
};

// Parses a URL; a failure carries the parser's message.
Result<Url> ParseUrl(std::string_view text);

}  // namespace bn::schema
