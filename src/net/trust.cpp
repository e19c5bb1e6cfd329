#include "net/trust.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace bn::net {
namespace {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

// A file named by a variable, as far as the cache needs to tell one version from another.
struct Named {
  const char* var;
  std::string path;  // "" when the variable is unset or empty
  std::string version;
};

Result<Named> named(const char* var, bool required) {
  const char* v = std::getenv(var);
  Named n{var, v ? v : "", ""};
  if (n.path.empty()) {
    if (required) {
      return err(std::string(var) + " is not set: it must name the PEM file of the root certificate(s).");
    }
    return n;
  }
  struct stat st {};
  if (::stat(n.path.c_str(), &st) != 0) {
    return err("cannot read the CA file of " + std::string(var) + " (" + n.path + "): " + std::strerror(errno));
  }
  n.version = std::to_string(st.st_size) + "." + std::to_string(st.st_mtim.tv_sec) + "." +
              std::to_string(st.st_mtim.tv_nsec) + "." + std::to_string(st.st_ino);
  return n;
}

// Adds every certificate of the file; a file without one, or with a block that does not parse, fails.
Result<> addPemFile(X509_STORE* store, const Named& n) {
  const std::string name = std::string(n.var) + " (" + n.path + ")";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(n.path.c_str(), "r"), &BIO_free);
  if (!bio) {
    ERR_clear_error();
    return err("cannot read the CA file of " + name);
  }
  ERR_clear_error();
  int added = 0;
  while (X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(raw, &X509_free);
    // A certificate the store already holds is not a failure.
    X509_STORE_add_cert(store, cert.get());
    ++added;
  }
  // The end of the file reads as "no start line"; anything else is a block that does not parse.
  const unsigned long e = ERR_peek_last_error();
  const bool cleanEnd = e == 0 || (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE);
  ERR_clear_error();
  if (!cleanEnd) {
    return err("a malformed certificate in the CA file of " + name);
  }
  if (added == 0) {
    return err("no PEM certificate in the CA file of " + name);
  }
  return ok();
}

struct Built {
  Result<std::shared_ptr<X509_STORE>> store;
  std::shared_ptr<boost::asio::ssl::context> tls;  // made on first use, under cacheMu
};

Result<std::shared_ptr<X509_STORE>> build(const std::vector<Named>& files) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), StoreFree{});
  if (!store) {
    return err("cannot make a certificate store");
  }
  // A host without a store (a bare container) trusts only what the variables add.
  X509_STORE_set_default_paths(store.get());
  ERR_clear_error();
  for (const Named& n : files) {
    if (!n.path.empty()) {
      if (auto r = addPemFile(store.get(), n); !r) {
        return r.error();
      }
    }
  }
  return store;
}

// Reading the store costs far more than a dial; keep what was built, keyed by the files' versions.
std::mutex cacheMu;
std::map<std::string, std::shared_ptr<Built>> cache;

Result<std::shared_ptr<Built>> built(const TrustOptions& opt) {
  std::vector<Named> files;
  auto extra = named(CA_FILE_ENV, false);
  if (!extra) {
    return extra.error();
  }
  files.push_back(std::move(*extra));
  if (opt.deploymentRoot) {
    auto root = named(ROOT_CA_FILE_ENV, true);
    if (!root) {
      return root.error();
    }
    files.push_back(std::move(*root));
  }
  std::string key;
  for (const Named& n : files) {
    key += n.path + '\n' + n.version + '\n';
  }
  std::lock_guard lk(cacheMu);
  auto it = cache.find(key);
  if (it == cache.end()) {
    if (cache.size() >= 16) {
      cache.clear();  // files that keep changing; what was handed out stays alive with its users
    }
    it = cache.emplace(key, std::make_shared<Built>(Built{build(files), nullptr})).first;
  }
  return it->second;
}

}  // namespace

Result<std::shared_ptr<X509_STORE>> TrustStore(const TrustOptions& opt) {
  auto b = built(opt);
  if (!b) {
    return b.error();
  }
  return (*b)->store;
}

Result<std::shared_ptr<boost::asio::ssl::context>> ClientTlsContext(const TrustOptions& opt) {
  auto b = built(opt);
  if (!b) {
    return b.error();
  }
  std::lock_guard lk(cacheMu);
  Built& entry = **b;
  if (!entry.store) {
    return entry.store.error();
  }
  if (!entry.tls) {
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    SSL_CTX_set1_cert_store(ctx->native_handle(), entry.store->get());
    ctx->set_verify_mode(boost::asio::ssl::verify_peer);
    entry.tls = std::move(ctx);
  }
  return entry.tls;
}

Result<> UseTrust(SSL_CTX* ctx, const TrustOptions& opt) {
  auto store = TrustStore(opt);
  if (!store) {
    return store.error();
  }
  SSL_CTX_set1_cert_store(ctx, store->get());
  return ok();
}

}  // namespace bn::net
