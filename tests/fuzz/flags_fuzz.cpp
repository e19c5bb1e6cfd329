// Command lines (one argument per line) through the flag parser. A line that parses is written
// back in the canonical "-name=value" form for every flag, then "--" and the rest; that must parse
// to the same values and the same rest.
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "settings/flags.hpp"
#include "fuzz/check.hpp"

namespace {

std::vector<std::string> lines(std::string_view in) {
  std::vector<std::string> out;
  while (!in.empty() && out.size() < 64) {
    size_t nl = in.find('\n');
    out.emplace_back(in.substr(0, nl));
    if (nl == std::string_view::npos) {
      break;
    }
    in.remove_prefix(nl + 1);
  }
  return out;
}

std::string render(const bn::settings::ConfValue& v) {
  if (const bool* b = std::get_if<bool>(&v)) {
    return *b ? "true" : "false";
  }
  if (const auto* n = std::get_if<std::int64_t>(&v)) {
    return std::to_string(*n);
  }
  return std::get<std::string>(v);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::cerr.rdbuf(nullptr);  // usage texts of refused command lines
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bn::settings;
  const FlagTable& table = CLI_FLAGS();
  auto args = lines(bn::fuzz::text(data, size));
  ParseOutcome o = ParseFlags(table, args, "agent");
  if (o.exitCode >= 0) {
    FUZZ_CHECK(o.exitCode == 2, "exit status %d", o.exitCode);
    return 0;
  }
  FUZZ_CHECK(o.rest.size() <= args.size(), "more rest than arguments");
  std::vector<std::string> again;
  for (const auto& [name, row] : table) {
    auto it = o.values.find(row.key);
    FUZZ_CHECK(it != o.values.end(), "no value for -%s", name.c_str());
    FUZZ_CHECK(it->second.index() == row.def.index(), "-%s has kind %s", name.c_str(), kindName(it->second).c_str());
    again.push_back("-" + name + "=" + render(it->second));
  }
  again.push_back("--");
  again.insert(again.end(), o.rest.begin(), o.rest.end());
  ParseOutcome o2 = ParseFlags(table, again, "agent");
  FUZZ_CHECK(o2.exitCode < 0, "canonical command line refused");
  FUZZ_CHECK(o2.values == o.values, "values differ after writing them back");
  FUZZ_CHECK(o2.rest == o.rest, "rest differs after writing it back");
  return 0;
}
