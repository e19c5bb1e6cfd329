/*
 * Picks the proxy for a target URL from environment entries. chooseProxy makes the decision in two
 * passes, first finding the proxy text and then looking for an exclusion that cancels it.
 * PROXY_FILTER feeds it the process environment, and the ProxySetting overloads wrap that for
 * WebSocket targets and give back text. A proxy that cannot be used is logged and ends in a direct
 * connection, not in an error for the caller.
 */
#include "settings/proxy.hpp"

#include "util/helpers.hpp"
#include "util/log.hpp"

extern char** environ;

namespace bn::settings {
namespace {

// The views point into the environment itself, so they hold only while no variable is changed.
std::vector<std::string_view> processEnv() {
  std::vector<std::string_view> env;
  for (char** e = environ; e && *e; ++e) {
    env.emplace_back(*e);
  }
  return env;
}

// A proxy text may carry credentials; they never reach the log.
std::string withoutUserinfo(std::string text, std::string_view proxyText) {
  size_t begin = proxyText.find("://");
  begin = begin == std::string_view::npos ? 0 : begin + 3;
  const size_t at = proxyText.rfind('@', proxyText.find_first_of("/?#", begin));
  if (at == std::string_view::npos || at <= begin) {
    return text;
  }
  const std::string_view userinfo = proxyText.substr(begin, at - begin);
  // Going on 5 characters later skips the replacement; a userinfo of "x" would otherwise be found
  // again in "xxxxx" without end.
  for (size_t i = text.find(userinfo); i != std::string::npos; i = text.find(userinfo, i + 5)) {
    text.replace(i, userinfo.size(), "xxxxx");
  }
  return text;
}

}  // namespace

std::optional<schema::Url> chooseProxy(const schema::Url& target, const std::vector<std::string_view>& env) {
  std::string proxyText;
  for (std::string_view entry : env) {
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    std::string_view name = entry.substr(0, eq), value = entry.substr(eq + 1);
    if (value.empty()) {
      continue;
    }
    const char* kind = nullptr;
    if (target.Scheme == "http" && (name == "HTTP_PROXY" || name == "http_proxy")) {
      kind = "http proxy";
    } else if (target.Scheme == "https" && (name == "HTTPS_PROXY" || name == "https_proxy")) {
      kind = "https proxy";
    }
    if (kind) {
      proxyText = util::TrimSpace(value);
      util::InfoLog(kind, name, "is set for the target", util::RedactUrl(target.String()));
      // Upper and lower case names have no rank: the first non-empty match wins, and later ones
      // are not tried even if it fails to parse.
      break;
    }
  }
  for (std::string_view entry : env) {
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    std::string_view name = entry.substr(0, eq), value = entry.substr(eq + 1);
    if (value.empty() || (name != "NO_PROXY" && name != "no_proxy")) {
      continue;
    }
    size_t start = 0;
    while (true) {
      size_t comma = value.find(',', start);
      std::string item = util::TrimSpace(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
      // A plain substring test without wildcards: ".local" matches "a.local" but not "local".
      // Every exclusion variable is searched, not just the first.
      if (target.Host.find(item) != std::string::npos) {  // an empty entry is in every host
        util::InfoLog("proxy has been unset for the url:", util::RedactUrl(target.String()));
        return std::nullopt;
      }
      if (comma == std::string_view::npos) {
        break;
      }
      start = comma + 1;
    }
  }
  auto parsed = schema::ParseUrl(proxyText);
  if (!parsed) {
    util::ErrLog(withoutUserinfo(parsed.error().msg, proxyText));
    return std::nullopt;
  }
  if (parsed->Scheme.empty()) {
    util::DbgLog("the http scheme in the proxy is either empty or invalid.");
    return std::nullopt;
  }
  return *parsed;
}

std::optional<schema::Url> PROXY_FILTER(const schema::Url& target) { return chooseProxy(target, processEnv()); }

std::string ProxySetting(const schema::Url& target) {
  // Works on a copy because chooseProxy compares the scheme exactly and would find no proxy for
  // "ws" or "wss".
  schema::Url presented = target;
  if (presented.Scheme == "ws") {
    presented.Scheme = "http";
  } else if (presented.Scheme == "wss") {
    presented.Scheme = "https";
  }
  auto proxy = PROXY_FILTER(presented);
  if (!proxy) {
    util::InfoLog("http proxy was not used for the request: ", util::RedactUrl(presented.String()));
    return {};
  }
  return proxy->String();
}

std::string ProxySetting(std::string_view target) {
  auto url = schema::ParseUrl(target);
  if (!url) {
    util::ErrLog(url.error());
    return {};
  }
  return ProxySetting(*url);
}

}  // namespace bn::settings
