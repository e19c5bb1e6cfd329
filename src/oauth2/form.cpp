/*
 * Turns URL-encoded text into sorted keys with their values, and back. ParseQuery splits before it
 * decodes, so an escaped '&' or '=' stays inside its value; ReadForm runs it on the target's query
 * and, for form posts, on the body. SetQueryValue goes through ParseQuery and Encode, so the rest
 * of the query comes back sorted.
 */
#include "oauth2/form.hpp"

#include <cctype>
#include <optional>

#include "util/helpers.hpp"
#include "util/hex.hpp"

namespace bn::oauth2 {
namespace {

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Two digits must follow: in "a%4" the '%' is at 1, and 1 + 2 >= 3 refuses the text before
      // s[3] is read.
      if (i + 2 >= s.size()) {
        return std::nullopt;
      }
      int hi = util::HexDigit(s[i + 1]), lo = util::HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return std::nullopt;
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string first(const Values& v, const std::string& key) {
  auto it = v.find(key);
  return it == v.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace

Values ParseQuery(std::string_view query) {
  Values out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) {
      continue;
    }
    size_t eq = piece.find('=');
    auto key = unescape(piece.substr(0, eq));
    // "a" and "a=" both give an empty value; the first '=' splits, so "a=b=c" gives a the value
    // "b=c".
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (key && value) {
      out[*key].push_back(std::move(*value));
    }
  }
  return out;
}

std::string Encode(const Values& v) {
  std::string out;
  for (const auto& [key, values] : v) {
    for (const std::string& value : values) {
      if (!out.empty()) {
        out += '&';
      }
      out += util::QueryEscape(key) + "=" + util::QueryEscape(value);
    }
  }
  return out;
}

std::string Form::value(const std::string& key) const {
  // An empty field of a posted form does not hide the value the address carries.
  if (std::string b = first(body, key); !b.empty()) {
    return b;
  }
  return first(query, key);
}

std::string Form::bodyValue(const std::string& key) const { return first(body, key); }

Form ReadForm(const net::Request& req) {
  Form f;
  std::string_view target = req.target();
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    f.query = ParseQuery(target.substr(q + 1));
  }
  std::string_view type = req[net::http::field::content_type];
  // Parameters such as "; charset=utf-8" are cut off before the comparison, which minds upper and
  // lower case.
  if ((req.method() == net::http::verb::post || req.method() == net::http::verb::put) &&
      type.substr(0, type.find(';')) == "application/x-www-form-urlencoded") {
    f.body = ParseQuery(req.body());
  }
  return f;
}

std::string SetQueryValue(std::string_view url, const std::string& key, const std::string& value) {
  std::string_view fragment;
  if (size_t hash = url.find('#'); hash != std::string_view::npos) {
    // Set aside first, so that a '?' inside the fragment is not taken for the query.
    fragment = url.substr(hash);
    url = url.substr(0, hash);
  }
  size_t q = url.find('?');
  Values v = q == std::string_view::npos ? Values{} : ParseQuery(url.substr(q + 1));
  // With a set to 9, "/cb?b=2&a=1#x" becomes "/cb?a=9&b=2#x".
  v[key] = {value};
  return std::string(url.substr(0, q)) + "?" + Encode(v) + std::string(fragment);
}

}  // namespace bn::oauth2
