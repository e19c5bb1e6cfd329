// The oauth2 mode as users meet it: the real agent on a loopback port, identities made with the
// openssl command line, tokens and codes checked across a clock moved forward by minutes.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "crypto/cipher.hpp"
#include "support/oauth2.hpp"
#include "support/standin.hpp"
#include "util/base64.hpp"

namespace {

using bn::test::formOf;
using bn::test::httpGet;
using bn::test::httpPost;
using bn::test::OAuth2Provider;
using bn::test::queryParam;
using bn::test::SubscriptionEntry;
using nlohmann::json;

// Drives the real agent in oauth2 mode over HTTP and judges it by its answers, its redirects and
// its output. The fixture makes one deployment and two identities for the whole suite; tests that
// need a running provider start a local OAuth2Provider from them. The usual path for a code is
// signIn, queryParam on the Location header, exchange, then introspect with the token received.
// Expiry is reached by moving the provider's clock, not by waiting. Nothing is ever requested from
// kApp itself: the tests only read it back in Location headers.
const std::string kApp = "http://app.test/cb";

class OAuth2Mode : public testing::Test {
 protected:
  // The order matters: both agents are made by the deployment, so it has to exist first. The
  // objects are shared by the whole suite, so a test that changed one would affect the tests after
  // it.
  static void SetUpTestSuite() {
    deployment_ = new bn::test::TestDeployment;
    deployment_->exportEnv();
    owner_ = new bn::test::OpensslAgent(deployment_->opensslAgent("owner pass"));
    user_ = new bn::test::OpensslAgent(deployment_->opensslAgent("user pass"));
  }
  // The agents go before the deployment that made them, the reverse of the set-up.
  static void TearDownTestSuite() {
    delete owner_;
    delete user_;
    delete deployment_;
  }

  // The owner is the application (client) and may send codes only to kApp; the user signs in.
  static std::vector<SubscriptionEntry> subscriptions() {
    // The lists are untidy on purpose of the checks: the owner names app.auth twice and the user's
    // entry is padded with spaces. ClientCredentialsTokenLivesTwentyMinutes expects the scopes
    // "app.auth admin" and "app.auth" back, so duplicates and padding must be gone by then.
    SubscriptionEntry owner{*owner_, {"app.auth", "admin", "app.auth"}};
    owner.isOwner = true;
    owner.redirectUris = {kApp};
    return {owner, SubscriptionEntry{*user_, {" app.auth "}}};
  }

  // The extra text is appended to the encoded form as it stands, so it has to bring its own
  // separator and encoding, as in "&token_format=jwt".
  static bn::test::HttpAnswer clientCredentials(const OAuth2Provider& p, const std::string& id,
                                                const std::string& secret, const std::string& extra = "") {
    return httpPost(p.url() + "/oauth/token",
                    formOf({{"grant_type", "client_credentials"}, {"client_id", id}, {"client_secret", secret}}) + extra);
  }
  // A wrong status is recorded but does not stop the test, since a fatal assertion cannot be used
  // in a function that returns a value. The parse still runs: a body that is not JSON throws, and
  // an object without access_token gives an empty string.
  static std::string tokenOf(const bn::test::HttpAnswer& a) {
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body).value("access_token", "");
  }
  // The caller's token authorizes the request in the header, while the token being examined
  // travels in the form. Keeping them apart lets a test pair a good caller with a bad subject, or
  // the reverse.
  static bn::test::HttpAnswer introspect(const OAuth2Provider& p, const std::string& caller, const std::string& token) {
    return httpPost(p.url() + "/introspect", formOf({{"token", token}}), {{"Authorization", "Bearer " + caller}});
  }
  // Folds both error fields into one string, so one comparison covers them: err "internal error"
  // and reason "internal error." become "internal error|internal error.". The parse does not
  // throw; a body that is no JSON object is returned whole, so a failed comparison shows it.
  static std::string errOf(const bn::test::HttpAnswer& a) {
    json j = json::parse(a.body, nullptr, false);
    return j.is_object() ? j.value("err", "") + "|" + j.value("reason", "") : a.body;
  }
  // Signs the user in on the authorization endpoint the way the login page does; the Location.
  static bn::test::HttpAnswer signIn(const OAuth2Provider& p, const std::string& pass,
                                     const std::string& redirect = kApp) {
    // The client, the redirect and the scopes go in the URL, and the user's credentials only in
    // the body. The split matters, because AuthorizationEndpointForms shows that a passphrase in
    // the URL just brings up the login page.
    std::string target = p.url() + "/oauth/authorize?" +
                         formOf({{"client_id", owner_->uid}, {"redirect_uri", redirect}, {"scope", "app.auth admin"}});
    return httpPost(target, formOf({{"usr_id", user_->uid}, {"usr_pwd", pass}}),
                    {{"Content-Type", "application/x-www-form-urlencoded"}});
  }
  // No client credentials are sent: the code alone buys the token.
  static bn::test::HttpAnswer exchange(const OAuth2Provider& p, const std::string& code) {
    return httpPost(p.url() + "/oauth/token", formOf({{"grant_type", "authorization_code"}, {"code", code}}));
  }

  static inline bn::test::TestDeployment* deployment_ = nullptr;
  static inline bn::test::OpensslAgent* owner_ = nullptr;
  static inline bn::test::OpensslAgent* user_ = nullptr;
};

TEST_F(OAuth2Mode, ClientCredentialsTokenLivesTwentyMinutes) {
  OAuth2Provider p(*deployment_, subscriptions());
  // Basic credentials and body fields both work.
  auto basic = httpPost(p.url() + "/oauth/token", "grant_type=client_credentials",
                        {{"Authorization", "Basic " + bn::util::Base64Encode(user_->uid + ":" + user_->pass)}});
  ASSERT_EQ(basic.status, 200) << basic.body;
  json reply = json::parse(basic.body);
  EXPECT_EQ(reply["token_type"], "Bearer");
  EXPECT_EQ(reply["jti"], "X-ENC");
  EXPECT_EQ(reply["scope"], "app.auth");
  // The extra parentheses keep EXPECT_EQ from taking the commas inside the braces as separators
  // between macro arguments.
  EXPECT_EQ(reply["TokenStatus"], (json{{"status", "valid"}, {"code", user_->uid}, {"DevId", user_->uid}}));
  // Here expires_in is a point in time, not a duration: the current Unix time plus 1200 seconds,
  // with 30 seconds of slack for the run.
  EXPECT_NEAR(reply["expires_in"].get<double>(), static_cast<double>(std::time(nullptr) + 1200), 30);
  EXPECT_EQ(basic.headers["content-type"], "application/json");

  // This token is issued before the clock moves, so the offsets below are also its age, give or
  // take the seconds the test takes.
  const std::string old = tokenOf(clientCredentials(p, owner_->uid, owner_->pass));
  EXPECT_EQ(json::parse(clientCredentials(p, owner_->uid, owner_->pass).body)["scope"], "app.auth admin");
  auto checked = introspect(p, old, reply["access_token"]);
  ASSERT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(json::parse(checked.body), (json{{"status", "valid"}, {"code", user_->uid}, {"DevId", user_->uid}}));

  // 19 minutes are 1140 of the 1200 seconds, so the token must still work, here as caller and
  // subject at once.
  p.setClockOffsetMinutes(19);
  EXPECT_EQ(introspect(p, old, old).status, 200);

  // 21 minutes are 1260 seconds, past the limit. The caller's token has to be issued after the
  // move, or the request would be refused for its caller and say nothing about the subject.
  p.setClockOffsetMinutes(21);
  const std::string fresh = tokenOf(clientCredentials(p, owner_->uid, owner_->pass));
  auto expired = introspect(p, fresh, old);
  EXPECT_EQ(expired.status, 400);
  // Comparing rfind at position 0 with 0 is a prefix test; the rest of the message is left out of
  // the comparison.
  EXPECT_EQ(errOf(expired).rfind("token valid up to ", 0), 0u) << expired.body;
  // The old token is refused as a caller too.
  EXPECT_EQ(introspect(p, old, fresh).status, 400);
}

TEST_F(OAuth2Mode, TokenAndIntrospectionRefusals) {
  OAuth2Provider p(*deployment_, subscriptions());
  const std::string good = tokenOf(clientCredentials(p, owner_->uid, owner_->pass));
  struct Case {
    const char* name;
    bn::test::HttpAnswer answer;
    std::string want;  // err|reason
  };
  // The requests are sent while this array is being built, in the order listed, so the loop below
  // only compares stored answers. The forged subject keeps everything after the first dot of a
  // good token and replaces what stands before it; it gets past the length check that stops "abc"
  // and is refused with a different message.
  const Case cases[] = {
      {"jwt format", clientCredentials(p, owner_->uid, owner_->pass, "&token_format=jwt"),
       "unsupported request token format:jwt|unsupported request token format:jwt"},
      {"wrong secret", clientCredentials(p, owner_->uid, "not it"), "invalid credentials|invalid credentials"},
      {"unknown client", clientCredentials(p, "nobody", "x"),
       "credential (nobody) is not found.|credential (nobody) is not found."},
      {"no caller", httpPost(p.url() + "/introspect", formOf({{"token", good}})),
       "invalid credentials|invalid credentials"},
      {"malformed subject", introspect(p, good, "abc"), "invalid token length|invalid token length"},
      {"forged subject", introspect(p, good, "c2ln." + good.substr(good.find('.') + 1)),
       "invalid token.|invalid token."},
      {"code missing", exchange(p, ""), "auth code is missing:|auth code is missing:"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.answer.status, 400) << c.name << ": " << c.answer.body;
    EXPECT_EQ(errOf(c.answer), c.want) << c.name;
  }
  // An unknown grant gets an empty answer.
  auto other = httpPost(p.url() + "/oauth/token", "grant_type=password");
  // The status is 200 even though no token is issued, so only the empty body tells this case from
  // a success.
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "");
  // Secrets never reach the log.
  EXPECT_EQ(p.out().find(owner_->pass), std::string::npos);
  EXPECT_EQ(p.out().find(good), std::string::npos);
}

TEST_F(OAuth2Mode, AuthorizationCodesAreSingleUseAndExpire) {
  OAuth2Provider p(*deployment_, subscriptions());
  auto in = signIn(p, user_->pass);
  ASSERT_EQ(in.status, 302) << in.body;
  const std::string location = in.headers["location"];
  ASSERT_EQ(location.rfind(kApp + "?auth_code=", 0), 0u) << location;
  const std::string code = queryParam(location, "auth_code");
  // OidcSignInThroughTheOutsideProvider expects the same length of its state value, which is why
  // it also tries that state as a code.
  EXPECT_EQ(code.size(), 8u);

  auto tok = exchange(p, code);
  ASSERT_EQ(tok.status, 200) << tok.body;
  json t = json::parse(tok.body);
  // For a token bought with a code, the code field holds the authorization code; with client
  // credentials it holds the uid. DevId names the user in both cases.
  EXPECT_EQ(t["TokenStatus"], (json{{"status", "valid"}, {"code", code}, {"DevId", user_->uid}}));
  EXPECT_EQ(introspect(p, t["access_token"], t["access_token"]).status, 200);

  auto again = exchange(p, code);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(errOf(again), "auth code is invalid:" + code + "|auth code is invalid:" + code);

  // The second code is issued at offset 0 and first presented at 21 minutes. Setting the clock
  // back to 0 then makes its age acceptable again, so a refusal at that point can only mean that
  // the failed exchange removed it.
  const std::string late = queryParam(signIn(p, user_->pass).headers["location"], "auth_code");
  p.setClockOffsetMinutes(21);
  EXPECT_EQ(errOf(exchange(p, late)), "auth code is invalid:" + late + "|auth code is invalid:" + late);
  p.setClockOffsetMinutes(0);
  EXPECT_EQ(exchange(p, late).status, 400) << "an expired code is removed, not kept";
}

TEST_F(OAuth2Mode, AuthorizationEndpointForms) {
  OAuth2Provider p(*deployment_, subscriptions());
  const std::string query =
      formOf({{"client_id", owner_->uid}, {"redirect_uri", kApp}, {"scope", "app.auth"}, {"usr_id", user_->uid}});

  // A wrong passphrase goes back to the page, its query kept and the failure marked.
  auto failed = signIn(p, "wrong");
  // A failed sign-in answers 301 and a successful one 302, so the status alone tells them apart.
  ASSERT_EQ(failed.status, 301) << failed.body;
  const std::string back = failed.headers["location"];
  EXPECT_EQ(back.rfind("/oauth/authorize?", 0), 0u) << back;
  EXPECT_EQ(queryParam(back, "err_code"), "csc_invalid");
  EXPECT_EQ(queryParam(back, "client_id"), owner_->uid);
  EXPECT_EQ(queryParam(back, "redirect_uri"), kApp);

  // Without a passphrase, and with one in the URL only, the login page is served.
  for (const std::string& url : {p.url() + "/oauth/authorize?" + query,
                                 p.url() + "/oauth/authorize?" + query + "&" + formOf({{"usr_pwd", user_->pass}})}) {
    // The second URL carries the correct passphrase and must still get the form, not a redirect
    // with a code.
    auto page = httpGet(url);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<form"), std::string::npos);
  }
  EXPECT_EQ(httpGet(p.url() + "/assets/login.css").status, 200);
  EXPECT_EQ(httpGet(p.url() + "/assets/../oauth2.yml").status, 404);

  // A signed-in caller's bearer token goes straight back to the callback.
  const std::string token = tokenOf(clientCredentials(p, user_->uid, user_->pass));
  auto bearer = httpGet(p.url() + "/oauth/authorize?" + query, {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(bearer.status, 302);
  // The match is exact: this path adds no auth_code to the callback.
  EXPECT_EQ(bearer.headers["location"], kApp);

  // Codes go only to the client's own redirect URIs; unknown clients and users are refused.
  auto elsewhere = signIn(p, user_->pass, "http://evil.test/cb");
  // The passphrase is right here, so the refusal comes from the redirect address alone. The
  // subscriptions allow the owner just kApp.
  EXPECT_EQ(elsewhere.status, 400);
  EXPECT_EQ(errOf(elsewhere), "redirect uri is not allowed:http://evil.test/cb|redirect uri is not allowed:http://evil.test/cb");
  auto unknown = httpGet(p.url() + "/oauth/authorize?client_id=nobody");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(errOf(unknown), "subscription (nobody) is not found.|subscription (nobody) is not found.");
}

TEST_F(OAuth2Mode, UserDetails) {
  OAuth2Provider p(*deployment_, subscriptions());
  const std::string token = tokenOf(clientCredentials(p, owner_->uid, owner_->pass));
  const std::map<std::string, std::string> auth{{"Authorization", "Bearer " + token}};
  auto user = httpGet(p.url() + "/users/" + user_->uid, auth);
  ASSERT_EQ(user.status, 200) << user.body;
  json u = json::parse(user.body);
  EXPECT_EQ(u["fullName"], "OpenSSL Agent");
  EXPECT_EQ(u["organization"], "BN Test");
  EXPECT_EQ(u["dns"], "agent.test");
  EXPECT_EQ(u["userid"], user_->uid);

  // With a valid caller token, an empty segment, an unknown user and a trailing segment all get
  // the same general error. The explicit std::string gives the list one element type; a bare
  // literal among the strings would not compile.
  for (const std::string& path : {"/users//" + user_->uid, std::string("/users/nobody"), "/users/" + user_->uid + "/x"}) {
    auto a = httpGet(p.url() + path, auth);
    EXPECT_EQ(a.status, 500) << path;
    EXPECT_EQ(errOf(a), "internal error|internal error.") << path;
  }
  EXPECT_EQ(httpGet(p.url() + "/users/" + user_->uid).status, 500) << "no caller token";
}

TEST_F(OAuth2Mode, AuthGroupEntriesThatCannotBeUsedAreSkipped) {
  bn::test::TestDeployment other;
  // This identity comes from a second deployment, not from the one the provider is started with.
  SubscriptionEntry foreign{other.opensslAgent("foreign pass")};
  std::string broken = foreign.yaml() +
                       "    - validate: oaep\n      publicCrt: x\n      isOwner: false\n"
                       "    - scope: [a]\n      publicCrt: x\n      isOwner: false\n"
                       "    - scope: [a]\n      validate: oidc\n      publicCrt: x\n      isOwner: false\n";
  // The good subscriptions are passed along with the broken entries, so the test can show that the
  // provider starts and that the usable ones are still imported.
  OAuth2Provider p(*deployment_, subscriptions(), false, {}, broken);
  const std::string out = p.out();
  // The texts are matched letter for letter, spelling included, so rewording a log line in the
  // agent means changing it here too.
  for (const char* line : {"invalid x509 certitificate. err:", ",continue importing the remaining list..",
                           "missing scope setting", "missing validate method", "oidc config missing"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_NE(out.find("keypair# " + owner_->uid), std::string::npos) << out;
  EXPECT_NE(out.find("keypair# " + user_->uid), std::string::npos) << out;
  EXPECT_EQ(clientCredentials(p, user_->uid, user_->pass).status, 200);
  // A skipped entry leaves no trace for clients: its uid gets the answer any unknown client gets,
  // even with its own passphrase.
  const std::string missing = "credential (" + foreign.id.uid + ") is not found.";
  EXPECT_EQ(errOf(clientCredentials(p, foreign.id.uid, "foreign pass")), missing + "|" + missing);
}

TEST_F(OAuth2Mode, StartFailures) {
  bn::test::TempDir home;
  home.write("none.yml", "bn-config:\n  conf:\n    mod: oauth2\n    apt: \"0\"\n");
  home.write("tls.yml", "bn-config:\n  conf:\n    mod: oauth2\n    apt: \"0\"\n    tls: true\n  authGroup: []\n");
  // Neither file lets the agent start: the first has no authGroup at all, and the second turns TLS
  // on with an empty group, which leaves no owner to supply a key pair. No provider object is
  // used, because run needs the agent to exit by itself.
  for (const auto& [file, line] : {std::pair{"none.yml", "auth group is invalid"}, {"tls.yml", "tls keypair is invalid."}}) {
    bn::test::ProcOptions o = bn::test::agentEnv(home, *deployment_);
    auto r = bn::test::run({BN_AGENT_BIN, "-cfg", file}, o);
    EXPECT_EQ(r.status, 1) << file;
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  }
}

// SIGTERM stops the provider like any mode: its listener drains and the process ends with the
// interrupt's line and status 1.
TEST_F(OAuth2Mode, SigtermStopsTheProvider) {
  OAuth2Provider p(*deployment_, subscriptions());
  // One request is answered first, so the signal reaches a provider that is already serving.
  EXPECT_EQ(clientCredentials(p, user_->uid, user_->pass).status, 200);
  EXPECT_EQ(p.stop(SIGTERM), 1) << p.out();
  const std::string out = p.out();
  // The line must be the very last output; anything printed after it fails the test.
  EXPECT_TRUE(out.ends_with(std::string(" [BN Agent] main pacakge exception: system interrupted.\n"))) << out;
}

TEST_F(OAuth2Mode, OidcSignInThroughTheOutsideProvider) {
  bn::test::StandIn outside("serviceCert: service.pem\noidc:\n  clients:\n"
                            "    - {id: gh-client, secret: gh-secret, token: gh-token, scope: \"read:user repo\"}\n",
                            false, {{"service.pem", owner_->chainPem}});
  bn::test::OpensslAgent id = deployment_->opensslAgent("oidc pass");
  SubscriptionEntry oidc{id, {"app.auth"}, "oidc"};
  oidc.oidc = "{domain: \"" + outside.url() + "\", authPath: /oidc/authorize, tokenPath: /oidc/token, "
              "clientId: gh-client, clientSecret: gh-secret, scopeIndex: {\"read:user\": app.auth}}";
  std::vector<SubscriptionEntry> subs = subscriptions();
  subs.push_back(oidc);
  OAuth2Provider p(*deployment_, subs);
  // The subscription's key is opened by its first client-credentials sign-in.
  ASSERT_EQ(clientCredentials(p, id.uid, id.pass).status, 200);

  auto start = httpGet(p.url() + "/oauth/authorize?" +
                       formOf({{"client_id", id.uid}, {"redirect_uri", kApp}, {"scope", "app.auth"}}));
  ASSERT_EQ(start.status, 301) << start.body;
  const std::string to = start.headers["location"];
  ASSERT_EQ(to.rfind(outside.url() + "/oidc/authorize?", 0), 0u) << to;
  EXPECT_EQ(queryParam(to, "client_id"), "gh-client");
  EXPECT_EQ(queryParam(to, "redirect_uri"), p.url() + "/oidc/github");
  // The request asked for app.auth; scopeIndex is applied backwards to get the outside name.
  EXPECT_EQ(queryParam(to, "scope"), "read:user");
  const std::string state = queryParam(to, "state");
  ASSERT_EQ(state.size(), 8u);

  // Seeing the redirect is not signing in: the state buys no token.
  auto early = exchange(p, state);
  EXPECT_EQ(errOf(early), "auth code is invalid:" + state + "|auth code is invalid:" + state);

  // The test plays the browser: it takes each Location and requests it itself, so every hop can be
  // checked on its own.
  auto approved = httpGet(to);
  ASSERT_EQ(approved.status, 302) << approved.body;
  const std::string ret = approved.headers["location"];
  ASSERT_EQ(ret.rfind(p.url() + "/oidc/github?", 0), 0u) << ret;
  auto returned = httpGet(ret);
  ASSERT_EQ(returned.status, 302) << returned.body;
  const std::string code = queryParam(returned.headers["location"], "auth_code");
  // Rebuilding the whole address from the code shows that the callback receives nothing besides
  // auth_code.
  ASSERT_EQ(returned.headers["location"], kApp + "?auth_code=" + code);
  auto tok = exchange(p, code);
  ASSERT_EQ(tok.status, 200) << tok.body;
  json t = json::parse(tok.body);
  // The token is issued for the subscription's own uid, not for a name from the outside provider.
  EXPECT_EQ(t["TokenStatus"]["DevId"], id.uid);
  EXPECT_EQ(introspect(p, t["access_token"], t["access_token"]).status, 200);

  // The return is single-use too, and a code the outside provider never issued fails its exchange.
  EXPECT_EQ(httpGet(ret).status, 401);
  // The first state is used up, so a new sign-in is started for a fresh one. This request names no
  // scope, which lets the next check see what the provider asks for by itself.
  auto again = httpGet(p.url() + "/oauth/authorize?" + formOf({{"client_id", id.uid}, {"redirect_uri", kApp}}));
  const std::string state2 = queryParam(again.headers["location"], "state");
  EXPECT_NE(queryParam(again.headers["location"], "scope").find("repo"), std::string::npos)
      << "scopes the outside provider reported are asked for next time";
  // The state is fresh, so the request gets as far as exchanging the code, and the made-up code is
  // what fails.
  auto forged = httpGet(p.url() + "/oidc/cfuaa?code=made-up&state=" + state2);
  EXPECT_EQ(forged.status, 400);
  EXPECT_EQ(errOf(forged), "oidc token call return blank.|oidc token call return blank.");
}

TEST_F(OAuth2Mode, TlsWithTheOwnersKeyPair) {
  const std::string pass = owner_->pass;
  // The passphrase is padded with spaces to 36 characters before encryption: one of 10 characters
  // gets 26 spaces. It must not be longer than 36, since the unsigned subtraction would wrap round
  // to a huge count.
  const std::string stamped = bn::crypto::timeStampEnc(pass + std::string(36 - pass.size(), ' ')).value();
  OAuth2Provider p(*deployment_, subscriptions(), true, {{"BN_CSC", stamped}});
  const std::string resolve = "agent.test:" + std::to_string(p.port()) + ":127.0.0.1";
  auto curl = [&](std::vector<std::string> args) {
    // The --resolve entry sends agent.test to loopback while curl still checks the certificate
    // against that name, and --noproxy keeps proxy settings out of the way. The -w format adds a
    // last line with the status, a space and the redirect address, which the checks below cut
    // apart.
    std::vector<std::string> argv{"curl", "-sS", "--noproxy", "*", "--cacert", deployment_->rootCertFile(),
                                  "--resolve", resolve, "-w", "\n%{http_code} %{redirect_url}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return bn::test::run(argv);
  };
  auto token = curl({"-u", user_->uid + ":" + user_->pass, "-d", "grant_type=client_credentials", p.url() + "/oauth/token"});
  ASSERT_EQ(token.status, 0) << token.err;
  ASSERT_NE(token.out.find("\n200 "), std::string::npos) << token.out;
  // The body is everything before the last newline, as the status line is appended after it.
  const std::string access = json::parse(token.out.substr(0, token.out.rfind('\n')))["access_token"];

  // The token is URL-encoded because it may hold characters that have a meaning of their own in a
  // form.
  auto checked = curl({"-H", "Authorization: Bearer " + access, "--data-urlencode", "token=" + access, p.url() + "/introspect"});
  EXPECT_NE(checked.out.find("\"DevId\":\"" + user_->uid + "\""), std::string::npos) << checked.out;

  auto signIn = curl({"-d", "usr_id=" + user_->uid, "--data-urlencode", "usr_pwd=" + user_->pass,
                      p.url() + "/oauth/authorize?client_id=" + owner_->uid + "&redirect_uri=" + kApp});
  // The redirect address is what follows the last space of the output. Without a redirect it is
  // empty, and the length check below then stops the test.
  const std::string code = queryParam(signIn.out.substr(signIn.out.rfind(' ') + 1), "auth_code");
  ASSERT_EQ(code.size(), 8u) << signIn.out;
  auto exchanged = curl({"-d", "grant_type=authorization_code&code=" + code, p.url() + "/oauth/token"});
  EXPECT_NE(exchanged.out.find("\"code\":\"" + code + "\""), std::string::npos) << exchanged.out;

  // Plain HTTP is not answered on the TLS port, and the certificate is the owner's.
  auto plain = httpGet("http://127.0.0.1:" + std::to_string(p.port()) + "/oauth/token");
  EXPECT_NE(plain.status, 200);
  // Empty input makes s_client finish after the handshake, and the second openssl prints the
  // subject of the certificate it was shown, which has to contain the owner's uid.
  auto cert = bn::test::run({"sh", "-c",
                             "openssl s_client -connect 127.0.0.1:" + std::to_string(p.port()) +
                                 " -servername agent.test </dev/null 2>/dev/null | openssl x509 -noout -subject"});
  EXPECT_NE(cert.out.find(owner_->uid), std::string::npos) << cert.out;
}

}  // namespace
