/*
 * Makes throwaway key material for tests by running the openssl command line in child processes.
 * Constructing a TestDeployment writes a root key and a self-signed root certificate into its
 * temporary directory, and opensslAgent() signs each new identity with them. The files of an
 * identity land in the same directory under a fresh uid, while callers get the PEM texts in the
 * returned struct. A failing openssl step ends in a std::runtime_error that carries its error
 * output.
 */
#include "support/pki.hpp"

#include <cstdlib>
#include <random>
#include <stdexcept>

#include "crypto/cert.hpp"
#include "util/hex.hpp"

namespace bn::test {

RunResult openssl(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcOptions o;
  o.cwd = cwd;
  return run(argv, o);
}

// Counts begin markers only, so a block counts even when its body is not a valid certificate; text
// without a marker gives 0.
size_t countCertBlocks(const std::string& pem) {
  size_t n = 0;
  for (size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++n;
  }
  return n;
}

TestDeployment::TestDeployment() {
  std::random_device rd;
  const char* digits = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    cellKeyHex.push_back(digits[rd() % 16]);
  }
  auto key =
      openssl({"genrsa", "-traditional", "-aes256", "-passout", "pass:" + rootPass, "-out", rootKeyFile(), "2048"});
  auto crt = openssl({"req", "-x509", "-new", "-key", rootKeyFile(), "-passin", "pass:" + rootPass, "-sha256", "-days",
                      "3650", "-subj", "/CN=BN Test Root/O=BN Test", "-out", rootCertFile()});
  // The second command reads the key file of the first, so a failed key makes both fail and the
  // message carries both error texts.
  if (key.status != 0 || crt.status != 0) {
    throw std::runtime_error("openssl could not make the test root: " + key.err + crt.err);
  }
}

OpensslAgent TestDeployment::opensslAgent(const std::string& pass, const std::vector<std::string>& moreDns) const {
  std::string names = "DNS:agent.test";
  for (const std::string& d : moreDns) {
    names += ",DNS:" + d;
  }
  OpensslAgent a;
  a.uid = crypto::NewUUID();
  a.pass = pass;
  const std::string key = dir_.file(a.uid + ".key");
  const std::string csr = dir_.file(a.uid + ".csr");
  const std::string crt = dir_.file(a.uid + ".crt");
  const std::string ext = dir_.file(a.uid + ".ext");
  dir_.write(a.uid + ".ext",
             "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
             "extendedKeyUsage=serverAuth,clientAuth\nsubjectAltName=" + names + "\n");
  // The 0x prefix makes openssl read the serial as hexadecimal. Taking it from a fresh UUID keeps
  // certificates of the same root apart.
  std::string serial = "0x" + util::HexEncode(crypto::NewUUID().substr(0, 8));
  std::vector<RunResult> steps;
  steps.push_back(openssl({"genrsa", "-traditional", "-aes256", "-passout", "pass:" + pass, "-out", key, "2048"}));
  steps.push_back(openssl({"req", "-new", "-key", key, "-passin", "pass:" + pass, "-subj",
                           "/CN=OpenSSL Agent/O=BN Test/serialNumber=" + a.uid, "-out", csr}));
  steps.push_back(
      openssl({"x509", "-req", "-in", csr, "-CA", rootCertFile(), "-CAkey", rootKeyFile(), "-passin",
               "pass:" + rootPass, "-set_serial", serial, "-days", "30", "-sha256", "-extfile", ext, "-out", crt}));
  // The three commands build on each other, so the first failure in order is the one worth
  // reporting.
  for (const RunResult& r : steps) {
    if (r.status != 0) {
      throw std::runtime_error("openssl could not make an agent identity: " + r.err);
    }
  }
  a.chainPem = readFile(crt) + readFile(rootCertFile());
  a.keyPem = readFile(key);
  return a;
}

std::map<std::string, std::string> TestDeployment::env() const {
  return {{"BN_ROOT_CA_FILE", rootCertFile()}, {"BN_CELL_KEY", cellKeyHex}};
}

void TestDeployment::exportEnv() const {
  for (const auto& [k, v] : env()) {
    ::setenv(k.c_str(), v.c_str(), 1);
  }
}

}  // namespace bn::test
