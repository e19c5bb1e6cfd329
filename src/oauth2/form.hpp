#pragma once
// Form values of requests and the query texts of redirects, encoded the way browsers and OAuth2
// clients expect (keys in sorted order, blanks as '+').
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_server.hpp"

namespace bn::oauth2 {

// Key -> values in the order given; keys sorted.
using Values = std::map<std::string, std::vector<std::string>>;

// Pieces that are not well-formed percent-encoding are skipped.
Values ParseQuery(std::string_view query);
std::string Encode(const Values& v);

// A request's form: the URL-encoded body of a POST and the query of its target.
struct Form {
  Values body;
  Values query;
  // The first value of the body when it is not empty, else of the query; "" when neither has it.
  std::string value(const std::string& key) const;
  std::string bodyValue(const std::string& key) const;
};
Form ReadForm(const net::Request& req);

// url with key=value set in its query (replacing earlier values of key), the query re-encoded.
std::string SetQueryValue(std::string_view url, const std::string& key, const std::string& value);

}  // namespace bn::oauth2
