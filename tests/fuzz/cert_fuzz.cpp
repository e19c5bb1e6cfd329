// PEM and DER certificates, requests, chains and keys through the loaders. The first byte picks:
//   0  a certificate (PEM or DER): one that parses must survive DER encoding unchanged
//   1  a certificate request
//   2  a chain verified against the test root (data/root.pem)
//   3  a chain loaded as the agent's own (base64), then every detail read from it
//   4  an encrypted key opened with the passphrase "fuzz" (or its digest)
//   5  an unencrypted key: one that loads is written out and must load again to the same key
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <string>

#include "crypto/cert.hpp"
#include "fuzz/check.hpp"
#include "util/base64.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("BN_ROOT_CA_FILE", BN_FUZZ_DATA_DIR "/root.pem", 1);
  setenv("BN_CELL_KEY", "00112233445566778899aabbccddeeff", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using bn::crypto::Cert;
  std::string_view in = bn::fuzz::text(data, size);
  switch (bn::fuzz::takeByte(in) % 6) {
    case 0: {
      auto x = Cert::ParseCRT(in);
      if (!x) {
        break;
      }
      unsigned char* der = nullptr;
      int n = i2d_X509(x->get(), &der);
      FUZZ_CHECK(n > 0, "a parsed certificate does not encode");
      const unsigned char* p = der;
      X509* back = d2i_X509(nullptr, &p, n);
      FUZZ_CHECK(back && X509_cmp(back, x->get()) == 0, "certificate changes through DER");
      X509_free(back);
      OPENSSL_free(der);
      break;
    }
    case 1:
      (void)Cert::ParseCSR(in);
      break;
    case 2:
      (void)Cert::AgentCertVerify(in);
      break;
    case 3: {
      Cert c;
      if (c.LoadPublicCrt(bn::util::Base64Encode(in))) {
        FUZZ_CHECK(c.leaf() != nullptr, "loaded chain without a leaf");
        (void)c.GetCertDetail().toJSON();
        (void)c.GetScopeList();
        (void)c.ValidateScope("app.auth");
        (void)c.GetDevID();
        (void)c.GetIssuerName();
      }
      break;
    }
    case 4:
      (void)Cert::parsePvtKey(in, "fuzz");
      break;
    default: {
      Cert c;
      if (!c.LoadUnencryptedPrivateKey(bn::util::Base64Encode(in))) {
        break;
      }
      auto pem = c.GetDecryptedPrivateKey();
      FUZZ_CHECK(pem, "a loaded key does not write");
      Cert again;
      FUZZ_CHECK(again.LoadUnencryptedPrivateKey(bn::util::Base64Encode(*pem)), "a written key does not load");
      auto pem2 = again.GetDecryptedPrivateKey();
      FUZZ_CHECK(pem2 && *pem2 == *pem, "key changes when written again");
    }
  }
  return 0;
}
