#include "schema/url.hpp"

#include <algorithm>

namespace bn::schema {
namespace {

enum class Enc { Path, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int unhex(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Reports whether c must be escaped in the given part of a URL.
bool shouldEscape(char c, Enc mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return false;
  }
  if (mode == Enc::Host || mode == Enc::Zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Enc::Path:
          return c == '?';
        case Enc::UserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Enc::QueryComponent:
          return true;
        case Enc::Fragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Enc::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string escape(std::string_view s, Enc mode) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (shouldEscape(c, mode)) {
      out += '%';
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 15];
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> unescape(std::string_view s, Enc mode) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() + 0 && (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))) {
        std::string bad(s.substr(i, std::min<size_t>(3, s.size() - i)));
        return err("invalid URL escape \"" + bad + "\"");
      }
      if (!isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return err("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      char v = static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      if (mode == Enc::Host && static_cast<unsigned char>(v) < 0x80 && shouldEscape(v, Enc::Host)) {
        return err("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      out += v;
      i += 2;
    } else {
      if ((mode == Enc::Host || mode == Enc::Zone) && static_cast<unsigned char>(c) < 0x80 && shouldEscape(c, mode)) {
        return err("invalid character \"" + std::string(1, c) + "\" in host name");
      }
      out += c;
    }
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) {
    return true;
  }
  if (port[0] != ':') {
    return false;
  }
  return std::all_of(port.begin() + 1, port.end(), [](char b) { return b >= '0' && b <= '9'; });
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) {
      return err("missing ']' in host");
    }
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) {
      return err("invalid port \"" + std::string(colonPort) + "\" after host");
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) {
      return err("invalid port \"" + std::string(colonPort) + "\" after host");
    }
  }
  return unescape(host, Enc::Host);
}

bool validUserinfo(std::string_view s) {
  for (char r : s) {
    if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9')) {
      continue;
    }
    switch (r) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
      case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Result<> parseAuthority(std::string_view authority, Url& u) {
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) {
    return host.error();
  }
  u.Host = *host;
  if (at == std::string_view::npos) {
    return ok();
  }
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) {
    return err("net/url: invalid userinfo");
  }
  UrlUser user;
  size_t colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), Enc::UserPassword);
  if (!name) {
    return name.error();
  }
  user.username = *name;
  if (colon != std::string_view::npos) {
    auto pw = unescape(userinfo.substr(colon + 1), Enc::UserPassword);
    if (!pw) {
      return pw.error();
    }
    user.password = *pw;
  }
  u.User = user;
  return ok();
}

Result<> parse(std::string_view raw, Url& u) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return err("net/url: invalid control character in URL");
    }
  }
  if (raw == "*") {
    u.Path = "*";
    return ok();
  }
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      continue;
    }
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) {
        break;
      }
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        return err("missing protocol scheme");
      }
      u.Scheme = std::string(raw.substr(0, i));
      std::transform(u.Scheme.begin(), u.Scheme.end(), u.Scheme.begin(), [](char x) { return static_cast<char>(std::tolower(x)); });
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return ok();
    }
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return err("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (auto r = parseAuthority(authority, u); !r) {
      return r;
    }
  }
  auto path = unescape(rest, Enc::Path);
  if (!path) {
    return path.error();
  }
  u.Path = *path;
  if (escape(u.Path, Enc::Path) != rest) {
    u.RawPath = std::string(rest);
  }
  return ok();
}

}  // namespace

Result<Url> ParseUrl(std::string_view text) {
  Url u;
  std::string_view before = text;
  std::string_view frag;
  bool hasFrag = false;
  if (size_t h = text.find('#'); h != std::string_view::npos) {
    before = text.substr(0, h);
    frag = text.substr(h + 1);
    hasFrag = true;
  }
  auto wrap = [&](const Error& e) { return err("parse \"" + std::string(text) + "\": " + e.msg); };
  if (auto r = parse(before, u); !r) {
    return wrap(r.error());
  }
  if (hasFrag) {
    auto f = unescape(frag, Enc::Fragment);
    if (!f) {
      return wrap(f.error());
    }
    u.Fragment = *f;
  }
  return u;
}

std::string Url::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    size_t e = h.find(']');
    return std::string(h.substr(1, e == std::string_view::npos ? std::string_view::npos : e - 1));
  }
  size_t c = h.rfind(':');
  return std::string(c == std::string_view::npos ? h : h.substr(0, c));
}

std::string Url::Port() const {
  std::string_view h = Host;
  size_t c = h.rfind(':');
  if (c == std::string_view::npos || (h.find(']') != std::string_view::npos && c < h.find(']'))) {
    return {};
  }
  return std::string(h.substr(c + 1));
}

std::string Url::String() const {
  std::string s;
  if (!Scheme.empty()) {
    s += Scheme + ":";
  }
  if (!Opaque.empty()) {
    s += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!Host.empty() || !Path.empty() || User) {
        s += "//";
      }
      if (User) {
        s += escape(User->username, Enc::UserPassword);
        if (User->password) {
          s += ":" + escape(*User->password, Enc::UserPassword);
        }
        s += "@";
      }
      s += escape(Host, Enc::Host);
    }
    std::string path = RawPath.empty() ? escape(Path, Enc::Path) : RawPath;
    if (!path.empty() && path[0] != '/' && !Host.empty()) {
      s += "/";
    }
    s += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    s += "?" + RawQuery;
  }
  if (!Fragment.empty()) {
    s += "#" + escape(Fragment, Enc::Fragment);
  }
  return s;
}

}  // namespace bn::schema
