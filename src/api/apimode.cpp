/*
 * Serves an HTTP interface through which signed-in clients register, configure, start, stop and
 * remove tunnel roles inside this process. A request enters at handle, which turns an exception
 * into an error reply, and goes on to route, which settles who asks and then dispatches on the
 * path to AgentAPI. AgentAPI keeps the operations in ops_ under mu_, which is not held across a
 * co_await; a generation number in each entry tells a start that it was overtaken while it waited.
 * The mode is built by NewAPIMode, told its port by listen, and then started. Stop ends the
 * listener and the roles, and Drain waits for both.
 */
#include "api/apimode.hpp"

#include <time.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "api/ops_config.hpp"
#include "api/token_search.hpp"
#include "net/endpoint.hpp"
#include "net/http_client.hpp"
#include "oauth2/form.hpp"
#include "service/connect_request.hpp"
#include "service/service.hpp"
#include "tunnel/agent_ops.hpp"
#include "util/base64.hpp"
#include "util/branding.hpp"
#include "util/failure_text.hpp"
#include "util/helpers.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace bn::api {
namespace asio = boost::asio;
namespace http = net::http;
using http::status;
using Json = nlohmann::ordered_json;

namespace {

const char* const kAssets = "webui-assets";
constexpr std::chrono::minutes kSessionLife{20};
// How long a stopped role may take to finish its tasks before its drain gives up and lets go of
// it.
constexpr std::chrono::seconds kRetireLimit{10};

std::string statusReply(const char* s) { return Json{{"status", s}}.dump(); }

void unauthorised(net::Response& res) {
  net::ErrResponse(res, status::internal_server_error, "operation unauthorised", "operation unauthorised.");
}
void notFound(net::Response& res) {
  net::ErrResponse(res, status::internal_server_error, "agent operation not found", "operation not found");
}

// The settings of a role as the "bn-config" header carries them, without its token.
std::string configJson(const tunnel::AgentOps& ops) {
  const settings::Config& c = ops.Config();
  service::ConnectRequest r = service::ConnectRecord(c, *c.live, c.ClientType);
  r.CFToken.clear();
  return service::ToJson(r);
}

// Formats a time the way a cookie's Expires attribute wants it, in GMT whatever the local zone:
// the epoch gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string httpDate(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Cuts the query off: "/a/b?x=1" gives "/a/b". Without a question mark find returns npos and
// substr keeps the whole target.
std::string pathOf(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

}  // namespace

// These words go out in the status and list replies, so changing one changes what clients read.
const char* StateName(OpsEntry::State s) {
  switch (s) {
    case OpsEntry::State::Registered:
      return "registered";
    case OpsEntry::State::Ready:
      return "ready";
    case OpsEntry::State::Starting:
      return "starting";
    case OpsEntry::State::Running:
      return "running";
    case OpsEntry::State::Stopped:
      return "stopped";
  }
  return "";
}

std::string PathRevision(const std::string& version) {
  auto pieces = util::Split(version, '.');
  if (pieces.size() < 3) {
    return version;
  }
  std::string rev;
  for (size_t i = 0; i + 2 < pieces.size(); ++i) {
    rev += (i ? "." : "") + pieces[i];
  }
  return rev;
}

// --- the operation handlers ---

AgentAPI::AgentAPI(settings::ConfMap tmpl, util::Runtime& rt) : template_(std::move(tmpl)), rt_(rt) {}

// Returns a shared pointer, so the entry outlives a Fire that removes it from the map. The lock is
// gone on return: a caller must take mu_ again before it reads or changes the entry's state.
AgentAPI::EntryPtr AgentAPI::find(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = ops_.find(id);
  return it == ops_.end() ? nullptr : it->second;
}

// Builds a role from a JSON body without touching ops_, so callers run it without holding mu_.
// Success is told by b.ops alone; when that is null, status, err and reason are ready for the
// error reply.
AgentAPI::Built AgentAPI::build(const std::string& body, const std::string& id) const {
  Built b;
  // Each build starts from a fresh set over the template, so the settings of one operation do not
  // reach the next.
  settings::ConfigSet cs(settings::CLI_FLAGS(), template_);
  auto conf = cs.LoadFromJSON(body);
  if (!conf) {
    b.status = status::internal_server_error;
    b.err = b.reason = conf.error().msg;
    return b;
  }
  // A body that loads but breaks the rules for operations is answered with 400, while one that
  // does not load gives 500.
  if (auto checked = CheckOperationConfig(cs.OriginConf, *conf); !checked) {
    b.status = status::bad_request;
    b.err = b.reason = checked.error().msg;
    return b;
  }
  (*conf)["status"] = std::string("verified");
  (*conf)["opsId"] = id;
  cs.AgtConf = std::move(*conf);
  try {
    auto ops = tunnel::NewAgentOps(cs, rt_);
    if (!ops) {
      b.status = status::internal_server_error;
      b.err = b.reason = ops.error().msg;
      return b;
    }
    b.ops = std::move(*ops);
  } catch (...) {
    // A settings check that raises (a gateway URL that does not parse) is this request's failure.
    b.status = status::internal_server_error;
    b.err = b.reason = util::FailureText(std::current_exception());
  }
  return b;
}

// Stops a role at once and leaves the wait for its tasks to a spawned coroutine, so that even a
// caller holding mu_ does not wait for the drain. A null role is ignored.
void AgentAPI::retire(std::shared_ptr<tunnel::AgentOps> ops) {
  if (!ops) {
    return;
  }
  ops->Stop();
  // The holder lives until its tasks end, so nothing of the role is left without an owner.
  retiring_->spawn(rt_.io().get_executor(), [ops]() -> asio::awaitable<void> { (void)co_await ops->Drain(kRetireLimit); });
}

// The caller holds mu_ exclusively. The generation goes up whatever the state, which makes a start
// in flight stale. Only a starting or running role is retired and marked stopped; a ready one
// stays ready.
void AgentAPI::stop(OpsEntry& e) {
  ++e.generation;
  if (e.state == OpsEntry::State::Running || e.state == OpsEntry::State::Starting) {
    e.state = OpsEntry::State::Stopped;
    retire(e.ops);
  }
}

// Starts the entry's role, or a new one built from the stored configuration if that role was
// started before. It returns ok at once when the entry is already starting or running, without
// waiting for the other start. Both parameters are references, so the awaiting caller has to keep
// them alive until this ends.
asio::awaitable<Result<>> AgentAPI::start(const EntryPtr& e, const std::string& id) {
  std::shared_ptr<tunnel::AgentOps> ops;
  std::string config;
  std::uint64_t gen = 0;
  {
    std::unique_lock lk(mu_);
    if (e->state == OpsEntry::State::Running || e->state == OpsEntry::State::Starting) {
      co_return ok();
    }
    ops = e->ops;
    config = e->config;
    // The role is claimed under the same lock that checked the state, so two hires at once cannot
    // both start it. A role already used is not started again: clearing ops sends it to the
    // rebuild below.
    if (!e->used) {
      e->used = true;
      e->state = OpsEntry::State::Starting;
      gen = ++e->generation;
    } else {
      ops.reset();
    }
  }
  if (!ops) {
    Built b = build(config, id);
    if (!b.ops) {
      co_return err(b.reason);
    }
    std::unique_lock lk(mu_);
    // The lock was free during the build, so another start may have won meanwhile. The role built
    // here is then dropped without being started.
    if (e->state == OpsEntry::State::Running || e->state == OpsEntry::State::Starting) {
      co_return ok();
    }
    e->ops = ops = b.ops;
    e->used = true;
    e->state = OpsEntry::State::Starting;
    gen = ++e->generation;
  }
  auto starting = ops->Start();
  Result<> started = co_await std::move(starting);
  bool stale = false;
  {
    std::unique_lock lk(mu_);
    // A stop during the wait has raised the generation. If this start took 1 and a suspend made it
    // 2, the result is stale and must not overwrite the state that the suspend left.
    stale = e->generation != gen;
    if (!stale) {
      e->state = started ? OpsEntry::State::Running : OpsEntry::State::Stopped;
    }
  }
  // Operation runs only for a role that started and is still current. In the stale case stop() may
  // have retired this role already, so Stop can reach it a second time.
  if (started && !stale) {
    ops->Operation();
  } else if (started) {
    // Fired or suspended while it started: it must not serve on unowned.
    retire(ops);
  }
  co_return started;
}

// Registers an operation that has no role or configuration yet: POSTConfig or PUTConfig has to
// supply them before Hire can work. An entry already under this id would be replaced, which is why
// route passes a new UUID.
void AgentAPI::InitOps(net::Response& res, const std::string& prefix, const std::string& id) {
  {
    std::unique_lock lk(mu_);
    ops_[id] = std::make_shared<OpsEntry>();
  }
  // The id is the client's handle for every other call: in the Location and in the body.
  net::Reply(res, status::created, Json{{"id", id}}.dump());
  res.set(http::field::location, prefix + "/config/" + id);
}

// Stores a new configuration and its role without starting it, even if the old role was running;
// the client has to hire again. PUTConfig differs in that it restarts a role that ran.
asio::awaitable<void> AgentAPI::POSTConfig(net::Response& res, const net::Request& req, const std::string& id) {
  if (!find(id)) {
    unauthorised(res);
    co_return;
  }
  Built b = build(req.body(), id);
  if (!b.ops) {
    net::ErrResponse(res, b.status, b.err, b.reason);
    co_return;
  }
  std::shared_ptr<tunnel::AgentOps> old;
  {
    std::unique_lock lk(mu_);
    // Looks the id up again, because a Fire may have removed it while the role was built without
    // the lock.
    auto it = ops_.find(id);
    if (it == ops_.end()) {
      lk.unlock();
      unauthorised(res);
      co_return;
    }
    OpsEntry& e = *it->second;
    // A role that runs is stopped first: replaced, it would serve on with no way to fire it.
    stop(e);
    // Set after stop(), which may have left the state at stopped. Clearing used lets the next
    // start take this role as it is instead of building another.
    e.state = OpsEntry::State::Ready;
    e.config = req.body();
    e.ops = b.ops;
    e.used = false;
  }
  net::Reply(res, status::ok, configJson(*b.ops));
}

// The shared lock is held until the reply is written, so the entry's role cannot be replaced in
// the middle. An operation registered but not yet configured has no role and is answered as not
// found.
void AgentAPI::GETConfig(net::Response& res, const std::string& id) {
  std::shared_lock lk(mu_);
  auto it = ops_.find(id);
  if (it == ops_.end()) {
    net::ErrResponse(res, status::unauthorized, "operation unauthorised", "operation unauthorised.");
    return;
  }
  if (!it->second->ops) {
    notFound(res);
    return;
  }
  net::Reply(res, status::ok, configJson(*it->second->ops));
}

// Replaces the configuration and keeps the operation in the condition it was in: one that ran is
// started again with the new settings, any other waits for a hire. A body that fails to build
// leaves the old role untouched, as nothing is stopped before the build succeeds.
asio::awaitable<void> AgentAPI::PUTConfig(net::Response& res, const net::Request& req, const std::string& id) {
  EntryPtr e = find(id);
  if (!e) {
    unauthorised(res);
    co_return;
  }
  Built b = build(req.body(), id);
  if (!b.ops) {
    net::ErrResponse(res, b.status, b.err, b.reason);
    co_return;
  }
  bool wasRunning = false;
  {
    std::unique_lock lk(mu_);
    // Has to be read before stop(), which changes the state it looks at.
    wasRunning = e->state == OpsEntry::State::Running || e->state == OpsEntry::State::Starting;
    stop(*e);
    e->state = OpsEntry::State::Ready;
    e->config = req.body();
    e->ops = b.ops;
    e->used = false;
  }
  // The new settings take effect: a role that ran runs on with them.
  if (wasRunning) {
    auto starting = start(e, id);
    // When the restart fails, the new configuration stays stored and the entry is stopped. A later
    // hire then builds a role from it again.
    if (Result<> r = co_await std::move(starting); !r) {
      net::ErrResponse(res, status::internal_server_error, "agent start failed", r.error().msg);
      co_return;
    }
  }
  net::Reply(res, status::ok, statusReply("updated"));
}

// Needs an operation that has been configured. Hiring one that runs already is no error: start()
// returns ok and the reply is the same.
asio::awaitable<void> AgentAPI::Hire(net::Response& res, const std::string& id) {
  EntryPtr e = find(id);
  if (!e) {
    unauthorised(res);
    co_return;
  }
  {
    std::shared_lock lk(mu_);
    if (!e->ops) {
      lk.unlock();
      notFound(res);
      co_return;
    }
  }
  auto starting = start(e, id);
  if (Result<> r = co_await std::move(starting); !r) {
    net::ErrResponse(res, status::internal_server_error, "agent start failed", r.error().msg);
    co_return;
  }
  net::Reply(res, status::ok, statusReply("running"));
}

asio::awaitable<void> AgentAPI::Resume(net::Response& res, const std::string& id) {
  // Resuming is hiring again: a stopped role is built anew from its configuration.
  return Hire(res, id);
}

// Stops the role but keeps the entry and its configuration, from which Resume can build a new one.
// Fire, in contrast, removes the entry.
asio::awaitable<void> AgentAPI::Suspend(net::Response& res, const std::string& id) {
  EntryPtr e = find(id);
  if (!e) {
    unauthorised(res);
    co_return;
  }
  {
    std::unique_lock lk(mu_);
    stop(*e);
  }
  net::Reply(res, status::ok, statusReply("stop"));
}

void AgentAPI::Status(net::Response& res, const std::string& id) {
  std::shared_lock lk(mu_);
  auto it = ops_.find(id);
  if (it == ops_.end()) {
    lk.unlock();
    unauthorised(res);
    return;
  }
  net::Reply(res, status::ok, Json{{"status", "ok"}, {"state", StateName(it->second->state)}}.dump());
}

// Removes the operation and stops its role within one hold of the lock, so no other call can find
// the entry in between. An operation without a role is refused and stays registered.
void AgentAPI::Fire(net::Response& res, const std::string& id) {
  std::unique_lock lk(mu_);
  auto it = ops_.find(id);
  if (it == ops_.end()) {
    lk.unlock();
    unauthorised(res);
    return;
  }
  // Copies the pointer before the erase, which invalidates the iterator and drops the map's own
  // reference.
  EntryPtr e = it->second;
  if (!e->ops) {
    lk.unlock();
    net::ErrResponse(res, status::internal_server_error, "agent is invalid", "invalid");
    return;
  }
  ops_.erase(it);
  // A role that never started has nothing to stop; stop() leaves it alone.
  stop(*e);
  lk.unlock();
  net::Reply(res, status::ok, statusReply("removed"));
}

// Gathers the list under the shared lock and writes the reply after releasing it. An operation
// without a role has no mode to show.
void AgentAPI::List(net::Response& res) {
  Json list = Json::array();
  std::shared_lock lk(mu_);
  for (const auto& [id, e] : ops_) {
    list.push_back({{"id", id},
                    {"state", StateName(e->state)},
                    {"mode", e->ops ? e->ops->Config().ClientType : std::string()}});
  }
  lk.unlock();
  net::Reply(res, status::ok, list.dump());
}

// Stops the roles but leaves the entries in the map. A start still in flight finds its generation
// changed and retires its role itself.
void AgentAPI::StopAll() {
  std::unique_lock lk(mu_);
  for (auto& [id, e] : ops_) {
    stop(*e);
  }
}

// Waits only for roles that have been retired, so StopAll has to come first for running ones to be
// included.
asio::awaitable<bool> AgentAPI::DrainAll(std::chrono::milliseconds limit) {
  co_return co_await retiring_->drained(limit);
}

// --- the mode ---

APIMode::APIMode(util::Runtime& rt, settings::ConfMap tmpl) : AgentHTTPIntr(std::move(tmpl), rt), rt_(rt) {}

// Builds the mode in the order its parts depend on one another: the token source comes last
// because it takes the device id, the passphrase and the parsed provider URL. Any failure returns
// before the mode is handed out. The result still needs listen() before Start().
Result<std::shared_ptr<APIMode>> APIMode::NewAPIMode(util::Runtime& rt, settings::ConfMap tmpl,
                                                     const std::optional<YAML::Node>& cred, std::string devId,
                                                     const std::string& oauth2URL, std::string version) {
  if (oauth2URL.empty()) {
    return err("missing OAuth2 provider URL.");
  }
  util::InfoLog(version);
  auto m = std::make_shared<APIMode>(rt, std::move(tmpl));
  // Cert gets its copy first, because the next line moves the string away.
  m->Cert.Version = version;
  m->version_ = std::move(version);
  m->devId = std::move(devId);
  auto pass = m->Cert.RegisterPassphrase();
  if (!pass) {
    return pass.error();
  }
  m->_csc = std::move(*pass);
  if (cred && cred->IsMap()) {
    const YAML::Node pub = (*cred)["publicCrt"];
    // A public certificate that does not load ends the construction, whereas the private key is
    // only stored here. A missing or non-scalar node is passed on as the fallback text.
    if (auto leaf = m->Cert.LoadPublicCrt(pub && pub.IsScalar() ? pub.Scalar() : ""); !leaf) {
      return leaf.error();
    }
    const YAML::Node pvk = (*cred)["privateKey"];
    m->Cert.SetRawPrivateKey(pvk && pvk.IsScalar() ? pvk.Scalar() : "");
  }
  auto url = schema::ParseUrl(util::TrimBlanks(oauth2URL));
  if (!url) {
    return url.error();
  }
  m->OAuth2URL = *url;
  m->_tkn = std::make_shared<tunnel::TokenSource>(m->rt_, m->devId, m->_csc, m->OAuth2URL);
  return m;
}

asio::awaitable<std::string> APIMode::GetOAuthToken() { return _tkn->get(); }

// Sends the client to the provider's sign-in form, to come back to originURL. Parameters already
// in the provider URL are kept, except those set here.
void APIMode::RedirectAuthForm(net::Response& res, const std::string& originURL) const {
  schema::Url to = OAuth2URL;
  to.Path = "/oauth/authorize";
  // Cleared along with the change of Path, so that no escaped form of the old path stays beside
  // the new one.
  to.RawPath.clear();
  oauth2::Values q = oauth2::ParseQuery(to.RawQuery);
  q["client_id"] = {devId};
  q["redirect_uri"] = {originURL};
  q["response_type"] = {"code"};
  q["login_hint"] = {Json{{"origin", util::Branding().HEADER_CONFIG}}.dump()};
  q["scope"] = {"app.auth"};
  to.RawQuery = oauth2::Encode(q);
  net::Redirect(res, to.String(), status::moved_permanently);
  // A browser keeps a 301 for good unless told not to, and would skip the sign-in it leads to.
  res.set(http::field::cache_control, "no-store");
}

// Trades a sign-in code for a token, identifying this process to the provider by its device id and
// passphrase. A transport error, an empty or unreadable body and a reply without an access token
// all count as failures, and route then sends the client back to the form.
asio::awaitable<Result<schema::Token>> APIMode::FetchTokenByAuthCode(std::string code, std::string state) {
  schema::Url to = OAuth2URL;
  to.Path = "/oauth/token";
  to.RawPath.clear();
  net::HttpRequest req;
  req.method = "POST";
  req.url = to.String();
  req.body = oauth2::Encode({{"grant_type", {"authorization_code"}}, {"code", {code}}, {"state", {state}}});
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Authorization", "Basic " + util::Base64Encode(devId + ":" + _csc)}};
  auto call = net::ServiceReqAsync(std::move(req));
  auto body = co_await std::move(call);
  if (!body) {
    co_return body.error();
  }
  if (body->empty()) {
    co_return err("empty auth response.");
  }
  schema::Token t;
  if (auto r = schema::ParseJson(*body, t); !r) {
    co_return r.error();
  }
  if (t.AccessToken.empty()) {
    co_return err("empty auth response.");
  }
  co_return t;
}

// Asks the provider about a client's token, using this process's own token for the call. A token
// counts as accepted only when the answer has a status; the other outcomes share one error
// message.
asio::awaitable<Result<schema::TokenStatus>> APIMode::EnforceToken(std::string token) {
  auto own = GetOAuthToken();
  std::string mine = co_await std::move(own);
  if (mine.empty()) {
    co_return err("bearer token unavailable. process may need relaunched.");
  }
  schema::Url provider = OAuth2URL;
  auto call = service::TokenValidationV2(rt_, &provider, mine, std::move(token));
  auto st = co_await std::move(call);
  if (!st || st->Status.empty()) {
    co_return err("failed token validation.");
  }
  co_return *st;
}

// Serves the profile from the cache when it is there. Only successful answers are stored, so after
// a failure the next request asks the provider again.
asio::awaitable<Result<schema::UserDetail>> APIMode::FetchUserDetailByUserId(std::string userId) {
  if (auto known = _profileGroup.get(userId)) {
    co_return *known;
  }
  auto call = UpdateUserDetail(userId);
  auto fresh = co_await std::move(call);
  if (fresh) {
    _profileGroup.set(userId, *fresh);
  }
  co_return fresh;
}

// Asks the provider for the user's record each time and leaves storing it to
// FetchUserDetailByUserId.
asio::awaitable<Result<schema::UserDetail>> APIMode::UpdateUserDetail(std::string userId) {
  auto own = GetOAuthToken();
  std::string mine = co_await std::move(own);
  schema::Url to = OAuth2URL;
  to.Path = "/users/" + userId;
  to.RawPath.clear();
  net::HttpRequest req;
  req.url = to.String();
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + mine}};
  auto call = net::ServiceReqAsync(std::move(req));
  auto body = co_await std::move(call);
  if (!body) {
    co_return body.error();
  }
  if (body->empty()) {
    co_return err("oauth2 call return empty body");
  }
  schema::UserDetail u;
  if (auto r = schema::ParseJson(*body, u); !r) {
    co_return r.error();
  }
  co_return u;
}

// Writes the session cookie or, with remove, one whose Max-Age of 0 makes the browser drop it at
// once. Its name is the same branding value that route gives to FindTokenSources, so the two must
// change together.
void APIMode::setSession(net::HttpExchange& ex, const std::string& token, bool remove) const {
  // HttpOnly keeps the token from scripts; SameSite=Lax keeps it off cross-site posts, and every
  // change of an operation is a POST, PUT or DELETE.
  std::string c = util::Branding().HEADER_CONFIG + "=" + (remove ? "" : token);
  c += remove ? "; Max-Age=0" : "; Expires=" + httpDate(std::chrono::system_clock::now() + kSessionLife);
  c += "; HttpOnly; SameSite=Lax";
  // A forwarded request counts as HTTPS even if this hop is plain, on the view that a proxy in
  // front ends the TLS. The route method applies the same test to the origin.
  if (ex.conn.tls() || ex.req.find("X-Forwarded-For") != ex.req.end()) {
    c += "; Secure";
  }
  ex.res.insert(http::field::set_cookie, c);
}

asio::awaitable<void> APIMode::handle(net::HttpExchange& ex) {
  std::exception_ptr failure;
  try {
    co_await route(ex);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    util::ErrLog("exception processing request", util::FailureText(failure));
    // Discards what was written before the exception, such as a cookie, so that only the error
    // reply goes out.
    ex.res = {};
    net::ErrResponse(ex.res, status::not_implemented, "exception processing request", "request error.");
  }
}

// Works in two stages: first find a token that the provider accepts, otherwise redirect to the
// form; then dispatch on the path. In "/1/app/config/ID" piece 1 is the revision, 2 the
// application, 3 the operation and 4 the id.
asio::awaitable<void> APIMode::route(net::HttpExchange& ex) {
  const bool https = ex.conn.tls() || ex.req.find("X-Forwarded-For") != ex.req.end();
  const std::string path = pathOf(ex.req.target());
  // The address to return to after sign-in. It is built from the path without its query, so a
  // spent code is not carried into the next round.
  const std::string origin = std::string(https ? "https" : "http") + "://" +
                             std::string(ex.req[http::field::host]) + path;
  const auto pieces = util::Split(path, '/');

  // Who asks: the first source that gives a token the provider accepts.
  TokenSources src = FindTokenSources(ex.req, util::Branding().HEADER_CONFIG);
  std::optional<std::string> token;
  schema::TokenStatus tokenStatus;
  // A cookie that is refused does not end the request: the token stays unset and the code or the
  // header gets its turn below.
  if (src.cookie) {
    util::DbgLog("cookie verified");
    auto enforced = EnforceToken(*src.cookie);
    if (auto st = co_await std::move(enforced)) {
      token = *src.cookie;
      tokenStatus = *st;
    } else {
      util::DbgLog("token enforcement failed.", st.error().msg);
    }
  }
  if (!token) {
    switch (src.kind) {
      case TokenSources::Kind::AuthCode:
      case TokenSources::Kind::Crossed: {
        // Neither the code nor its state is logged: either lets a reader finish the sign-in.
        util::DbgLog(src.kind == TokenSources::Kind::AuthCode ? "validate auth_code." : "validate using 3rd-party code.");
        auto fetch = FetchTokenByAuthCode(src.code, src.state);
        auto t = co_await std::move(fetch);
        if (!t) {
          RedirectAuthForm(ex.res, origin);
          co_return;
        }
        token = t->AccessToken;
        // The status comes with the token reply itself, so no separate EnforceToken call follows
        // here.
        tokenStatus = t->TokenStatus;
        break;
      }
      case TokenSources::Kind::Header: {
        util::DbgLog("validate auth header.");
        auto enforced = EnforceToken(src.header);
        auto st = co_await std::move(enforced);
        if (!st) {
          util::DbgLog("token enforcement failed.");
          RedirectAuthForm(ex.res, origin);
          co_return;
        }
        util::DbgLog("auth header validated. set cookie.");
        token = src.header;
        tokenStatus = *st;
        break;
      }
      case TokenSources::Kind::None:
        util::DbgLog("unauthorised access.");
        RedirectAuthForm(ex.res, origin);
        co_return;
    }
  }

  const std::string entry = pieces.size() > 2 ? pieces[2] : "";
  // Checked before the application name, because the logout path has "logout" where that name
  // would stand.
  if (entry == "logout") {
    util::InfoLog("request url", std::string(ex.req.target()), "user Id", tokenStatus.DevId);
    setSession(ex, "", true);
    net::ServeFile(ex.res, kAssets, "logout.html");
    ex.res.set(http::field::cache_control, "no-store");
    co_return;
  }
  if (entry != app_ || entry.empty()) {
    util::DbgLog("invalid request.");
    net::ErrResponse(ex.res, status::not_found, "no found.", "not found.");
    co_return;
  }
  // A path with no operation piece gets the start page. This is also the one place that sets or
  // renews the session cookie; the operation calls below leave it as it is.
  if (pieces.size() < 4) {
    util::DbgLog("authenticated. cookies reset.");
    setSession(ex, *token);
    net::ServeFile(ex.res, kAssets, "index.html");
    ex.res.set(http::field::cache_control, "no-store");
    co_return;
  }
  const std::string& op = pieces[3];
  const std::string id = pieces.size() > 4 ? pieces[4] : "";
  const http::verb method = ex.req.method();
  AgentAPI& api = AgentHTTPIntr;
  // What changes an operation is never a GET: a cross-site link or image cannot reach it.
  auto changes = [&](std::initializer_list<http::verb> allowed) {
    for (http::verb v : allowed) {
      if (v == method) {
        return true;
      }
    }
    net::ErrResponse(ex.res, status::unauthorized, "unsupported method", "unsupported");
    return false;
  };
  if (op == "fire") {
    if (changes({http::verb::post, http::verb::delete_})) {
      api.Fire(ex.res, id);
      util::InfoLog("An agent has been fired from the operation#", id);
    }
  } else if (op == "hire") {
    if (changes({http::verb::post})) {
      auto hire = api.Hire(ex.res, id);
      co_await std::move(hire);
      util::InfoLog("An agent has been hired for the operation#", id);
    }
  } else if (op == "config") {
    if (method == http::verb::get) {
      api.GETConfig(ex.res, id);
    } else if (method == http::verb::put) {
      auto put = api.PUTConfig(ex.res, ex.req, id);
      co_await std::move(put);
    } else if (method == http::verb::post) {
      auto post = api.POSTConfig(ex.res, ex.req, id);
      co_await std::move(post);
    } else {
      net::ErrResponse(ex.res, status::unauthorized, "unsupported method", "unsupported");
    }
  } else if (op == "resume") {
    if (changes({http::verb::post})) {
      auto resume = api.Resume(ex.res, id);
      co_await std::move(resume);
    }
  } else if (op == "status") {
    api.Status(ex.res, id);
  } else if (op == "suspend") {
    if (changes({http::verb::post})) {
      auto suspend = api.Suspend(ex.res, id);
      co_await std::move(suspend);
    }
  } else if (op == "initops") {
    if (changes({http::verb::post})) {
      // The prefix repeats the path layout that this method parses, so the Location sent back
      // leads to the config operation of the new id.
      api.InitOps(ex.res, "/" + rev_ + "/" + app_, crypto::NewUUID());
    }
  } else if (op == "list") {
    api.List(ex.res);
  } else {
    // An operation name not matched above is answered with the caller's own profile, looked up by
    // the id the provider gave for the token.
    auto fetch = FetchUserDetailByUserId(tokenStatus.DevId);
    auto user = co_await std::move(fetch);
    if (!user) {
      net::ErrResponse(ex.res, status::internal_server_error, user.error().msg, user.error().msg);
      co_return;
    }
    net::Reply(ex.res, status::ok, Json{{"status", "ok"}, {"userId", user->UserId}, {"email", user->Email}}.dump());
  }
  ex.res.set(http::field::cache_control, "no-store");
}

// Has its own route and does not pass through handle, so the files are served without a sign-in.
// The router's prefix match means the path begins with the prefix: "/1/assets/a.js" leaves "a.js".
asio::awaitable<void> APIMode::assets(net::HttpExchange& ex) {
  const std::string path = pathOf(ex.req.target());
  const std::string prefix = "/" + rev_ + "/assets/";
  net::ServeFile(ex.res, kAssets, std::string_view(path).substr(prefix.size()));
  co_return;
}

// Proves the credentials by fetching a token before anything listens. The revision has to be set
// before the routes are registered, as their paths are made from it and the handlers read it
// later.
asio::awaitable<Result<>> APIMode::Start() {
  auto self = shared_from_this();
  if (OAuth2URL.empty()) {
    co_return err("missing OAuth2 Provider.");
  }
  auto own = GetOAuthToken();
  if (std::string t = co_await std::move(own); t.empty()) {
    co_return err("client cred is invalid.");
  }
  rev_ = PathRevision(version_);
  router_.handle("/" + rev_ + "/assets/", [this](net::HttpExchange& ex) { return assets(ex); });
  router_.handle("/" + rev_ + "/", [this](net::HttpExchange& ex) { return handle(ex); });

  // Stays null without TLS, and the listener is then given no context. With TLS, a keypair that
  // fails to load ends the start before the port is opened.
  std::shared_ptr<asio::ssl::context> ctx;
  if (tls_) {
    if (auto loaded = Cert.LoadSavedKeypair(); !loaded) {
      co_return err("loading tls keypair exception. err:" + loaded.error().msg);
    }
    auto c = Cert.GetTLSConfigFromBase64Keys();
    if (!c) {
      co_return err("loading tls keypair exception. err:" + c.error().msg);
    }
    ctx = *c;
  }
  // The task holds the mode: handlers run as long as the listener does. Stop ends it.
  auto bound = net::ServeInGroup(*tasks_, rt_.io().get_executor(), port_, self, router_, ctx,
                                 "failed launch in api mode. err:");
  if (!bound) {
    co_return bound.error();
  }
  bound_ = *bound;
  util::InfoLog(tls_ ? "The API mode is launched with TLS/SSL port#" : "The API mode is available with port#",
                std::to_string(bound_));
  co_return ok();
}

// The listener goes first: were it still up, a new request could hire a role after StopAll had
// passed it.
void APIMode::Stop() {
  tasks_->stop();
  AgentHTTPIntr.StopAll();
}

// Both waits share one limit. With 2000 ms, a listener that takes 500 leaves 1500 for the roles,
// and one that uses it all leaves 0, since the rest is clamped. The second wait runs even if the
// first timed out.
asio::awaitable<bool> APIMode::Drain(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  bool listener = co_await tasks_->drained(limit);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  bool ops = co_await AgentHTTPIntr.DrainAll(std::max(left, std::chrono::milliseconds(0)));
  co_return listener && ops;
}

// Builds the mode from the agent settings and hands it the listening options, which Start reads
// later. The template made here is the base on which every operation's JSON is loaded.
Result<std::shared_ptr<APIMode>> InitAPI(const settings::ConfigSet& cs, util::Runtime& rt) {
  const settings::ConfMap& agt = cs.agent();
  auto mode = APIMode::NewAPIMode(rt, OperationTemplate(cs.OriginConf, agt), cs.CredConf,
                                  settings::confText(agt, "_ci"), settings::confText(agt, "_oa"), util::VERSION);
  if (!mode) {
    return mode.error();
  }
  (*mode)->listen(settings::confBool(agt, "_tl"), settings::confText(agt, "_ap"), settings::confText(agt, "_an"));
  return mode;
}

}  // namespace bn::api
