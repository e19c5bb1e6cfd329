// Certificates, keys, tokens and the passphrase store, with the openssl command line as the peer.
#include "crypto/cert.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <filesystem>
#include <thread>

#include "support/pki.hpp"
#include "util/base64.hpp"
#include "crypto/cipher.hpp"
#include "util/clock.hpp"
#include "util/helpers.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

using namespace bn::crypto;
using namespace bn::util;
using bn::test::openssl;
using bn::test::readFile;
namespace fs = std::filesystem;

namespace {

// A request and key made by GenerateCSR, and the chain once signed.
struct Issued {
  std::string serial;  // of the request
  std::string pass;
  std::string uid;  // subject serialNumber after signing
  std::string keyFile() const { return serial + ".key"; }
  std::string csrFile() const { return serial + ".csr"; }
  std::string chainFile() const { return uid + ".cer"; }
};

// A legacy encrypted key block whose body opens under pass to bytes that are no key: what a
// wrong passphrase yields whenever its decryption happens to unpad cleanly.
std::string encryptedJunk(const std::string& pass) {
  static const std::string junk(300, 'j');
  i2d_of_void* write = [](const void* x, unsigned char** out) {
    const auto* s = static_cast<const std::string*>(x);
    if (out != nullptr) {
      std::memcpy(*out, s->data(), s->size());
      *out += s->size();
    }
    return static_cast<int>(s->size());
  };
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_ASN1_write_bio(write, "RSA PRIVATE KEY", bio.get(), &junk, EVP_aes_256_cbc(),
                     reinterpret_cast<const unsigned char*>(pass.data()), static_cast<int>(pass.size()), nullptr,
                     nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

class CertTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { deployment_ = new bn::test::TestDeployment; }
  static void TearDownTestSuite() { delete deployment_; }

  void SetUp() override {
    deployment_->exportEnv();
    ::unsetenv("BN_CSC");
    SetClock(nullptr);
    oldHome_ = Branding().USER_MAIN;
    Branding().USER_MAIN = home_.path();
    oldCwd_ = fs::current_path();
    fs::current_path(work_.path());
    // File names of the issuing operations are taken below the working directory.
    fs::copy_file(deployment_->rootKeyFile(), "root.key");
    fs::copy_file(deployment_->rootCertFile(), "root.pem");
  }
  void TearDown() override {
    fs::current_path(oldCwd_);
    Branding().USER_MAIN = oldHome_;
    SetClock(nullptr);
    ::unsetenv("BN_CSC");
  }

  Issued request(const std::string& pass, const std::string& email = "agent@bn.test",
                 const std::string& alg = "SHA256WithRSA") {
    CertReqInfo info;
    info.CommonName = "Agent " + pass;
    info.Country = "US";
    info.Province = "Florida";
    info.Organization = "BN Test";
    info.DNSName = "agent.test";
    info.EmailAddress = email;
    info.SignatureAlgorithm = alg;
    info.Size = "2048";
    info.SerialNumber = NewUUID();
    Cert c;
    auto csr = c.GenerateCSR(pass, info);
    EXPECT_TRUE(csr) << csr.error().msg;
    EXPECT_TRUE(c.hasPrivateKey());
    return {info.SerialNumber, pass, info.SerialNumber};
  }
  // Signs with the root when signer is null.
  Issued sign(Issued req, const Issued* signer, const std::string& env = "ZN_AWS", const std::string& role = "ADMIN") {
    req.uid = NewUUID();
    Cert c;
    auto x =
        signer
            ? c.CSRSigning(req.uid, req.csrFile(), signer->keyFile(), signer->pass, signer->chainFile(), env, role, 30)
            : c.CSRSigning(req.uid, req.csrFile(), "root.key", deployment_->rootPass, "root.pem", env, role, 30);
    EXPECT_TRUE(x) << x.error().msg;
    return req;
  }
  std::string b64File(const std::string& name) { return Base64Encode(readFile(name)); }
  // Puts the passphrase into the store the way a deployment does.
  void storePassphrase(const std::string& pass) { ASSERT_TRUE(Cert::setClientSecretInRootFolder(pass)); }
  std::string opensslText(const std::string& file) {
    auto r = openssl({"x509", "-in", file, "-noout", "-text"}, work_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  static inline bn::test::TestDeployment* deployment_ = nullptr;
  bn::test::TempDir work_, home_;
  std::string oldHome_;
  fs::path oldCwd_;
};

TEST_F(CertTest, IssuedFilesAndChainsAreAcceptedByOpenssl) {
  Issued inter = request("inter pass");
  // The request verifies and the key opens with its passphrase.
  EXPECT_EQ(openssl({"req", "-verify", "-noout", "-in", inter.csrFile()}, work_.path()).status, 0);
  std::string keyPem = readFile(work_.file(inter.keyFile()));
  EXPECT_NE(keyPem.find("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,"),
            std::string::npos);
  EXPECT_EQ(
      openssl({"rsa", "-noout", "-check", "-in", inter.keyFile(), "-passin", "pass:inter pass"}, work_.path()).status,
      0);
  EXPECT_NE(openssl({"rsa", "-noout", "-in", inter.keyFile(), "-passin", "pass:wrong"}, work_.path()).status, 0);

  inter = sign(inter, nullptr, "ZN_AZURE", "DEVELOPER");
  std::string interChain = readFile(work_.file(inter.chainFile()));
  EXPECT_EQ(bn::test::countCertBlocks(interChain), 2u);
  EXPECT_EQ(openssl({"verify", "-CAfile", "root.pem", inter.chainFile()}, work_.path()).status, 0);
  std::string text = opensslText(inter.chainFile());
  for (const char* want :
       {"1.10.10.1: \n                DEVELOPER", "1.20.10.1: \n                ZN_AZURE",
        "1.20.20.1: \n                app.auth", "1.20.30.1: \n                gateway,server", "CA:TRUE",
        "Certificate Sign", "TLS Web Server Authentication, TLS Web Client Authentication", "DNS:agent.test",
        "email:agent@bn.test", "serialNumber = "}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_LT(text.find("1.10.10.1"), text.find("1.20.10.1"));
  EXPECT_LT(text.find("1.20.10.1"), text.find("1.20.20.1"));
  EXPECT_LT(text.find("1.20.20.1"), text.find("1.20.30.1"));

  Issued leaf = sign(request("leaf pass", ""), &inter, "KOVA", "USER");
  std::string leafChain = readFile(work_.file(leaf.chainFile()));
  EXPECT_EQ(bn::test::countCertBlocks(leafChain), 3u);
  auto v = openssl({"verify", "-CAfile", "root.pem", "-untrusted", inter.chainFile(), leaf.chainFile()}, work_.path());
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  text = opensslText(leaf.chainFile());
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos);
  EXPECT_EQ(text.find("Certificate Sign"), std::string::npos);
  EXPECT_NE(text.find("KOVA"), std::string::npos);

  // Both chains load; the leaf knows its device id, details, extensions and scope.
  Cert c;
  ASSERT_TRUE(c.LoadPublicCrt(Base64Encode(interChain)));
  EXPECT_EQ(c.GetDevID(), inter.uid);
  auto loaded = c.LoadPublicCrt(Base64Encode(leafChain));
  ASSERT_TRUE(loaded) << loaded.error().msg;
  EXPECT_EQ(c.GetDevID(), leaf.uid);
  EXPECT_EQ(c.rawPublicCrt(), Base64Encode(leafChain));
  EXPECT_EQ(c.GetIssuerName(), "Agent inter pass");
  CertDetail d = c.GetCertDetail();
  EXPECT_EQ(d.CommonName, "Agent leaf pass");
  EXPECT_EQ(d.Country, "US");
  EXPECT_EQ(d.DNSName, "agent.test");
  EXPECT_EQ(d.EmailAddress, "");
  EXPECT_EQ(d.SerialNumber, leaf.uid);
  EXPECT_EQ(d.toJSON(), R"({"commonName":"Agent leaf pass","country":"US","dnsName":"agent.test","emailAddress":"",)"
                        R"("locality":"","organization":"BN Test","organizationalUnit":"","postalCode":"",)"
                        R"("province":"Florida","streetAddress":"","serialNumber":")" +
                            leaf.uid + R"(","exts":{"role":"USER","env":"KOVA","scope":"app.auth"}})");
  EXPECT_EQ(c.GetScopeList().value(), std::vector<std::string>{"app.auth"});
  EXPECT_TRUE(c.ValidateScope("  app.auth "));
  EXPECT_FALSE(c.ValidateScope("app"));
}

TEST_F(CertTest, ChainVerificationRefusesWhatDoesNotLeadToTheRoot) {
  Issued inter = sign(request("p1"), nullptr);
  std::string chain = readFile(work_.file(inter.chainFile()));
  ASSERT_TRUE(Cert::AgentCertVerify(chain));

  // A second authority the deployment does not trust.
  ASSERT_EQ(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "other.key", "-subj", "/CN=Other Root",
                     "-days", "10", "-out", "other.pem"},
                    work_.path())
                .status,
            0);
  std::string other = readFile(work_.file("other.pem"));
  std::string leafOnly = chain.substr(0, chain.find("-----END CERTIFICATE-----") + 26);

  struct Case {
    std::string input;
    std::string error;  // prefix
  };
  const Case cases[] = {
      {chain + "\n", "failed to parse PEM block containing the cert der."},
      {chain + "trailing text", "failed to parse PEM block containing the cert der."},
      {"no pem at all", "failed to parse PEM block containing the cert der."},
      {other, "failed to verify the CA: "},
      {other + leafOnly, "failed to verify the root issuer: "},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "failed to parse DER encoded certificate: "},
  };
  for (const Case& c : cases) {
    auto r = Cert::AgentCertVerify(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().msg.rfind(c.error, 0), 0u) << r.error().msg;
  }
  // Text before a block is skipped, and the root copy at the end is not needed.
  EXPECT_TRUE(Cert::AgentCertVerify("a preamble\n" + leafOnly));
  // A failed load leaves the identity as it was.
  Cert c;
  ASSERT_TRUE(c.LoadPublicCrt(Base64Encode(chain)));
  EXPECT_FALSE(c.LoadPublicCrt(Base64Encode(chain + "\n")));
  EXPECT_FALSE(c.LoadPublicCrt("not base64"));
  EXPECT_EQ(c.GetDevID(), inter.uid);
  // The root setting must hold a certificate.
  work_.write("empty.pem", "nothing here\n");
  ::setenv("BN_ROOT_CA_FILE", work_.file("empty.pem").c_str(), 1);
  EXPECT_EQ(Cert::AgentCertVerify(chain).error().msg, "failed to parse root certificate");
}

TEST_F(CertTest, SelfSignedAndRenewedCertificates) {
  Issued self = request("self pass", "", "SHA384WithRSA");
  Cert c;
  auto x = c.CSRSelfSigning(self.csrFile(), self.keyFile(), self.pass, 5);
  ASSERT_TRUE(x) << x.error().msg;
  std::string file = readFile(work_.file(self.serial + ".cer"));
  EXPECT_EQ(bn::test::countCertBlocks(file), 2u);  // the certificate and the root, no signer block
  std::string text = opensslText(self.serial + ".cer");
  EXPECT_NE(text.find("CA:TRUE"), std::string::npos);
  EXPECT_NE(text.find("sha384WithRSAEncryption"), std::string::npos);
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x->get());
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(x->get());
  ASSERT_TRUE(ski && aki);
  EXPECT_EQ(ASN1_STRING_length(ski), 36);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(ski, aki), 0);
  EXPECT_EQ(openssl({"verify", "-CAfile", self.serial + ".cer", self.serial + ".cer"}, work_.path()).status, 0);
  // A wrong passphrase for the key file issues nothing.
  EXPECT_FALSE(c.CSRSelfSigning(self.csrFile(), self.keyFile(), "wrong", 5));

  Issued inter = sign(request("inter"), nullptr);
  Issued leaf = sign(request("leaf"), &inter, "ZN_ORACLE", "GUEST");
  storePassphrase(inter.pass);
  auto old = Cert::ParseCRT(readFile(work_.file(leaf.chainFile())));
  ASSERT_TRUE(old);
  auto renewed =
      c.CRTRenewing(leaf.chainFile(), inter.keyFile(), inter.pass, inter.chainFile(), "ZN_HEALTHCARE", "ADMIN", 90);
  ASSERT_TRUE(renewed) << renewed.error().msg;
  const std::string reFile = "re_" + leaf.uid + ".cer";
  EXPECT_EQ(bn::test::countCertBlocks(readFile(work_.file(reFile))), 3u);
  EXPECT_EQ(openssl({"verify", "-CAfile", "root.pem", "-untrusted", inter.chainFile(), reFile}, work_.path()).status,
            0);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(renewed->get()), X509_get_subject_name(old->get())), 0);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(renewed->get()), X509_get0_pubkey(old->get())), 1);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(renewed->get()), X509_get0_serialNumber(old->get())), 0);
  EXPECT_NE(opensslText(reFile).find("ZN_HEALTHCARE"), std::string::npos);
  // The signer key must belong to the signer certificate.
  EXPECT_FALSE(c.CRTRenewing(leaf.chainFile(), self.keyFile(), self.pass, inter.chainFile(), "KOVA", "USER", 1));
  CertReqInfo lowerCase;
  lowerCase.SignatureAlgorithm = "sha256withrsa";
  lowerCase.Size = "2048";
  EXPECT_EQ(c.GenerateCSR("p", lowerCase).error().msg, "option not found.");
}

TEST_F(CertTest, KeysOpenWithThePassphraseOrItsDigest) {
  Issued plain = request("plain pass");
  PkeyPtr key = Cert::parsePvtKey(readFile(work_.file(plain.keyFile())), "plain pass").value();
  // The same key stored under the digest of the passphrase.
  ASSERT_TRUE(Cert::GeneratePVKFile("digest.key", pbkdf2Hash("plain pass").value(), key.get()));
  auto viaDigest = Cert::parsePvtKey(readFile(work_.file("digest.key")), "plain pass");
  ASSERT_TRUE(viaDigest) << viaDigest.error().msg;
  EXPECT_EQ(EVP_PKEY_eq(key.get(), viaDigest->get()), 1);
  // A key the openssl command wrote in the legacy form.
  EXPECT_TRUE(Cert::parsePvtKey(readFile("root.key"), deployment_->rootPass));

  auto wrong = Cert::parsePvtKey(readFile(work_.file(plain.keyFile())), "other");
  EXPECT_EQ(wrong.error().msg.rfind("passphrase validation failed. err:", 0), 0u) << wrong.error().msg;
  EXPECT_EQ(Cert::parsePvtKey("no pem", "x").error().msg, "no key found");
  for (const std::string& under : {std::string("plain pass"), pbkdf2Hash("plain pass").value()}) {
    auto junk = Cert::parsePvtKey(encryptedJunk(under), "plain pass");
    EXPECT_EQ(junk.error().msg.rfind("passphrase validation failed. err:", 0), 0u) << junk.error().msg;
  }

  // Unencrypted keys: their own loader takes them, the passphrase loader does not.
  Cert c;
  EXPECT_FALSE(c.GetDecryptedPrivateKey());
  auto encrypted = c.LoadUnencryptedPrivateKey(Base64Encode(readFile(work_.file(plain.keyFile()))));
  EXPECT_EQ(encrypted.error().msg.rfind("parse private key failed. ", 0), 0u);
  ASSERT_TRUE(Cert::GeneratePVKFile("again.key", "plain pass", key.get()));
  Cert holder;
  storePassphrase("plain pass");
  ASSERT_TRUE(holder.LoadPrivateKey(b64File("again.key")));
  std::string clear = holder.GetDecryptedPrivateKey().value();
  EXPECT_EQ(clear.rfind("-----BEGIN RSA PRIVATE KEY-----\nMII", 0), 0u);
  ASSERT_TRUE(c.LoadUnencryptedPrivateKey(Base64Encode(clear)));
  EXPECT_EQ(c.GetDecryptedPrivateKey().value(), clear);
  EXPECT_FALSE(Cert::parsePvtKey(clear, "plain pass"));
  EXPECT_EQ(c.LoadUnencryptedPrivateKey(Base64Encode("junk")).error().msg, "invalid key format");
}

TEST_F(CertTest, BearerTokensAndClientCredentials) {
  Issued inter = sign(request("inter pass"), nullptr);
  Issued other = sign(request("other pass"), nullptr);
  storePassphrase(inter.pass);
  Cert c;
  auto loaded = c.LoadKeypair(b64File(inter.chainFile()), b64File(inter.keyFile()));
  ASSERT_TRUE(loaded) << loaded.error().msg;

  std::string token = c.GetBearToken();
  ASSERT_FALSE(token.empty());
  std::string sig = token.substr(0, token.find('.'));
  std::string payload = token.substr(token.find('.') + 1);
  EXPECT_EQ(Base64Decode(payload).value().size(), 36u + 1 + 128);
  EXPECT_EQ(c.ValidateToken(sig, payload).value(), inter.uid);
  EXPECT_EQ(ValidateTokenExp(payload).value(), inter.uid);

  // A signed payload naming another device than its stamp, and payloads changed after signing.
  std::string forged = Base64Encode(other.uid + "." + timeStampEnc(inter.uid).value());
  EXPECT_EQ(c.ValidateToken(c.CreateSignatureByPvkStr(forged).value(), forged).error().msg, "token mismatched.");
  EXPECT_EQ(c.ValidateToken(sig, forged).error().msg, "invalid token.");
  EXPECT_EQ(c.ValidateToken("not base64", payload).error().msg, "invalid token.");
  std::string noDot = Base64Encode("nodot");
  EXPECT_EQ(c.ValidateToken(c.CreateSignatureByPvkStr(noDot).value(), noDot).error().msg, "invalid token format.");
  EXPECT_FALSE(c.CreateSignatureByPvkStr("not base64"));
  SetClock([later = Now() + std::chrono::minutes(21)] { return later; });
  EXPECT_EQ(c.ValidateToken(sig, payload).error().msg.rfind("token valid up to ", 0), 0u);
  SetClock(nullptr);

  // A certificate of another holder cannot check the token.
  Cert otherCert;
  ASSERT_TRUE(otherCert.LoadPublicCrt(b64File(other.chainFile())));
  EXPECT_EQ(otherCert.ValidateToken(sig, payload).error().msg, "invalid token.");

  // The envelope of a short id opens to the id.
  EXPECT_EQ(c.DecryptToken(Base64Encode(c.EncryptV2("nonce"))).value(), "nonce");
  EXPECT_TRUE(otherCert.EncryptV2(std::string(200, 'x')).empty());  // too long for the key

  // Client credentials: the device id and the key's passphrase.
  Cert creds;
  ASSERT_TRUE(creds.LoadPublicCrt(b64File(inter.chainFile())));
  creds.SetRawPrivateKey(b64File(inter.keyFile()));
  EXPECT_TRUE(creds.GetBearToken().empty());  // no key yet
  EXPECT_EQ(creds.ValidateClientCreds(inter.uid, "wrong").error().msg, "invalid client credential.");
  EXPECT_EQ(creds.ValidateClientCreds(other.uid, inter.pass).error().msg, "invalid client credential.");
  ASSERT_TRUE(creds.ValidateClientCreds(" " + inter.uid + "\n", " " + inter.pass + " "));
  EXPECT_FALSE(creds.GetBearToken().empty());
  ASSERT_TRUE(creds.LoadSavedKeypair());

  // A key that does not belong to the certificate fails the pair check.
  Cert mixed;
  storePassphrase(other.pass);
  EXPECT_FALSE(mixed.LoadKeypair(b64File(inter.chainFile()), b64File(other.keyFile())));
  Cert empty;
  EXPECT_EQ(empty.LoadSavedKeypair().error().msg, "invalid public cert.");
  ASSERT_TRUE(empty.LoadPublicCrt(b64File(inter.chainFile())));
  EXPECT_EQ(empty.LoadSavedKeypair().error().msg, "invalid private key.");
}

TEST_F(CertTest, PassphraseStore) {
  const std::string file = Cert::ClientSecretPath();
  const std::int64_t t0 = 1700000000;
  SetClock([&] { return SysTime(std::chrono::seconds(t0)); });
  Cert c;
  EXPECT_EQ(c.fetchPassphrase().error().msg.rfind("verify the encrypted secret in the client_secret file located in "
                                                  "the folder (" +
                                                      home_.path() + "/.bn). remove special characters",
                                                  0),
            0u);

  struct Case {
    std::string pass;
    size_t storedHex;
  };
  const Case cases[] = {{"short", 128}, {std::string(36, 'p'), 128}, {std::string(50, 'q'), 160}, {"a b", 128}};
  for (const Case& k : cases) {
    auto stored = Cert::setClientSecretInRootFolder(k.pass);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), k.storedHex) << k.pass;
    EXPECT_EQ(readFile(file), *stored);
    EXPECT_EQ(c.fetchPassphrase().value(), k.pass);
  }
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A full stop would make the stored value unreadable: refused, and the file keeps its content.
  std::string before = readFile(file);
  EXPECT_FALSE(Cert::setClientSecretInRootFolder("with.stop"));
  EXPECT_EQ(readFile(file), before);

  // Registering re-stamps the value; without it the value expires after 20 minutes.
  SetClock([&] { return SysTime(std::chrono::seconds(t0 + 15 * 60)); });
  EXPECT_EQ(c.RegisterPassphrase().value(), "a b");
  SetClock([&] { return SysTime(std::chrono::seconds(t0 + 30 * 60)); });
  EXPECT_EQ(c.fetchPassphrase().value(), "a b");
  SetClock([&] { return SysTime(std::chrono::seconds(t0 + 60 * 60)); });
  EXPECT_EQ(c.getClientSecretInRootFolder().error().msg.rfind("token valid up to ", 0), 0u);
  EXPECT_FALSE(c.RegisterPassphrase());

  // BN_CSC wins over the file for reads; writes still go to the file.
  SetClock([&] { return SysTime(std::chrono::seconds(t0)); });
  ::setenv("BN_CSC", ("  " + Cert::setClientSecretInRootFolder("from env").value() + " ").c_str(), 1);
  ASSERT_TRUE(Cert::setClientSecretInRootFolder("from file"));
  EXPECT_EQ(c.fetchPassphrase().value(), "from env");
  ::unsetenv("BN_CSC");
  EXPECT_EQ(c.fetchPassphrase().value(), "from file");

  // A watcher refresh: only a payload of this device rewrites the file.
  const std::string devId = "0b6e8e38-4bb4-4d8a-9a4e-3f0a0ee0a2a1";
  const std::string otherId = "9c1d2e3f-4bb4-4d8a-9a4e-3f0a0ee0a2a1";
  before = readFile(file);
  EXPECT_TRUE(Cert::RefreshRootSecretByToken(Base64Encode(cellToken(otherId).value()), devId, "new secret"));
  EXPECT_EQ(readFile(file), before);
  EXPECT_TRUE(Cert::RefreshRootSecretByToken(Base64Encode(cellToken(devId).value()), devId, "new secret"));
  EXPECT_EQ(c.fetchPassphrase().value(), "new secret");
  EXPECT_EQ(Cert::RefreshRootSecretByToken(Base64Encode("nodot"), devId, "x").error().msg, "invalid token format.");
}

TEST_F(CertTest, LoadPrivateKeyTriesTheStoreThreeTimes) {
  Issued inter = request("right pass");
  storePassphrase("wrong pass");
  std::vector<std::string> lines;
  SetConsoleSink([&](std::string_view l) { lines.emplace_back(l); });
  Cert c;
  auto r = c.LoadPrivateKey(b64File(inter.keyFile()));
  SetConsoleSink(nullptr);
  EXPECT_EQ(r.error().msg, "faild in passphrase decryption.");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("[passphrase invalid. ") != std::string::npos; }),
            3);
  storePassphrase("right pass");
  ASSERT_TRUE(c.LoadPrivateKey(b64File(inter.keyFile())));
  EXPECT_EQ(c.rawPrivateKey(), b64File(inter.keyFile()));
}

TEST_F(CertTest, TlsContextServesTheChainToAVerifyingClient) {
  namespace asio = boost::asio;
  namespace ssl = asio::ssl;
  using asio::ip::tcp;
  Issued leaf = sign(request("leaf pass"), nullptr);
  storePassphrase(leaf.pass);
  Cert c;
  ASSERT_TRUE(c.LoadKeypair(b64File(leaf.chainFile()), b64File(leaf.keyFile())));
  auto server = c.GetTLSConfigFromBase64Keys();
  ASSERT_TRUE(server) << server.error().msg;

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  boost::system::error_code serverEc;
  std::thread serverThread([&] {
    tcp::socket s = acceptor.accept();
    ssl::stream<tcp::socket&> tls(s, **server);
    tls.handshake(ssl::stream_base::server, serverEc);
  });
  ssl::context client(ssl::context::tls_client);
  client.load_verify_file(work_.file("root.pem"));
  client.set_verify_mode(ssl::verify_peer);
  tcp::socket cs(io);
  cs.connect(acceptor.local_endpoint());
  ssl::stream<tcp::socket&> tls(cs, client);
  tls.set_verify_callback(ssl::host_name_verification("agent.test"));
  boost::system::error_code ec;
  tls.handshake(ssl::stream_base::client, ec);
  serverThread.join();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(serverEc) << serverEc.message();
}

}  // namespace
