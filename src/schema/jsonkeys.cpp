/*
 * Matches the members of a JSON object against a caller's table of fields and stores each fitting
 * value through the function that the table holds for it. Those functions write straight into the
 * caller's variables, so a call that returns false may already have changed some of them.
 */
#include "schema/jsonkeys.hpp"

#include <algorithm>

namespace bn::schema::json {
namespace {

// The size test must come first, because std::equal reads as many characters from b as a has. Only
// ASCII letters fold.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

bool readObject(const Json& obj, const std::vector<Field>& fields) {
  if (!obj.is_object()) {
    return false;
  }
  bool fits = true;
  for (const auto& [key, value] : obj.items()) {
    auto f = std::find_if(fields.begin(), fields.end(), [&](const Field& x) { return x.key == key; });
    if (f == fields.end()) {
      f = std::find_if(fields.begin(), fields.end(), [&](const Field& x) { return equalFold(x.key, key); });
    }
    if (f != fields.end() && !value.is_null() && !f->read(value)) {
      fits = false;
    }
  }
  return fits;
}

// The returned function keeps a reference, so out must outlive it.
std::function<bool(const Json&)> text(std::string& out) {
  return [&out](const Json& v) {
    if (!v.is_string()) {
      return false;
    }
    out = v.get<std::string>();
    return true;
  };
}

std::function<bool(const Json&)> int64(std::int64_t& out) {
  return [&out](const Json& v) {
    if (!v.is_number_integer()) {
      return false;
    }
    // 9223372036854775808 is an integer to the library but does not fit the signed type.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return false;
    }
    out = v.get<std::int64_t>();
    return true;
  };
}

std::function<bool(const Json&)> boolean(bool& out) {
  return [&out](const Json& v) {
    if (!v.is_boolean()) {
      return false;
    }
    out = v.get<bool>();
    return true;
  };
}

std::function<bool(const Json&)> textList(std::vector<std::string>& out) {
  return [&out](const Json& v) {
    if (!v.is_array()) {
      return false;
    }
    std::vector<std::string> list;
    bool fits = true;
    for (const auto& e : v) {
      if (e.is_string()) {
        list.push_back(e.get<std::string>());
      } else {
        fits = false;
        // An empty string holds the place: ["a", 1, "b"] stores "a", "", "b" and still returns
        // false.
        list.emplace_back();
      }
    }
    out = std::move(list);
    return fits;
  };
}

}  // namespace bn::schema::json
