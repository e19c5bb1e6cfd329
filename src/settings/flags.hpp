#pragma once
// The flag table and a command-line parser with the grammar of Go's flag package: one or two
// dashes, "-f v" or "-f=v", booleans alone or with "=true"/"=false", stop at the first non-flag.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bn::settings {

// A configuration value: boolean, text or 64-bit integer (in this variant order).
using ConfValue = std::variant<bool, std::string, std::int64_t>;
enum class FlagKind { Bool, Text, Int };

struct FlagRow {
  std::string name;  // without dash, e.g. "mod"
  std::string key;   // configuration key, e.g. "_md"
  FlagKind kind;
  ConfValue def;
  std::string help;
};

// flag name -> row (the origin map)
using FlagTable = std::map<std::string, FlagRow>;
// configuration key -> value
using ConfMap = std::map<std::string, ConfValue>;

// The 56 flags of the agent.
const FlagTable& CLI_FLAGS();

struct ParseOutcome {
  ConfMap values;                  // every key: the command-line value or the default
  std::vector<std::string> rest;   // arguments after the flags
  int exitCode = -1;               // >= 0: stop with this status (usage was printed)
};

// Parses args (without the program name). Messages and usage go to standard error: -h and -help
// print the usage list and then epilogue; a flag error prints a short usage and then the error,
// last, where a person looks first.
ParseOutcome ParseFlags(const FlagTable& table, const std::vector<std::string>& args, std::string_view program,
                        std::string_view epilogue = {});
// The usage list, each flag with its kind, help text and default.
std::string Usage(const FlagTable& table, std::string_view program);

// The kind of a value as messages name it: "bool", "string" or "int" (the names the YAML kinds
// and the usage list use too).
std::string kindName(const ConfValue& v);

}  // namespace bn::settings
