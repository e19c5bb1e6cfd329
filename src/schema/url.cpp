/*
 * Splits a URL text into its parts, joins the parts into a text again, and quotes strings for
 * error messages. ParseUrl cuts off the fragment and gives the rest to parse, which peels off
 * scheme, query and authority in turn and decodes what is left as the path. Both escape and
 * unescape take an Enc mode and rely on shouldEscape for the rules of that part. Query and opaque
 * text are kept as written, while host, user, path and fragment are stored decoded, so String has
 * to escape them again.
 */
#include "schema/url.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace bn::schema {
namespace {

// The part of the URL a text belongs to. The same character may stand bare in one part and need an
// escape in another: '?' is escaped in Path but kept in Fragment.
enum class Enc { Path, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The argument must have passed isHex. Setting bit 0x20 folds capitals to small letters, so 'F'
// becomes 'f' and yields 5 + 10 = 15.
int unhex(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

bool in(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

// Reports whether c must be escaped in the given part of a URL.
bool shouldEscape(char c, Enc mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return false;
  }
  // Hosts keep the sub-delimiters, ":" of the port, "[]" of IPv6 and the few left that cannot be escaped.
  if ((mode == Enc::Host || mode == Enc::Zone) && in("!$&'()*+,;=:[]<>\"", c)) {
    return false;
  }
  if (in("-_.~", c)) {
    return false;
  }
  if (in("$&+,/:;=?@", c)) {
    switch (mode) {
      case Enc::Path:
        return c == '?';
      // Left bare, these would end the user information or split the name from the password at the
      // wrong place.
      case Enc::UserPassword:
        return in("@/?:", c);
      case Enc::QueryComponent:
        return true;
      case Enc::Fragment:
        return false;
      // In a host or zone only '/', '?' and '@' get this far; they fall through to the final
      // return and are escaped.
      default:
        break;
    }
  }
  if (mode == Enc::Fragment && in("!()*", c)) {
    return false;
  }
  return true;
}

// The casts to unsigned char matter where char is signed, since a byte such as 0xE9 would
// otherwise give a negative index. It comes out as "%E9", and a space in a path as "%20".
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

Error escapeError(std::string_view s) { return err("invalid URL escape " + GoQuote(s)); }

Result<std::string> unescape(std::string_view s, Enc mode) {
  // Check every escape first; the host may only escape non-ASCII bytes (and "%25" before a zone).
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text, so "%4" at the end fails here. The second loop
      // relies on this check and reads the two digits without testing them again.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return escapeError(s.substr(i, std::min<size_t>(3, s.size() - i)));
      }
      std::string_view esc = s.substr(i, 3);
      // A first digit below 8 means an ASCII byte: "%41" is refused in a host while "%C3" passes.
      if (mode == Enc::Host && unhex(s[i + 1]) < 8 && esc != "%25") {
        return escapeError(esc);
      }
      if (mode == Enc::Zone) {
        char v = static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        // A zone may escape a percent sign, a space, or a character that a host accepts bare.
        // "%5B" passes because '[' is allowed there, while "%2F" is refused because '/' is not.
        if (esc != "%25" && v != ' ' && shouldEscape(v, Enc::Host)) {
          return escapeError(esc);
        }
      }
      i += 3;
    } else {
      if ((mode == Enc::Host || mode == Enc::Zone) && static_cast<unsigned char>(c) < 0x80 && shouldEscape(c, mode)) {
        return err("invalid character " + GoQuote(s.substr(i, 1)) + " in host name");
      }
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Each escape is decoded once and the result is not scanned again, so "%2541" becomes "%41"
    // and not "A".
    if (s[i] == '%') {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Reports whether s is a valid escaped form (RFC 3986 pchar plus what browsers leave alone).
bool validEncoded(std::string_view s, Enc mode) {
  // A '%' is accepted without looking at the digits after it; EscapedPath runs unescape afterwards
  // to check those.
  return std::all_of(s.begin(), s.end(), [&](char c) { return in("!$&'()*+,;=:@[]%", c) || !shouldEscape(c, mode); });
}

// The text includes its colon: "", ":" and ":8080" are accepted, "8080" and ":80a" are not.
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
      return err("invalid port " + GoQuote(colonPort) + " after host");
    }
    // "%25" introduces an IPv6 zone, which may use escapes the host itself may not.
    if (size_t zone = host.substr(0, i).find("%25"); zone != std::string_view::npos) {
      // The host is decoded in three pieces, cut at the zone and at the closing bracket.
      // "[fe80::1%25en0]:80" gives "[fe80::1", "%25en0" and "]:80", which join to
      // "[fe80::1%en0]:80".
      auto h1 = unescape(host.substr(0, zone), Enc::Host);
      if (!h1) {
        return h1.error();
      }
      auto h2 = unescape(host.substr(zone, i - zone), Enc::Zone);
      if (!h2) {
        return h2.error();
      }
      auto h3 = unescape(host.substr(i), Enc::Host);
      if (!h3) {
        return h3.error();
      }
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) {
      return err("invalid port " + GoQuote(colonPort) + " after host");
    }
  }
  return unescape(host, Enc::Host);
}

bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char r) {
    return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || in("-._:~!$&'()*+,;=%@", r);
  });
}

Result<> parseAuthority(std::string_view authority, Url& u) {
  // The last '@' separates the user from the host, so "a@b@host" has the user "a@b" and the host
  // "host".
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
  // The first colon ends the name, so "u:p:q" has the password "p:q". "u:" stores an empty
  // password, whereas "u" stores none, and String keeps that difference.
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
  // Scans for a scheme, which must start with a letter. Any character that cannot belong to one
  // ends the scan with rest still the whole text, so "a/b:c" has no scheme.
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
      std::transform(u.Scheme.begin(), u.Scheme.end(), u.Scheme.begin(),
                     [](char x) { return static_cast<char>(std::tolower(x)); });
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
    // With a scheme but no leading slash the remainder is not a path: "mailto:a@b" keeps "a@b" as
    // Opaque, undecoded.
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return ok();
    }
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    // A colon is fine after the first slash, so "./a:b" passes, while "1a:b" ends here because a
    // digit cannot start a scheme.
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
  // Compares with the text before decoding. "/a%2Fb" decodes to "/a/b", which would be escaped as
  // "/a/b", so the original is kept; "/a%20b" is reproduced exactly and leaves RawPath empty.
  if (escape(u.Path, Enc::Path) != rest) {
    u.RawPath = std::string(rest);
  }
  return ok();
}

// Splits host:port the way Go does: the port only when it is all digits.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view hostPort) {
  std::string_view host = hostPort, port;
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  // Brackets can be removed only after the port is cut off, since ']' is not the last character
  // before that: "[::1]:80" gives "::1" and "80".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
size_t utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) {
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      return 0;
    }
  }
  // Overlong forms, surrogates and values above U+10FFFF.
  if ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) > 0x9F) || (c == 0xF0 && b(i + 1) < 0x90) ||
      (c == 0xF4 && b(i + 1) > 0x8F)) {
    return 0;
  }
  return n;
}

}  // namespace

std::string GoQuote(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (size_t n = utf8Len(s, i); n > 0) {
        out.append(s.substr(i, n));
        // The loop's own ++i takes the last step past the sequence.
        i += n - 1;
        continue;
      }
      // A byte that starts no sequence is written alone, and scanning resumes with the next byte.
      // A lone 0x80 appears as \x80.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

Result<Url> ParseUrl(std::string_view text) {
  Url u;
  std::string_view before = text;
  std::string_view frag;
  bool hasFrag = false;
  // The fragment goes first so that a '?', ':' or '/' inside it cannot be taken for a part of the
  // URL. Only the first '#' cuts: "a#b#c" has the fragment "b#c".
  if (size_t h = text.find('#'); h != std::string_view::npos) {
    before = text.substr(0, h);
    frag = text.substr(h + 1);
    hasFrag = true;
  }
  // A failure names the text that was parsed: without the fragment unless the fragment failed.
  if (auto r = parse(before, u); !r) {
    return err("parse " + GoQuote(before) + ": " + r.error().msg);
  }
  if (hasFrag) {
    auto f = unescape(frag, Enc::Fragment);
    if (!f) {
      return err("parse " + GoQuote(text) + ": " + f.error().msg);
    }
    u.Fragment = *f;
  }
  return u;
}

// The views returned by splitHostPort point into Host, so they are copied into a string of their
// own.
std::string Url::Hostname() const { return std::string(splitHostPort(Host).first); }

std::string Url::Port() const { return std::string(splitHostPort(Host).second); }

std::string Url::EscapedPath() const {
  // Both members are public and may be changed separately, so RawPath counts only while it still
  // decodes to Path. With RawPath "/a%2Fb" and Path set to "/c" the result is "/c".
  if (!RawPath.empty() && validEncoded(RawPath, Enc::Path)) {
    if (auto p = unescape(RawPath, Enc::Path); p && *p == Path) {
      return RawPath;
    }
  }
  // The general escaping would turn this into "%2A".
  if (Path == "*") {
    return "*";
  }
  return escape(Path, Enc::Path);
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
    std::string path = EscapedPath();
    // Without this slash a relative path would run into the host name.
    if (!path.empty() && path[0] != '/' && !Host.empty()) {
      s += "/";
    }
    if (s.empty()) {
      // A relative path whose first segment has a colon would read as a scheme.
      std::string_view seg = std::string_view(path).substr(0, path.find('/'));
      // The path "a:b/c" is written as "./a:b/c", while "x/a:b" needs no prefix.
      if (seg.find(':') != std::string_view::npos) {
        s += "./";
      }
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
