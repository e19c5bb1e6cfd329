/*
 * Fills record fields from a parsed JSON object, one member at a time. Each get() finds its value
 * through member(), checks the kind and assigns out only after that, so an absent, null or
 * mistyped member leaves the caller's default in place. A mistyped one also returns the error
 * built by typeError(). parseJson() turns the parser's exceptions into the same Result style.
 */
#include "schema/gojson.hpp"

#include <algorithm>
#include <cctype>

namespace bn::schema {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for most negative values, so each byte passes through unsigned
           // char first.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string jsonKind(const OJson& v) {
  if (v.is_boolean()) {
    return "bool";
  }
  if (v.is_number_float()) {
    // A float shows its value, as in "number 1.5"; an integer falls through to plain "number".
    return "number " + v.dump();
  }
  return v.type_name();
}

}  // namespace

const OJson* GoReader::member(std::string_view name) const {
  const OJson* found = nullptr;
  // Runs to the end so that a later match replaces an earlier one: in {"Id":"a","ID":"b"}, "id"
  // finds "b". The result points into obj_.
  for (auto it = obj_.begin(); it != obj_.end(); ++it) {
    if (it.key() == name || equalFold(it.key(), name)) {
      found = &it.value();
    }
  }
  return found && !found->is_null() ? found : nullptr;
}

Error GoReader::typeError(std::string_view name, const OJson& value, std::string_view goType) const {
  return err("json: cannot unmarshal " + jsonKind(value) + " into Go struct field " + record_ + "." +
             std::string(name) + " of type " + std::string(goType));
}

Result<> GoReader::get(std::string_view name, std::string& out) const {
  if (const OJson* v = member(name)) {
    if (!v->is_string()) {
      return typeError(name, *v, "string");
    }
    out = v->get<std::string>();
  }
  return ok();
}

Result<> GoReader::get(std::string_view name, bool& out) const {
  if (const OJson* v = member(name)) {
    if (!v->is_boolean()) {
      return typeError(name, *v, "bool");
    }
    out = v->get<bool>();
  }
  return ok();
}

Result<> GoReader::get(std::string_view name, std::int64_t& out) const {
  if (const OJson* v = member(name)) {
    if (v->is_number_integer()) {
      out = v->get<std::int64_t>();
    } else if (v->is_number_unsigned() && v->get<std::uint64_t>() <= INT64_MAX) {
      out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    } else {
      return typeError(name, *v, "int64");
    }
  }
  return ok();
}

Result<> GoReader::get(std::string_view name, std::vector<std::string>& out) const {
  if (const OJson* v = member(name)) {
    if (!v->is_array()) {
      return typeError(name, *v, "[]string");
    }
    // Gathered aside so that a bad element halfway leaves out as it was; a null element becomes an
    // empty string.
    std::vector<std::string> items;
    for (const auto& e : *v) {
      if (e.is_null()) {
        items.emplace_back();
      } else if (e.is_string()) {
        items.push_back(e.get<std::string>());
      } else {
        return typeError(name, e, "string");
      }
    }
    out = std::move(items);
  }
  return ok();
}

Result<OJson> parseJson(std::string_view bytes) {
  try {
    return OJson::parse(bytes);
  } catch (const OJson::exception& e) {
    return err(e.what());
  }
}

}  // namespace bn::schema
