/*
 * Reads the cookie in every case, then picks at most one further source, in the order auth_code,
 * code with state, Authorization fields.
 */
#include "api/token_search.hpp"

#include "oauth2/form.hpp"

namespace bn::api {

TokenSources FindTokenSources(const net::Request& req, std::string_view cookieName) {
  TokenSources s;
  s.cookie = net::Cookie(req, cookieName);
  std::string_view target = req.target();
  const size_t q = target.find('?');
  const oauth2::Values query = q == std::string_view::npos ? oauth2::Values{} : oauth2::ParseQuery(target.substr(q + 1));
  // A missing key and an empty value both give an empty string, so "?auth_code=" falls through to
  // the next source.
  auto first = [&](const char* key) -> std::string {
    auto it = query.find(key);
    return it == query.end() || it->second.empty() ? std::string() : it->second.front();
  };
  if (std::string code = first("auth_code"); !code.empty()) {
    s.kind = TokenSources::Kind::AuthCode;
    s.code = std::move(code);
    return s;
  }
  std::string code = first("code"), state = first("state");
  if (!code.empty() && !state.empty()) {
    s.kind = TokenSources::Kind::Crossed;
    // For "?code=A&state=B" the exchange gets code B and state A.
    s.code = std::move(state);
    s.state = std::move(code);
    return s;
  }
  auto [from, to] = req.equal_range(net::http::field::authorization);
  if (std::distance(from, to) == 2) {
    s.kind = TokenSources::Kind::Header;
    s.header = std::string(std::next(from)->value());
  }
  return s;
}

}  // namespace bn::api
