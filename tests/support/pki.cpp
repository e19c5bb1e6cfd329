#include "support/pki.hpp"

#include <cstdlib>
#include <random>
#include <stdexcept>

namespace bn::test {

RunResult openssl(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcOptions o;
  o.cwd = cwd;
  return run(argv, o);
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
  if (key.status != 0 || crt.status != 0) {
    throw std::runtime_error("openssl could not make the test root: " + key.err + crt.err);
  }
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
