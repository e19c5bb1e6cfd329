#pragma once
// Two TLS engines joined in memory, no sockets: what one writes reaches the other when pumped. The
// server presents a throwaway EC certificate made in memory; the client does not verify it.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <cstring>
#include <memory>
#include <string>

#include "net/tls_stream.hpp"

namespace bn::test {

class TlsEngines {
 public:
  using Engine = net::tls_detail::Engine;

  // maxVersion: the highest protocol both may speak; tickets: the session tickets the server sends;
  // suites: the TLS 1.3 suites the client offers (OpenSSL's default when null).
  explicit TlsEngines(int maxVersion = TLS1_3_VERSION, int tickets = 2, const char* suites = nullptr)
      : sctx_(boost::asio::ssl::context::tls_server), cctx_(boost::asio::ssl::context::tls_client) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(sctx_.native_handle(), cert);
    SSL_CTX_use_PrivateKey(sctx_.native_handle(), key);
    SSL_CTX_set_num_tickets(sctx_.native_handle(), tickets);
    SSL_CTX_set_max_proto_version(cctx_.native_handle(), maxVersion);
    if (suites) {
      SSL_CTX_set_ciphersuites(cctx_.native_handle(), suites);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    client = std::make_unique<Engine>(cctx_);
    server = std::make_unique<Engine>(sctx_);
  }

  // Runs both handshakes to their end; false when either fails.
  bool handshake() {
    bool clientDone = false, serverDone = false;
    for (int round = 0; round < 20 && !(clientDone && serverDone); ++round) {
      auto c = client->handshake(boost::asio::ssl::stream_base::client);
      pump(*client, *server);
      auto s = server->handshake(boost::asio::ssl::stream_base::server);
      pump(*server, *client);
      if (c.ec || s.ec) {
        return false;
      }
      clientDone = !c.wantInput;
      serverDone = !s.wantInput;
    }
    return clientDone && serverDone;
  }

  // Moves everything from has written into to's input.
  static void pump(Engine& from, Engine& to) {
    if (!from.hasOutput()) {
      return;
    }
    auto out = from.takeOutput();
    feed(to, static_cast<const unsigned char*>(out.data()), out.size());
    from.sent();
  }

  // Hands bytes to an engine's input in pieces of at most chunk bytes (its room may be smaller:
  // what does not fit waits until the caller has read).
  static std::size_t feed(Engine& to, const unsigned char* data, std::size_t n, std::size_t chunk = SIZE_MAX) {
    std::size_t given = 0;
    while (given < n) {
      auto room = to.inputSpace();
      const std::size_t k = std::min({room.size(), chunk, n - given});
      if (k == 0) {
        break;
      }
      std::memcpy(room.data(), data + given, k);
      to.received(k);
      given += k;
    }
    return given;
  }

  // Reads what to's input holds: the data, and how reading stopped.
  static Engine::Step readAll(Engine& to, std::string& data) {
    char buf[4096];
    for (;;) {
      auto step = to.read(buf, sizeof buf);
      data.append(buf, step.bytes);
      if (step.ec || (step.bytes == 0 && step.wantInput)) {
        return step;
      }
    }
  }

  std::unique_ptr<Engine> client, server;

 private:
  boost::asio::ssl::context sctx_, cctx_;
};

}  // namespace bn::test
