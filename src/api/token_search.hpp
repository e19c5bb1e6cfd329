#pragma once
// Where a request to the API mode carries its user's token. Pure: what each source holds is
// decided here, the provider is asked by the mode.
#include <optional>
#include <string>
#include <string_view>

#include "net/http_server.hpp"

namespace bn::api {

struct TokenSources {
  // Tried first: the session cookie's value; when the provider refuses it, the source below.
  std::optional<std::string> cookie;
  enum class Kind {
    None,      // nothing else: the browser is sent to sign in
    AuthCode,  // our provider's code (query auth_code): exchanged with an empty state
    Crossed,   // a third-party code (query code and state): exchanged with the two swapped
    Header,    // a bearer token in the second of exactly two Authorization fields
  } kind = Kind::None;
  // AuthCode and Crossed: the code and state arguments of the exchange, in exchange order.
  std::string code, state;
  std::string header;  // Header: the field's value
};

TokenSources FindTokenSources(const net::Request& req, std::string_view cookieName);

}  // namespace bn::api
