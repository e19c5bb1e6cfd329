#pragma once
// Settings of a deployment that hold key material: read from the environment at each use, never
// compiled in. A missing or malformed value fails with a message that names its variable.
#include <string>

#include "util/error.hpp"

namespace bn::crypto {

inline constexpr const char* ENV_ROOT_CA_FILE = "BN_ROOT_CA_FILE";
inline constexpr const char* ENV_CELL_KEY = "BN_CELL_KEY";
inline constexpr const char* ENV_CELL_KEY_FILE = "BN_CELL_KEY_FILE";

// The 16 bytes of the cell key: BN_CELL_KEY holds them as 32 hexadecimal digits, or, when it is
// unset, the file BN_CELL_KEY_FILE names does (a form that keeps the key out of a process's
// environment, which container engines show to whoever inspects a container).
Result<std::string> CellKey();
// The PEM text of the root certificate(s) (BN_ROOT_CA_FILE names the file).
Result<std::string> RootCaPem();

}  // namespace bn::crypto
