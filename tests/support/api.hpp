#pragma once
// The real agent in the api mode beside an oauth2 provider: the provider's owner subscription is
// the mode's own identity (its client id and passphrase), a second subscription is the person who
// signs in. Requests are made the way curl makes them, any method, any repeated header field.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/oauth2.hpp"
#include "support/pki.hpp"
#include "support/process.hpp"

namespace bn::test {

struct ApiAnswer {
  long status = 0;  // 0: no answer (the body then holds the transport error)
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// One exchange on loopback; redirects are never followed. caFile (if any) is trusted for https,
// resolve maps a name to 127.0.0.1 ("host:port:127.0.0.1").
ApiAnswer apiRequest(const std::string& method, const std::string& url, const std::string& body = "",
                     const HeaderList& headers = {}, const std::string& caFile = "", const std::string& resolve = "");

class ApiModeRig {
 public:
  // tls: the api listener serves https with the owner's key pair, as "agent.test".
  ApiModeRig(const TestDeployment& deployment, bool tls = false, const std::map<std::string, std::string>& env = {});
  ~ApiModeRig();

  // "http://127.0.0.1:<port>" or "https://agent.test:<port>".
  const std::string& url() const { return url_; }
  // The console's address: url() + "/v1.1beta/webui".
  std::string console() const { return url_ + "/v1.1beta/webui"; }
  Child& proc() { return *child_; }
  OAuth2Provider& provider() { return *provider_; }
  const OpensslAgent& user() const { return user_; }
  const OpensslAgent& owner() const { return owner_; }

  // An exchange with the api mode (trusting the deployment's root and resolving agent.test).
  ApiAnswer call(const std::string& method, const std::string& pathAndQuery, const std::string& body = "",
                 const HeaderList& headers = {}) const;
  // Signs the user in through the provider's login form as a browser would; the session cookie
  // ("bn-config=<token>"), "" when the sign-in failed.
  std::string signIn();

 private:
  OpensslAgent owner_, user_;
  std::unique_ptr<OAuth2Provider> provider_;
  TempDir home_;
  std::unique_ptr<Child> child_;
  std::string url_, resolve_, caFile_;
};

}  // namespace bn::test
