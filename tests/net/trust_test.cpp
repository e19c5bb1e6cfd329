// The one outgoing trust: what it holds for each setting, and that a bad file fails naming its variable.
#include "net/trust.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <boost/asio/ssl/context.hpp>
#include <optional>

#include "support/standin.hpp"

namespace {

using bn::test::TempDir;

// Sets or unsets a variable for the life of the object.
class EnvVar {
 public:
  // An empty optional removes the variable, so a value inherited from the shell that runs the
  // tests cannot leak into a case. An empty string is still set, as an empty value, and has a case
  // of its own below.
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Unsets and does not restore: a value the variable had before the object is gone afterwards.
  ~EnvVar() { ::unsetenv(name_); }

 private:
  // Only the pointer is kept for the destructor, so the name must outlive the object; the callers
  // here pass string literals.
  const char* name_;
};

// True when the store holds a certificate with the subject of the (first) certificate in pemFile.
bool holds(X509_STORE* store, const std::string& pemFile) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(pemFile.c_str(), "r"), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) {
    return false;
  }
  // The get1 call hands over a new stack in which each certificate carries an extra reference, so
  // the stack and its elements are both released below.
  STACK_OF(X509)* found = X509_STORE_get1_all_certs(store);
  bool in = false;
  // sk_X509_num gives -1 for a null stack, so a failed listing skips the loop and the answer is
  // false. X509_cmp gives 0 for the same certificate, not merely for an equal subject.
  for (int i = 0; i < sk_X509_num(found); ++i) {
    in = in || X509_cmp(sk_X509_value(found, i), cert.get()) == 0;
  }
  sk_X509_pop_free(found, X509_free);
  return in;
}

// Each row is put to TrustStore and to ClientTlsContext with the same options: they must fail with
// one message or share one store.
TEST(Trust, EachSettingAddsItsCertificatesOrFailsNamingItsVariable) {
  TempDir dir;
  const std::string root = bn::test::testTlsFiles().root;
  const std::string rootPem = bn::test::readFile(root);
  dir.write("text.pem", "not a certificate\n");
  // The markers are there but '!' is no Base64 character, so the block is found and cannot be
  // decoded; text.pem has no block at all and gets a different message.
  dir.write("broken.pem", "-----BEGIN CERTIFICATE-----\nMIIB!!notbase64!!\n-----END CERTIFICATE-----\n");
  // With the good block first, the file shows that a certificate already read does not rescue the
  // load when a later block is broken.
  dir.write("good-then-broken.pem", rootPem + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  const struct {
    const char* name;
    std::optional<std::string> caFile, rootFile;
    bool deploymentRoot;
    const char* failure;  // nullptr: the store holds the test root exactly when trusted is true
    bool trusted;
  } cases[] = {
      {"nothing set", std::nullopt, std::nullopt, false, nullptr, false},
      {"an empty CA file setting", "", std::nullopt, false, nullptr, false},
      {"the extra CA file", root, std::nullopt, false, nullptr, true},
      {"a missing CA file", dir.file("none.pem"), std::nullopt, false, "cannot read the CA file of BN_CA_FILE", false},
      {"a CA file of text", dir.file("text.pem"), std::nullopt, false, "no PEM certificate in the CA file of BN_CA_FILE",
       false},
      {"a CA file with a broken block", dir.file("broken.pem"), std::nullopt, false,
       "a malformed certificate in the CA file of BN_CA_FILE", false},
      {"a good then a broken block", dir.file("good-then-broken.pem"), std::nullopt, false,
       "a malformed certificate in the CA file of BN_CA_FILE", false},
      {"the deployment root, not asked for", std::nullopt, root, false, nullptr, false},
      {"the deployment root, asked for", std::nullopt, root, true, nullptr, true},
      {"the deployment root asked for but unset", std::nullopt, std::nullopt, true, "BN_ROOT_CA_FILE is not set", false},
      {"a broken deployment root", std::nullopt, dir.file("text.pem"), true,
       "no PEM certificate in the CA file of BN_ROOT_CA_FILE", false},
      {"a broken extra file fails a family with the root too", dir.file("text.pem"), root, true,
       "in the CA file of BN_CA_FILE", false},
  };
  for (const auto& c : cases) {
    // Both variables live for one pass of the loop, so they are unset again before the next row,
    // also after the continue.
    EnvVar ca("BN_CA_FILE", c.caFile);
    EnvVar rootVar("BN_ROOT_CA_FILE", c.rootFile);
    const bn::net::TrustOptions opt{c.deploymentRoot};
    auto store = bn::net::TrustStore(opt);
    auto tls = bn::net::ClientTlsContext(opt);
    if (c.failure) {
      ASSERT_FALSE(store) << c.name;
      // A row may give just a part of the message. The last one leaves out its beginning, and its
      // text cannot match a message about BN_ROOT_CA_FILE, so it still tells the two variables
      // apart.
      EXPECT_NE(store.error().msg.find(c.failure), std::string::npos) << c.name << ": " << store.error().msg;
      ASSERT_FALSE(tls) << c.name;
      EXPECT_EQ(tls.error().msg, store.error().msg) << c.name;
      continue;
    }
    ASSERT_TRUE(store) << c.name << ": " << store.error().msg;
    ASSERT_TRUE(tls) << c.name << ": " << tls.error().msg;
    EXPECT_EQ(holds(store->get(), root), c.trusted) << c.name;
    // Compares pointers: the context must use the very store that TrustStore returned, not an
    // equal copy.
    EXPECT_EQ(SSL_CTX_get_cert_store((*tls)->native_handle()), store->get()) << c.name;
  }
}

// The same path is asked twice, so neither the first failure nor the first content may stick to
// it.
TEST(Trust, AFileChangedInPlaceIsReadAgain) {
  TempDir dir;
  dir.write("ca.pem", "not yet\n");
  EnvVar ca("BN_CA_FILE", dir.file("ca.pem"));
  ASSERT_FALSE(bn::net::TrustStore());
  // Two writes in quick succession can share a modification time, so the size is a second sign of
  // the change.
  dir.write("ca.pem", bn::test::readFile(bn::test::testTlsFiles().root) + "\n");  // another size as well
  auto store = bn::net::TrustStore();
  ASSERT_TRUE(store) << store.error().msg;
  EXPECT_TRUE(holds(store->get(), bn::test::testTlsFiles().root));
}

}  // namespace
