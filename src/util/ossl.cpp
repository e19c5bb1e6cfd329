/*
 * Thin layer over OpenSSL that trades in owning handles, std::string values and error text. PEM
 * input is read through a read-only memory BIO, while PEM output is written to a growing one and
 * copied out by bioText. Failures reach callers as text from osslError, which empties the calling
 * thread's error queue, so an entry left there by an earlier call would be reported as the cause
 * of a later one.
 */
#include "util/ossl.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <stdexcept>

namespace bn::util {

std::shared_ptr<EVP_PKEY> sharePkey(EVP_PKEY* p) { return std::shared_ptr<EVP_PKEY>(p, EVP_PKEY_free); }
std::shared_ptr<X509> shareX509(X509* p) { return std::shared_ptr<X509>(p, X509_free); }

std::string osslError(std::string_view fallback) {
  std::string out;
  unsigned long e;
  char buf[256];
  // Runs until the queue is empty though only the first entry is kept, so no entry leaks into the
  // next report.
  while ((e = ERR_get_error()) != 0) {
    if (out.empty()) {
      // The first entry names the cause; the rest is where OpenSSL noticed it.
      ERR_error_string_n(e, buf, sizeof buf);
      const char* reason = ERR_reason_error_string(e);
      out = reason ? reason : buf;
    }
  }
  return out.empty() ? std::string(fallback) : out;
}

// The BIO reads the bytes in place, so they must outlive it.
BioPtr memBio(std::string_view bytes) { return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()))); }

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::optional<PemBlock> pemDecode(std::string_view text, std::string_view* rest) {
  BioPtr bio = memBio(text);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    // Text without a block also queues an error; that is an ordinary result here.
    ERR_clear_error();
    return std::nullopt;
  }
  PemBlock b{name, header, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (rest) {
    // The unread bytes are the tail of text: with 300 of 1000 pending, rest starts at offset 700.
    size_t left = BIO_ctrl_pending(bio.get());
    *rest = text.substr(text.size() - left);
  }
  return b;
}

std::string pemEncode(std::string_view type, std::string_view der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  std::string t(type);
  PEM_write_bio(bio.get(), t.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  return bioText(bio.get());
}

std::string Sha256(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error(osslError("sha-256 failed"));
  }
  return std::string(reinterpret_cast<char*>(md), n);
}

}  // namespace bn::util
