// The certificate commands of the real executable, with the openssl command line on the other side.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>

#include "support/agent.hpp"
#include "support/pki.hpp"
#include "util/base64.hpp"
#include "crypto/cipher.hpp"

namespace fs = std::filesystem;
using bn::test::Agent;
using bn::test::kExceptionBanner;
using bn::test::openssl;
using bn::test::readFile;
using bn::util::Base64Encode;

namespace {

std::string lines(const std::vector<std::string>& answers) {
  std::string s;
  for (const std::string& a : answers) {
    s += a + "\n";
  }
  return s;
}

class CertCli : public testing::Test {
 protected:
  static void SetUpTestSuite() { deployment_ = new bn::test::TestDeployment; }
  static void TearDownTestSuite() { delete deployment_; }
  void SetUp() override {
    deployment_->exportEnv();  // this process stamps texts with the same cell key
    fs::copy_file(deployment_->rootKeyFile(), agent_.work.file("root.key"));
    fs::copy_file(deployment_->rootCertFile(), agent_.work.file("root.pem"));
  }
  std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) {
    auto e = deployment_->env();
    e.insert(more.begin(), more.end());
    return e;
  }
  // The passphrase as the store holds it, fresh.
  static std::string stamped(const std::string& pass) {
    return bn::crypto::timeStampEnc(pass + std::string(pass.size() < 36 ? 36 - pass.size() : 0, ' ')).value();
  }
  // Runs the request dialogue; returns the serial of the files it wrote.
  std::string gen(const std::string& pass) {
    std::set<std::string> before;
    for (auto& e : fs::directory_iterator(agent_.work.path())) {
      before.insert(e.path().filename().string());
    }
    auto r =
        agent_.withInput({"-gen"},
                         lines({"Agent " + pass, "US", "Florida", "Orlando", "32819", "6000 Universal Blvd", "BN Test",
                                "Digital Div.", "agent.test", "agent@bn.test", "SHA256WithRSA", "2048", pass}),
                         env());
    EXPECT_EQ(r.status, 0) << r.out;
    for (auto& e : fs::directory_iterator(agent_.work.path())) {
      std::string name = e.path().filename().string();
      if (e.path().extension() == ".csr" && !before.count(name)) {
        return e.path().stem().string();
      }
    }
    ADD_FAILURE() << "no request written\n" << r.out;
    return {};
  }
  // Runs the openssl command line in the agent's working directory.
  int run(const std::vector<std::string>& args) { return openssl(args, agent_.work.path()).status; }

  static inline bn::test::TestDeployment* deployment_ = nullptr;
  Agent agent_;
};

TEST_F(CertCli, RequestDialogueRetriesAndWritesFilesOpensslOpens) {
  auto r = agent_.withInput(
      {"-gen"},
      lines({"Dialog Agent", "US", "Florida", "Orlando", "32819", "6000 Universal Blvd", "BN Test", "Digital Div.",
             "agent.test", "agent@bn.test", "sha256withrsa", "SHA256WithRSA", "1024", "3072", "", "dialog pass"}),
      env());
  ASSERT_EQ(r.status, 0) << r.out;
  for (
      const char* prompt :
      {R"([ - Describe the Common Name of the certificate request. E.g. "A Test Digital Certificate"])",
       R"([ - Specify the DNS name of the cert. E.g. "yourdomain.<org,edu,com>". Attention: Any TLS usage will conform to/validate this name.])",
       R"([ - Specify the encryption of the request. Available algorithms- "SHA256WithRSA", "SHA384WithRSA", "SHA512WithRSA"])",
       R"([ - Specify the size of the key. Available algorithms- "2048", "3072"])"}) {
    EXPECT_NE(r.out.find(prompt), std::string::npos) << prompt << "\n" << r.out;
  }
  size_t retries = 0;
  for (size_t at = r.out.find("[Unavailable option. Please try it again.]"); at != std::string::npos;
       at = r.out.find("[Unavailable option. Please try it again.]", at + 1)) {
    ++retries;
  }
  EXPECT_EQ(retries, 2u);
  EXPECT_EQ(r.out.find("dialog pass"), std::string::npos) << "the passphrase is never echoed";

  std::string serial;
  for (auto& e : fs::directory_iterator(agent_.work.path())) {
    if (e.path().extension() == ".csr") {
      serial = e.path().stem().string();
    }
  }
  ASSERT_EQ(serial.size(), 36u);
  EXPECT_NE(r.out.find("[CSR file \"" + serial + ".csr\" generated.]"), std::string::npos);
  EXPECT_NE(r.out.find("[Private Key file \"" + serial + ".key\" generated.]"), std::string::npos);
  EXPECT_EQ(run({"req", "-verify", "-noout", "-in", serial + ".csr"}), 0);
  auto text = openssl({"req", "-noout", "-text", "-in", serial + ".csr"}, agent_.work.path());
  EXPECT_NE(text.out.find("serialNumber = " + serial), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("DNS:agent.test, email:agent@bn.test"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("(3072 bit)"), std::string::npos);
  EXPECT_EQ(run({"rsa", "-noout", "-check", "-in", serial + ".key", "-passin", "pass:dialog pass"}), 0);

  // Answers that end too early end the dialogue as a failure.
  Agent other;
  auto cut = other.withInput({"-gen"}, lines({"Dialog Agent", "US"}), env());
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.out.find("failed to read the answer from the console."), std::string::npos) << cut.out;
}

TEST_F(CertCli, SignAndRenewDialoguesIssueChainsOpensslVerifies) {
  // An intermediate under the root.
  std::string inter = gen("inter pass");
  auto s = agent_.withInput(
      {"-sgn"}, lines({"root.key", deployment_->rootPass, "root.pem", inter + ".csr", "30", "", "ADMIN", "ZN_AWS"}),
      env());
  ASSERT_EQ(s.status, 0) << s.out;
  EXPECT_NE(s.out.find("[The signing process is now completed.]"), std::string::npos);
  EXPECT_EQ(bn::test::countCertBlocks(agent_.work.read(inter + ".cer")), 2u);
  EXPECT_EQ(run({"verify", "-CAfile", "root.pem", inter + ".cer"}), 0);

  // A leaf under the intermediate, with a user id of its own.
  std::string leaf = gen("leaf pass");
  const std::string uid = "5d8f0b0e-1a2b-4c3d-8e9f-001122334455";
  auto l = agent_.withInput({"-sgn"},
                            lines({inter + ".key", "inter pass", inter + ".cer", leaf + ".csr", "10", uid, "user",
                                   "USER", "ZN_MARS", "KOVA"}),
                            env());
  ASSERT_EQ(l.status, 0) << l.out;
  EXPECT_NE(l.out.find("[Unavailable option. Please try it again.]"), std::string::npos);
  EXPECT_EQ(bn::test::countCertBlocks(agent_.work.read(uid + ".cer")), 3u);
  EXPECT_EQ(run({"verify", "-CAfile", "root.pem", "-untrusted", inter + ".cer", uid + ".cer"}), 0);
  auto text = openssl({"x509", "-noout", "-text", "-in", uid + ".cer"}, agent_.work.path()).out;
  for (const char* want : {"serialNumber = 5d8f0b0e-1a2b-4c3d-8e9f-001122334455", "1.10.10.1: \n                USER",
                           "1.20.10.1: \n                KOVA", "1.20.20.1: \n                app.auth",
                           "1.20.30.1: \n                gateway,server", "CA:FALSE"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }

  // Self-signing: no signer chain.
  auto self = agent_.withInput({"-sgn"}, lines({leaf + ".key", "leaf pass", "", leaf + ".csr", "1"}), env());
  ASSERT_EQ(self.status, 0) << self.out;
  EXPECT_EQ(run({"verify", "-CAfile", leaf + ".cer", leaf + ".cer"}), 0);

  // Renewal: the signer's passphrase comes from the store.
  const auto renewAnswers = lines({inter + ".key", inter + ".cer", "60", "GUEST", "ZN_ORACLE", uid + ".cer"});
  auto noStore = agent_.withInput({"-rnw"}, renewAnswers, env());
  EXPECT_EQ(noStore.status, 1);
  EXPECT_NE(noStore.out.find("verify the encrypted secret in the client_secret file"), std::string::npos);
  auto rn = agent_.withInput({"-rnw"}, renewAnswers, env({{"BN_CSC", stamped("inter pass")}}));
  ASSERT_EQ(rn.status, 0) << rn.out;
  EXPECT_NE(rn.out.find("[The renewal process is now completed.]"), std::string::npos);
  EXPECT_EQ(run({"verify", "-CAfile", "root.pem", "-untrusted", inter + ".cer", "re_" + uid + ".cer"}), 0);
  EXPECT_NE(openssl({"x509", "-noout", "-text", "-in", "re_" + uid + ".cer"}, agent_.work.path()).out.find("ZN_ORACLE"),
            std::string::npos);

  // A day count that is not a number ends the dialogue as a failure.
  auto bad = agent_.withInput({"-rnw"}, lines({inter + ".key", inter + ".cer", "ten"}),
                              env({{"BN_CSC", stamped("inter pass")}}));
  EXPECT_EQ(bad.status, 1);
}

TEST_F(CertCli, VerifyAcceptsCertificatesMadeByOpenssl) {
  bn::test::OpensslAgent a = deployment_->opensslAgent("agent pass");
  const std::string pbk = Base64Encode(a.chainPem);
  auto plain = agent_({"-vfy", "-pbk", pbk, "-smp"}, env());
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out,
            R"({"commonName":"OpenSSL Agent","country":"","dnsName":"agent.test","emailAddress":"","locality":"",)"
            R"("organization":"BN Test","organizationalUnit":"","postalCode":"","province":"","streetAddress":"",)"
            R"("serialNumber":")" +
                a.uid + R"(","exts":{"role":"","env":"","scope":""}})");
  auto logged = agent_({"-vfy", "-pbk", pbk}, env());
  EXPECT_EQ(logged.status, 0);
  EXPECT_NE(logged.out.find("[ the certificate is valid and issued by BN Test Root]"), std::string::npos) << logged.out;

  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string failure;  // prefix
  };
  const Case cases[] = {
      {{"-vfy"}, env(), "The certificate is missing."},
      {{"-vfy", "-pbk", Base64Encode(a.chainPem + "\n")}, env(), "failed to parse PEM block containing the cert der."},
      {{"-vfy", "-pbk", Base64Encode(a.chainPem + "trailing text")},
       env(),
       "failed to parse PEM block containing the cert der."},
      {{"-vfy", "-pbk", pbk}, {{"BN_ROOT_CA_FILE", ""}}, "BN_ROOT_CA_FILE is not set"},
  };
  for (const Case& c : cases) {
    Agent fresh;
    auto r = fresh(c.args, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(std::string(kExceptionBanner) + c.failure), std::string::npos) << r.out;
  }
}

TEST_F(CertCli, SignaturesAndThePrivateKey) {
  bn::test::OpensslAgent a = deployment_->opensslAgent("agent pass");
  const std::string pbk = Base64Encode(a.chainPem);
  const std::string pvk = Base64Encode(a.keyPem);
  const auto store = env({{"BN_CSC", stamped("agent pass")}});
  const std::string payload = Base64Encode(a.uid + "." + bn::crypto::timeStampEnc(a.uid).value());

  auto sig = agent_({"-gsg", "-pbk", pbk, "-pvk", pvk, "-dat", payload, "-smp"}, store);
  ASSERT_EQ(sig.status, 0) << sig.out;
  ASSERT_FALSE(sig.out.empty());
  auto ok = agent_({"-vsg", "-pbk", pbk, "-osg", payload, "-dat", sig.out, "-smp"}, env());
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(ok.out, a.uid);
  auto logged = agent_({"-vsg", "-pbk", pbk, "-osg", payload, "-dat", sig.out, "-exp", "1"}, env());
  EXPECT_NE(logged.out.find("[The signature is valid and signed by the owner of the certificate.]"), std::string::npos);

  const std::string changed = Base64Encode(a.uid + "." + bn::crypto::timeStampEnc(a.uid).value());
  auto bad = agent_({"-vsg", "-pbk", pbk, "-osg", changed, "-dat", sig.out, "-smp"}, env());
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("[signature failed the verification.]"), std::string::npos) << bad.out;
  EXPECT_EQ(bad.out.find(kExceptionBanner), std::string::npos);

  // -gsg comes before -vsg.
  auto both = agent_({"-vsg", "-gsg", "-pbk", pbk, "-pvk", pvk, "-osg", payload, "-dat", payload, "-smp"}, store);
  EXPECT_EQ(both.status, 0);
  EXPECT_NE(both.out, a.uid);
  EXPECT_EQ(bn::util::Base64Decode(both.out).value().size(), 256u);  // an RSA-2048 signature

  // The decrypted key, plain for scripts; on the console only, never in the debug log file.
  auto pvd = agent_({"-pvd", "-pvk", pvk, "-smp"}, store);
  ASSERT_EQ(pvd.status, 0) << pvd.out;
  EXPECT_EQ(pvd.out.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  agent_.work.write("clear.key", pvd.out);
  EXPECT_EQ(run({"rsa", "-noout", "-check", "-in", "clear.key"}), 0);
  auto dbg = agent_({"-pvd", "-pvk", pvk, "-dbg"}, store);
  EXPECT_EQ(dbg.status, 0);
  EXPECT_NE(dbg.out.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  for (const fs::path& f : agent_.logFiles()) {
    EXPECT_EQ(readFile(f.string()).find("PRIVATE KEY"), std::string::npos) << f;
  }
  // A wrong stored passphrase: three attempts, then the failure.
  auto wrong = agent_({"-pvd", "-pvk", pvk}, env({{"BN_CSC", stamped("not it")}}));
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.out.find(std::string(kExceptionBanner) + "faild in passphrase decryption."), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    std::string failure;
  };
  const Case cases[] = {
      {{"-pvd"}, "private key (pks) is missing."},
      {{"-gsg", "-pbk", pbk}, "private key (pks) is missing."},
      {{"-gsg", "-pvk", pvk}, "missing publickey/cert."},
      {{"-vsg", "-osg", payload, "-dat", sig.out}, "missing cert."},
      {{"-vsg", "-pbk", pbk, "-dat", sig.out}, "missing the signed message."},
      {{"-vsg", "-pbk", pbk, "-osg", payload}, "missing the signature."},
  };
  for (const Case& c : cases) {
    auto r = agent_(c.args, store);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with(std::string(kExceptionBanner) + c.failure + "\n")) << r.out;
  }
}

TEST_F(CertCli, TokenSecuredRolesNeedTheStoredPassphrase) {
  auto none = agent_({"-mod", "x:client"}, env());
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(bn::test::FailureText(none.out),
            "verify the encrypted secret in the client_secret file located in the folder (" + agent_.home.path() +
                "/.bn). remove special characters such as line breaks or tabs/spaces, etc if any. "
                "-enc|-dec encryption flags are not supported in Windows (non-VT100 terminals) due to security.")
      << none.out;
  auto stored = agent_({"-mod", "x:client"}, env({{"BN_CSC", stamped("role pass")}}));
  EXPECT_EQ(bn::test::FailureText(stored.out), "group id is required in client mode.") << stored.out;
  // Only the start re-stamps the passphrase into the file of the per-user directory; settings that
  // fail leave it as it was.
  const std::string file = agent_.home.file(".bn/client_secret");
  EXPECT_FALSE(fs::exists(file));
  fs::create_directories(agent_.home.file(".bn"));
  agent_.home.write(".bn/client_secret", stamped("role pass"));
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  auto fromFile = agent_({"-mod", "x:server"}, env());
  EXPECT_EQ(bn::test::FailureText(fromFile.out), "Gateway info is required.") << fromFile.out;
}

}  // namespace
