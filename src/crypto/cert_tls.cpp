// The TLS server context of the listeners that present the agent's own certificate.
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "util/base64.hpp"
#include "crypto/cert.hpp"
#include "util/helpers.hpp"
#include "util/hex.hpp"

namespace bn::crypto {

// TLS 1.2 and 1.3 only; for 1.2 the suites with forward secrecy and AEAD (ECDHE with AES-GCM or
// ChaCha20-Poly1305), the order left to the client. TLS 1.3 suites all qualify.
void UseServerProfile(boost::asio::ssl::context& ctx) {
  SSL_CTX* c = ctx.native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(c,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
  SSL_CTX_set_ciphersuites(c, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  SSL_CTX_clear_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE);
}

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
    UseServerProfile(*ctx);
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
