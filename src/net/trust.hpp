#pragma once
// Trust of every outgoing TLS dial and call (wss dials, HTTPS calls): the system store, the
// deployment's extra CA file, and the deployment root where a family trusts it. One builder, so a
// dial and a call can never disagree on what they trust.
#include <openssl/types.h>

#include <memory>

#include "util/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace bn::net {

// The environment variable that names the extra CA file (PEM, one or more certificates).
inline constexpr const char* CA_FILE_ENV = "BN_CA_FILE";
// The environment variable that names the deployment's root certificate(s).
inline constexpr const char* ROOT_CA_FILE_ENV = "BN_ROOT_CA_FILE";

struct TrustOptions {
  // Trust the deployment root too; BN_ROOT_CA_FILE must then name it.
  bool deploymentRoot = false;
};

// The certificates an outgoing connection trusts: the system store (when the host has one), every
// certificate of BN_CA_FILE when it is set, and with deploymentRoot those of BN_ROOT_CA_FILE. Built
// once per set of files (a file that changes is read again) and shared. A missing, unreadable or
// malformed file fails with a message that names its variable.
Result<std::shared_ptr<X509_STORE>> TrustStore(const TrustOptions& opt = {});

// A TLS client context that verifies its peer against TrustStore(opt); shared like the store.
Result<std::shared_ptr<boost::asio::ssl::context>> ClientTlsContext(const TrustOptions& opt = {});

// Makes a context made elsewhere (libcurl's) verify against TrustStore(opt).
Result<> UseTrust(SSL_CTX* ctx, const TrustOptions& opt = {});

}  // namespace bn::net
