#include "net/trust.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>

namespace bn::net {

Result<> AddExtraCAs(X509_STORE* store) {
  const char* path = std::getenv(CA_FILE_ENV);
  if (!path || !*path) {
    return ok();
  }
  const std::string name = std::string(CA_FILE_ENV) + " (" + path + ")";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path, "r"), &BIO_free);
  if (!bio) {
    ERR_clear_error();
    return err("cannot read the CA file of " + name);
  }
  int added = 0;
  while (X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(raw, &X509_free);
    // A certificate the store already holds is not a failure.
    X509_STORE_add_cert(store, cert.get());
    ++added;
  }
  ERR_clear_error();  // the end of the file reads as a PEM error
  if (added == 0) {
    return err("no PEM certificate in the CA file of " + name);
  }
  return ok();
}

}  // namespace bn::net
