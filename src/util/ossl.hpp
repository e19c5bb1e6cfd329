#pragma once
// Owning handles for OpenSSL objects and the text of OpenSSL's error queue.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace bn::util {

template <auto Free>
struct OsslDeleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using BioPtr = std::unique_ptr<BIO, OsslDeleter<BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, OsslDeleter<BN_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OsslDeleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OsslDeleter<EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OsslDeleter<EVP_CIPHER_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, OsslDeleter<X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, OsslDeleter<X509_REQ_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OsslDeleter<X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OsslDeleter<X509_STORE_CTX_free>>;
using X509ExtPtr = std::unique_ptr<X509_EXTENSION, OsslDeleter<X509_EXTENSION_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, OsslDeleter<X509_NAME_free>>;
using GenNamesPtr = std::unique_ptr<GENERAL_NAMES, OsslDeleter<GENERAL_NAMES_free>>;
using Asn1OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, OsslDeleter<ASN1_OCTET_STRING_free>>;
using Asn1ObjectPtr = std::unique_ptr<ASN1_OBJECT, OsslDeleter<ASN1_OBJECT_free>>;

// Shared handles for objects a Cert hands out while it may replace them.
std::shared_ptr<EVP_PKEY> sharePkey(EVP_PKEY* p);
std::shared_ptr<X509> shareX509(X509* p);

// Takes and clears OpenSSL's error queue; fallback when it is empty.
std::string osslError(std::string_view fallback = "unknown OpenSSL failure");

BioPtr memBio(std::string_view bytes);
std::string bioText(BIO* b);

struct PemBlock {
  std::string type;
  std::string headers;  // e.g. Proc-Type and DEK-Info of a legacy encrypted key
  std::string bytes;    // the decoded body
};
// The first PEM block of text (text before it is skipped); rest, when given, receives what follows
// its END line. None when no complete block is found.
std::optional<PemBlock> pemDecode(std::string_view text, std::string_view* rest = nullptr);
std::string pemEncode(std::string_view type, std::string_view der);
// The 32 bytes of the SHA-256 digest.
std::string Sha256(std::string_view bytes);

}  // namespace bn::util
