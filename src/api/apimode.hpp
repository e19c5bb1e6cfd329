#pragma once
// The API mode: a REST API and a web console through which a user signed in at an OAuth2 provider
// builds tunnel roles (operations) from a JSON configuration, hires and fires them, and reads their
// settings. Every request carries the user's token (the session cookie, a code of the sign-in
// flow, or an Authorization field), checked by the provider's introspection.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "crypto/cert.hpp"
#include "net/http_server.hpp"
#include "schema/service.hpp"
#include "schema/url.hpp"
#include "schema/user.hpp"
#include "settings/confset.hpp"
#include "tunnel/bearer.hpp"
#include "util/error.hpp"
#include "util/lockers.hpp"
#include "util/mode.hpp"
#include "util/task_group.hpp"

namespace bn::tunnel {
class AgentOps;
}
namespace bn::util {
class Runtime;
}

namespace bn::api {

class APIMode;

// One operation. Without a configuration it is only registered (initops). A role's task group
// stays stopped once stopped, so a role that ran (or failed to start) is built anew from config.
struct OpsEntry {
  enum class State { Registered, Ready, Starting, Running, Stopped };
  State state = State::Registered;
  std::string config;                     // the JSON configuration it was built from
  std::shared_ptr<tunnel::AgentOps> ops;  // null while only registered
  bool used = false;                      // ops was started once: build anew before the next start
  std::uint64_t generation = 0;           // bumped by every change, so a finished start sees it is stale
};
const char* StateName(OpsEntry::State s);

// The operation handlers; each answers for the operation id.
class AgentAPI {
 public:
  AgentAPI(settings::ConfMap tmpl, util::Runtime& rt);

  void InitOps(net::Response& res, const std::string& prefix, const std::string& id);
  boost::asio::awaitable<void> POSTConfig(net::Response& res, const net::Request& req, const std::string& id);
  void GETConfig(net::Response& res, const std::string& id);
  boost::asio::awaitable<void> PUTConfig(net::Response& res, const net::Request& req, const std::string& id);
  boost::asio::awaitable<void> Hire(net::Response& res, const std::string& id);
  boost::asio::awaitable<void> Resume(net::Response& res, const std::string& id);
  boost::asio::awaitable<void> Suspend(net::Response& res, const std::string& id);
  void Status(net::Response& res, const std::string& id);
  void Fire(net::Response& res, const std::string& id);
  void List(net::Response& res);

  // Stops every operation (the mode ends); Drain awaits them.
  void StopAll();
  boost::asio::awaitable<bool> DrainAll(std::chrono::milliseconds limit);

 private:
  using EntryPtr = std::shared_ptr<OpsEntry>;
  EntryPtr find(const std::string& id) const;
  // The operation built from a configuration body: 400 for a refused key, 500 for the rest.
  struct Built {
    std::shared_ptr<tunnel::AgentOps> ops;
    net::http::status status = net::http::status::ok;
    std::string err, reason;
  };
  Built build(const std::string& body, const std::string& id) const;
  // Starts the entry's role unless it runs or starts already; an error is the start's failure.
  boost::asio::awaitable<Result<>> start(const EntryPtr& e, const std::string& id);
  // Stops the entry's role when it runs; its tasks drain in the background.
  void stop(OpsEntry& e);
  void retire(std::shared_ptr<tunnel::AgentOps> ops);

  settings::ConfMap template_;
  util::Runtime& rt_;
  mutable std::shared_mutex mu_;  // guards ops_ and every entry's fields; never held across co_await
  std::map<std::string, EntryPtr> ops_;
  util::TaskGroupPtr retiring_ = util::TaskGroup::Create();
};

class APIMode : public util::Mode, public std::enable_shared_from_this<APIMode> {
 public:
  APIMode(util::Runtime& rt, settings::ConfMap tmpl);

  // devId: the mode's client id at the provider; oauth2URL: the provider's base URL; cred: the
  // key pair for TLS.
  static Result<std::shared_ptr<APIMode>> NewAPIMode(util::Runtime& rt, settings::ConfMap tmpl,
                                                     const std::optional<YAML::Node>& cred, std::string devId,
                                                     const std::string& oauth2URL, std::string version);
  void listen(bool tls, std::string port, std::string app) {
    tls_ = tls;
    port_ = std::move(port);
    app_ = app.empty() ? "webui" : std::move(app);
  }

  boost::asio::awaitable<Result<>> Start() override;
  void Stop() override;
  boost::asio::awaitable<bool> Drain(std::chrono::milliseconds limit) override;
  int port() const { return bound_; }

  // Calls to the provider.
  void RedirectAuthForm(net::Response& res, const std::string& originURL) const;
  boost::asio::awaitable<Result<schema::Token>> FetchTokenByAuthCode(std::string code, std::string state);
  boost::asio::awaitable<Result<schema::TokenStatus>> EnforceToken(std::string token);
  boost::asio::awaitable<Result<schema::UserDetail>> FetchUserDetailByUserId(std::string userId);
  boost::asio::awaitable<Result<schema::UserDetail>> UpdateUserDetail(std::string userId);
  boost::asio::awaitable<std::string> GetOAuthToken();

  crypto::Cert Cert;
  AgentAPI AgentHTTPIntr;

 private:
  boost::asio::awaitable<void> handle(net::HttpExchange& ex);
  boost::asio::awaitable<void> route(net::HttpExchange& ex);
  boost::asio::awaitable<void> assets(net::HttpExchange& ex);
  void setSession(net::HttpExchange& ex, const std::string& token, bool remove = false) const;

  util::Runtime& rt_;
  std::string devId;
  schema::Url OAuth2URL;
  std::string _csc;
  std::shared_ptr<tunnel::TokenSource> _tkn;  // the mode's own token, cached and renewed
  util::Locker<schema::UserDetail> _profileGroup;
  std::string version_;
  std::string rev_;
  bool tls_ = false;
  std::string port_;
  std::string app_ = "webui";
  int bound_ = 0;
  util::TaskGroupPtr tasks_ = util::TaskGroup::Create();
  net::Router router_;
};

// The API mode of the configuration set (TLS _tl, port _ap, application name _an), ready to start.
Result<std::shared_ptr<APIMode>> InitAPI(const settings::ConfigSet& cs, util::Runtime& rt);

// "v1.1beta" of "v1.1beta.kestrel.2736": the version without its last two pieces.
std::string PathRevision(const std::string& version);

}  // namespace bn::api
