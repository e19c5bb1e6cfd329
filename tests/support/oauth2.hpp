#pragma once
// The real agent in the oauth2 mode, started on a free port with a YAML configuration built from
// subscriptions, with a clock that tests can move forward.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/pki.hpp"
#include "support/process.hpp"
#include "support/standin.hpp"

namespace bn::test {

// One authGroup entry.
struct SubscriptionEntry {
  OpensslAgent id;  // certificate chain and encrypted key
  std::vector<std::string> scope{"app.auth"};
  std::string validate = "oaep";
  bool isOwner = false;
  std::vector<std::string> redirectUris;
  std::string oidc;  // for "oidc": the YAML flow mapping of its settings
  std::string yaml() const;
};

class OAuth2Provider {
 public:
  // extraYaml: further authGroup entries as YAML list items (for broken entries).
  // env: set for the agent on top of the deployment's settings.
  OAuth2Provider(const TestDeployment& deployment, const std::vector<SubscriptionEntry>& subs, bool tls = false,
                 const std::map<std::string, std::string>& env = {}, const std::string& extraYaml = "");
  ~OAuth2Provider();

  // "http://127.0.0.1:<port>", or "https://agent.test:<port>" with tls.
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  std::string out() const { return child_->out(); }
  // Sends the signal and waits for the provider's end; its exit status.
  int stop(int sig) { return child_->stop(sig); }
  // Starts the provider again after it ended, on the same port.
  void restart();
  const TempDir& home() const { return home_; }
  // Moves the provider's clock this many minutes past the real one.
  void setClockOffsetMinutes(int minutes) const;

 private:
  void launch();

  TempDir home_;
  ProcOptions options_;
  bool tls_;
  std::unique_ptr<Child> child_;
  std::string url_;
  int port_ = 0;
};

// The value of a query parameter of a URL; "" when absent.
std::string queryParam(const std::string& url, const std::string& key);
// The form text of key=value pairs, each escaped.
std::string formOf(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace bn::test
