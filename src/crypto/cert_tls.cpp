// The TLS server context of the listeners that present the agent's own certificate.
#include <openssl/pem.h>

#include <boost/asio/ssl/context.hpp>

#include "util/base64.hpp"
#include "crypto/cert.hpp"
#include "util/helpers.hpp"
#include "util/hex.hpp"

namespace bn::crypto {

Result<std::shared_ptr<boost::asio::ssl::context>> Cert::GetTLSConfigFromBase64Keys() const {
  namespace ssl = boost::asio::ssl;
  auto roots = RootCertificates();
  if (!roots) {
    return roots.error();
  }
  auto chain = util::Base64Decode(rawPublicCrt());
  if (!chain) {
    return chain.error();
  }
  auto keyPem = GetDecryptedPrivateKey();
  if (!keyPem) {
    return keyPem.error();
  }
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::single_dh_use);
    ctx->use_certificate_chain(boost::asio::buffer(*chain));
    ctx->use_private_key(boost::asio::buffer(*keyPem), ssl::context::pem);
    for (const util::X509Ptr& r : *roots) {
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx->native_handle()), r.get());
    }
    OPENSSL_cleanse(keyPem->data(), keyPem->size());
    return ctx;
  } catch (const std::exception& e) {
    OPENSSL_cleanse(keyPem->data(), keyPem->size());
    return err(e.what());
  }
}

}  // namespace bn::crypto
