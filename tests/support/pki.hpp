#pragma once
// A throwaway deployment for tests: a random cell key and a root certificate authority made with
// the openssl command line.
#include <map>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace bn::test {

// Runs the openssl command line; the result carries its exit status and output.
RunResult openssl(const std::vector<std::string>& args, const std::string& cwd = "");

// How many certificates a PEM text holds.
size_t countCertBlocks(const std::string& pem);

// An agent identity made entirely with the openssl command line.
struct OpensslAgent {
  std::string uid;       // subject serialNumber, a UUID
  std::string chainPem;  // the agent certificate, then the root
  std::string keyPem;    // PKCS#1, legacy AES-256 encryption under pass
  std::string pass;
};

class TestDeployment {
 public:
  TestDeployment();

  std::string cellKeyHex;                     // 32 hexadecimal digits
  std::string rootPass = "root pass phrase";  // of rootKeyFile
  std::string rootCertFile() const { return dir_.file("root.pem"); }
  std::string rootKeyFile() const { return dir_.file("root.key"); }  // PKCS#1, legacy AES-256 encryption
  const TempDir& dir() const { return dir_; }

  // A key pair and a certificate for server and client authentication, signed by the root, for the
  // host agent.test and the hosts of moreDns.
  OpensslAgent opensslAgent(const std::string& pass, const std::vector<std::string>& moreDns = {}) const;

  // BN_ROOT_CA_FILE and BN_CELL_KEY for a child process.
  std::map<std::string, std::string> env() const;
  // Sets both in this process.
  void exportEnv() const;

 private:
  TempDir dir_;
};

}  // namespace bn::test
