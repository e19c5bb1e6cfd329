#pragma once
// The OAuth2 provider mode: a small authorization server for the agents and the API mode's web
// front end. Subscriptions sign in with their key pair ("oaep", on the login page or with the
// client-credentials grant) or through an outside OpenID Connect provider ("oidc"); tokens are the
// subscriptions' bearer tokens, checked by introspection.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/lockers.hpp"
#include "util/mode.hpp"
#include "net/http_server.hpp"
#include "oauth2/codes.hpp"
#include "oauth2/subscription.hpp"
#include "schema/service.hpp"
#include "schema/user.hpp"
#include "util/error.hpp"
#include "util/task_group.hpp"

namespace bn::settings {
class ConfigSet;
}
namespace bn::util {
class Runtime;
}

namespace bn::oauth2 {

// The answers of the provider.
struct OAuth2 {
  static void GetUser(net::Response& res, const schema::UserDetail& user);
  static void CheckToken(net::Response& res, const schema::TokenStatus& status);
  static void CreateToken(net::Response& res, const schema::Token& token);
  // 302 to the callback with auth_code added to its query.
  static void CreateAuthCode(net::Response& res, const std::string& code, const std::string& callbackURL);
  // 302 to the callback unchanged.
  static void Authorization(net::Response& res, const std::string& clientId, const std::string& userId,
                            const std::string& callbackURL, const std::vector<std::string>& scopes);
};

using OAuthCertLocker = util::Locker<std::shared_ptr<const OAuthSubscription>>;

class OAuth2Mode : public util::Mode, public std::enable_shared_from_this<OAuth2Mode> {
 public:
  // authGroup: the section's entries, nullptr when the configuration has none. The listener will
  // take port (all interfaces), with the owner's key pair when tls is set.
  static Result<std::shared_ptr<OAuth2Mode>> NewOAuth2Mode(const std::vector<YAML::Node>* authGroup,
                                                          const std::string& version, util::Runtime& rt,
                                                          std::string port = "", bool tls = false);

  // Registers the routes and starts the listener as a task of the mode; a key pair that does not
  // load or a port that cannot be bound is the result.
  boost::asio::awaitable<Result<>> Start() override;
  // Closes the listener; requests being answered finish on their own.
  void Stop() override { tasks_->stop(); }
  boost::asio::awaitable<bool> Drain(std::chrono::milliseconds limit) override { return tasks_->drained(limit); }
  // The port bound, once started (tests ask for port 0).
  int port() const { return bound_; }

  Result<std::shared_ptr<const OAuthSubscription>> GetSubscriptionById(const std::string& id) const;
  // The details of the subscription whose valid token this is.
  Result<schema::UserDetail> EvalToken(std::string_view token) const;

  std::shared_ptr<crypto::Cert> Cert;  // the owner's certificate, for TLS

  explicit OAuth2Mode(util::Runtime& rt) : rt_(rt) {}

 private:
  boost::asio::awaitable<void> introspect(net::HttpExchange& ex);
  boost::asio::awaitable<void> users(net::HttpExchange& ex);
  boost::asio::awaitable<void> token(net::HttpExchange& ex);
  boost::asio::awaitable<void> authorize(net::HttpExchange& ex);
  boost::asio::awaitable<void> oidcReturn(net::HttpExchange& ex);
  boost::asio::awaitable<void> assets(net::HttpExchange& ex);
  // The caller's bearer token from the Authorization header.
  Result<schema::UserDetail> callerOf(const net::Request& req) const;

  util::Runtime& rt_;
  std::string port_;
  bool tls_ = false;
  int bound_ = 0;
  util::TaskGroupPtr tasks_ = util::TaskGroup::Create();
  OAuthCertLocker _authCertGroup;
  OAuthCodeLocker _authCodeGroup;
  net::Router router_;
};

// The oauth2 mode of the configuration set (port _ap, TLS _tl), ready to start.
Result<std::shared_ptr<OAuth2Mode>> InitOAuth2(const settings::ConfigSet& cs, util::Runtime& rt);

}  // namespace bn::oauth2
