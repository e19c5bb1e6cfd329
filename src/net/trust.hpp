#pragma once
// Trust of outgoing HTTPS and wss dials: the system store plus the deployment's extra CA file.
#include <openssl/types.h>

#include <string>

#include "util/error.hpp"

namespace bn::net {

// The environment variable that names the extra CA file (PEM, one or more certificates).
inline constexpr const char* CA_FILE_ENV = "BN_CA_FILE";

// Adds every certificate of the extra CA file to the store. No variable (or an empty one): nothing to
// add. A file that cannot be read or holds no certificate fails with a message naming the variable.
Result<> AddExtraCAs(X509_STORE* store);

}  // namespace bn::net
