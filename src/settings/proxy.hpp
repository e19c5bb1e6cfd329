#pragma once
// The proxy of every outgoing call, chosen by our own rules from the environment; the HTTP library's
// own proxy handling never applies.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema/url.hpp"

namespace bn::settings {

// The proxy for a target URL: HTTP_PROXY/http_proxy for "http" targets, HTTPS_PROXY/https_proxy for
// "https" ones, the first non-empty entry in environment order; a NO_PROXY/no_proxy entry contained
// in the target's host (an empty entry matches every host) means a direct connection.
// env holds "NAME=value" entries in environment order. nullopt: connect directly.
std::optional<schema::Url> chooseProxy(const schema::Url& target, const std::vector<std::string_view>& env);
// The same choice over the process environment.
std::optional<schema::Url> PROXY_FILTER(const schema::Url& target);

// The proxy for a WebSocket dial to target ("ws"/"wss" are taken as "http"/"https"): the proxy URL
// text, or "" for a direct connection.
std::string ProxySetting(const schema::Url& target);
std::string ProxySetting(std::string_view target);

}  // namespace bn::settings
