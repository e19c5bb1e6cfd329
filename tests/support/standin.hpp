#pragma once
// Test helpers around the stand-in connectivity service, a test TLS root made with the openssl
// command, and a real HTTP proxy (tinyproxy) on loopback.
#include <map>
#include <memory>
#include <string>

#include "support/pki.hpp"
#include "support/process.hpp"

namespace bn::test {

// A root certificate and a server certificate for 127.0.0.1 and localhost signed by it, made with the
// openssl command once per test program.
struct TlsFiles {
  std::string root, cert, key;
};
const TlsFiles& testTlsFiles();

// A service identity under the deployment's root, as files for the stand-in: "service.pem" (the
// chain) and "service.key" (the key, unencrypted PKCS#1). Made once per deployment.
const std::map<std::string, std::string>& serviceIdentity(const TestDeployment& deployment);

// The environment of an agent role started by a test: a fresh home as working directory and home,
// the deployment's key material, the minutes-long periods shortened, no platform identity and no
// proxy.
ProcOptions agentEnv(const TempDir& home, const TestDeployment& deployment);

// One HTTP answer; status 0 when no answer came (the body then holds the transport error).
struct HttpAnswer {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};
// A GET on loopback with the given request headers, trusting caFile (if any) for https.
HttpAnswer httpGet(const std::string& url, const std::map<std::string, std::string>& headers = {},
                   const std::string& caFile = "");
// A POST of a URL-encoded form body, otherwise like httpGet; redirects are never followed.
HttpAnswer httpPost(const std::string& url, const std::string& form,
                    const std::map<std::string, std::string>& headers = {}, const std::string& caFile = "");

// The stand-in service as a child process, listening on a free loopback port.
class StandIn {
 public:
  // config: the YAML of the service without "listen" and "tls" (added here); files: name -> content,
  // written beside it first (file names in the YAML are relative to dir()). With tls, the service
  // answers HTTPS with a certificate of the test root. env: set for the service process.
  explicit StandIn(const std::string& config, bool tls = false, const std::map<std::string, std::string>& files = {},
                   const std::map<std::string, std::string>& env = {});
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // The base URL, e.g. "http://127.0.0.1:41234".
  const std::string& url() const { return url_; }
  // The file of the test root (with tls); "" otherwise.
  const std::string& rootFile() const { return tls_.root; }
  const TempDir& dir() const { return dir_; }
  // GET of a path of the service (its test endpoints), trusting the test root; the body.
  std::string get(const std::string& path) const;
  std::string out() const { return child_->out(); }
  void stop();
  // Starts a stopped service again on the same port, with the same configuration and empty records.
  void start();

 private:
  void launch(const std::string& listen);

  TempDir dir_;
  TlsFiles tls_;
  std::string config_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Child> child_;
  std::string url_;
};

// tinyproxy on a free loopback port; log() is its log.
class Tinyproxy {
 public:
  Tinyproxy();
  ~Tinyproxy();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const;

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Child> child_;
};

}  // namespace bn::test
