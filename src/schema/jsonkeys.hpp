#pragma once
// Reading JSON objects into records the way every peer of this family does: for each member of the
// object, in order, the field whose key matches exactly, otherwise the first one that matches without
// regard to letter case; unknown members are ignored and a member of the wrong kind leaves its field
// as it was. Only for .cpp files: it pulls in nlohmann/json.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bn::schema::json {

using Json = nlohmann::ordered_json;

// A field reader takes the member's value and reports whether its kind fitted.
struct Field {
  std::string_view key;
  std::function<bool(const Json&)> read;
};

// Fills the fields from an object; false when some member had the wrong kind (the rest is read anyway).
bool readObject(const Json& obj, const std::vector<Field>& fields);

// Readers for the usual kinds; null leaves the field as it was.
std::function<bool(const Json&)> text(std::string& out);
std::function<bool(const Json&)> int64(std::int64_t& out);
std::function<bool(const Json&)> boolean(bool& out);
std::function<bool(const Json&)> textList(std::vector<std::string>& out);

}  // namespace bn::schema::json
