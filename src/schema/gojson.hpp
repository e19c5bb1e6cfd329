#pragma once
// Reading JSON objects into records with the leniency peers written in Go rely on: members are
// matched by name (exactly or ignoring ASCII case, the later of two matches wins), unknown members
// and nulls leave the record alone, and only a member of the wrong type is an error.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace bn::schema {

using OJson = nlohmann::ordered_json;

class GoReader {
 public:
  // record: the record's name in error messages, e.g. "Config".
  GoReader(const OJson& obj, std::string record) : obj_(obj), record_(std::move(record)) {}

  // The member matching name; nullptr when absent or null.
  const OJson* member(std::string_view name) const;

  Result<> get(std::string_view name, std::string& out) const;
  Result<> get(std::string_view name, bool& out) const;
  Result<> get(std::string_view name, std::int64_t& out) const;
  Result<> get(std::string_view name, std::vector<std::string>& out) const;

  // The decoding error of a member that has the wrong type.
  Error typeError(std::string_view name, const OJson& value, std::string_view goType) const;

 private:
  const OJson& obj_;
  std::string record_;
};

// Parses bytes as JSON; the parser's message on failure.
Result<OJson> parseJson(std::string_view bytes);

}  // namespace bn::schema
