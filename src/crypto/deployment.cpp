/*
 * Reads the cell key and the root certificates from the places the environment names. Nothing is
 * cached, so each call sees the current settings, and an error names the variable at fault.
 */
#include "crypto/deployment.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "util/base64.hpp"
#include "util/helpers.hpp"
#include "util/hex.hpp"

namespace bn::crypto {
namespace {
// The message of a bad setting, led by the variable's name.
Error settingError(const char* name, std::string_view what) {
  std::string msg = name;
  msg += what;
  return err(std::move(msg));
}
}  // namespace

// The variable with the key itself wins over the one naming a file, and an empty value counts as
// unset. The result is 16 raw bytes, the key length AES-128 needs.
Result<std::string> CellKey() {
  const char* v = std::getenv(ENV_CELL_KEY);
  const char* file = std::getenv(ENV_CELL_KEY_FILE);
  const char* from = ENV_CELL_KEY;
  std::string text;
  if (v && *v) {
    text = v;
  } else if (file && *file) {
    // Remembered so that a malformed key is blamed on the variable it came from.
    from = ENV_CELL_KEY_FILE;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream ss;
    if (!in || !(ss << in.rdbuf())) {
      return settingError(ENV_CELL_KEY_FILE, std::string(": cannot read ") + file);
    }
    text = ss.str();
  } else {
    return settingError(ENV_CELL_KEY, " is not set: the cell key must be given as 32 hexadecimal digits.");
  }
  // Allows a key file to end with a line break.
  text = util::TrimSpace(text);
  auto key = util::HexDecode(text);
  if (text.size() != 32 || !key) {
    return settingError(from, " is malformed: the cell key must be 32 hexadecimal digits.");
  }
  return *key;
}

// The text is returned as read; whether it is valid PEM is left to the caller.
Result<std::string> RootCaPem() {
  const char* v = std::getenv(ENV_ROOT_CA_FILE);
  if (!v || !*v) {
    return settingError(ENV_ROOT_CA_FILE, " is not set: it must name the PEM file of the root certificate(s).");
  }
  std::ifstream in(v, std::ios::binary);
  if (!in) {
    return settingError(ENV_ROOT_CA_FILE, ": cannot read " + std::string(v) + ": " + std::strerror(errno));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace bn::crypto
