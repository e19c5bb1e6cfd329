// The api mode as its users meet it: the real agent beside a real oauth2 provider, signed in
// through the provider's login form, asked the way curl asks, operations that carry a real tunnel.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "support/api.hpp"
#include "support/oauth2.hpp"
#include "support/tunnel.hpp"

namespace {

using bn::test::ApiAnswer;
using bn::test::ApiModeRig;
using bn::test::HeaderList;
using nlohmann::json;

// Flattens an error answer into one string, so that a table can compare both fields at once:
// {"err":"a","reason":"b"} becomes "a|b". A key that is absent counts as empty. Parsing is told
// not to throw, so a body that is not a JSON object is returned whole and shows up in the failed
// comparison.
std::string errOf(const ApiAnswer& a) {
  json j = json::parse(a.body, nullptr, false);
  return j.is_object() ? j.value("err", "") + "|" + j.value("reason", "") : a.body;
}

// The query keys of a URL in their order.
std::vector<std::string> queryKeys(const std::string& url) {
  std::vector<std::string> keys;
  // Without a '?' find gives npos, and npos + 1 is 0, so the whole text would be taken as the
  // query.
  std::string q = url.substr(url.find('?') + 1);
  // The bound is inclusive so that a trailing '&' still yields its empty last key. For "a=1&b" the
  // first pass cuts "a=1" and keeps "a", then at is 4 and no further '&' is found, so "b" is kept
  // and the loop breaks.
  for (size_t at = 0; at <= q.size();) {
    size_t amp = q.find('&', at);
    std::string piece = q.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    keys.push_back(piece.substr(0, piece.find('=')));
    if (amp == std::string::npos) {
      break;
    }
    at = amp + 1;
  }
  return keys;
}

// The deployment is made once for the suite and shared by its tests, while each test starts its
// own agent through an ApiModeRig. Operations and log output therefore never carry over from one
// test to the next.
class ApiMode : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A plain pointer, because gtest's suite hooks are static; it is valid from here until
    // TearDownTestSuite deletes it. The environment is exported before a test body can start an
    // agent.
    deployment_ = new bn::test::TestDeployment;
    deployment_->exportEnv();
  }
  static void TearDownTestSuite() { delete deployment_; }

  // A registered operation's id, from the Location and the body of initops.
  static std::string initOps(ApiModeRig& api, const std::string& cookie) {
    // The checks here are EXPECT and not ASSERT, since ASSERT can only be used in a function that
    // returns void. The id comes from the body, and the Location has to end in that same id.
    ApiAnswer made = api.call("POST", "/v1.1beta/webui/initops", "", {{"Cookie", cookie}});
    EXPECT_EQ(made.status, 201) << made.body;
    const std::string id = json::parse(made.body, nullptr, false).value("id", "");
    EXPECT_EQ(made.header("location"), "/v1.1beta/webui/config/" + id);
    EXPECT_EQ(id.size(), 36u) << made.body;
    return id;
  }

  static inline bn::test::TestDeployment* deployment_ = nullptr;
};

TEST_F(ApiMode, RequestsWithoutAUsableTokenAreSentToSignIn) {
  ApiModeRig api(*deployment_);
  const std::string cookie = api.signIn();
  ASSERT_FALSE(cookie.empty()) << api.proc().out();
  // The cookie is "name=token". Cutting at the first '=' keeps any '=' that belongs to the token
  // itself.
  const std::string token = cookie.substr(cookie.find('=') + 1);

  struct Case {
    const char* name;
    HeaderList headers;
  };
  // The valid token stands where it must not count: alone in a single Authorization field, or in
  // the first of two. Together with the two-field request after the loop, where the first field is
  // junk and the second is valid, this pins down that only the second field is read.
  const Case cases[] = {
      {"nothing", {}},
      {"one Authorization field", {{"Authorization", token}}},
      {"a refused cookie", {{"Cookie", "bn-config=not-a-token"}}},
      {"two fields, the second refused", {{"Authorization", token}, {"Authorization", "forged"}}},
  };
  for (const Case& c : cases) {
    // The query x=1 is there to be dropped: the redirect_uri expected below is the path alone.
    ApiAnswer a = api.call("GET", "/v1.1beta/webui/list?x=1", "", c.headers);
    EXPECT_EQ(a.status, 301) << c.name << ": " << a.body;
    EXPECT_EQ(a.header("cache-control"), "no-store") << c.name;
    const std::string to = a.header("location");
    // rfind with position 0 can match only at the start, so this is a "begins with" test.
    EXPECT_EQ(to.rfind(api.provider().url() + "/oauth/authorize?", 0), 0u) << c.name << ": " << to;
    // The order is compared as well as the set of keys; the expected order is alphabetical.
    EXPECT_EQ(queryKeys(to), (std::vector<std::string>{"client_id", "login_hint", "redirect_uri", "response_type",
                                                       "scope"}))
        << to;
    EXPECT_EQ(bn::test::queryParam(to, "client_id"), api.owner().uid);
    EXPECT_EQ(bn::test::queryParam(to, "redirect_uri"), api.url() + "/v1.1beta/webui/list");
    EXPECT_EQ(bn::test::queryParam(to, "response_type"), "code");
    EXPECT_EQ(bn::test::queryParam(to, "login_hint"), R"({"origin":"bn-config"})");
    EXPECT_EQ(bn::test::queryParam(to, "scope"), "app.auth");
  }

  // Exactly two fields: the second one's token signs in and sets the session again.
  ApiAnswer two = api.call("GET", "/v1.1beta/webui", "", {{"Authorization", "ignored"}, {"Authorization", token}});
  EXPECT_EQ(two.status, 200) << two.body;
  // The cookie set again has the same name and value as the one from the sign-in, so the token
  // given is kept and not exchanged for a new one.
  EXPECT_EQ(two.header("set-cookie").rfind(cookie + "; Expires=", 0), 0u) << two.header("set-cookie");
  // A code the provider never made leads back to the sign-in, like no code.
  EXPECT_EQ(api.call("GET", "/v1.1beta/webui?auth_code=nothing").status, 301);
  EXPECT_EQ(api.call("GET", "/v1.1beta/webui?code=a&state=b").status, 301);
  // Neither a token nor a code ends up in the log.
  EXPECT_EQ(api.proc().out().find(token), std::string::npos);
}

TEST_F(ApiMode, SessionCookieAndRoutes) {
  ApiModeRig api(*deployment_);
  const std::string cookie = api.signIn();
  ASSERT_FALSE(cookie.empty()) << api.proc().out();
  const HeaderList session{{"Cookie", cookie}};

  ApiAnswer console = api.call("GET", "/v1.1beta/webui", "", session);
  ASSERT_EQ(console.status, 200);
  const std::string set = console.header("set-cookie");
  EXPECT_NE(set.find("; HttpOnly"), std::string::npos) << set;
  EXPECT_NE(set.find("; SameSite=Lax"), std::string::npos) << set;
  // This request came over plain http with no sign of a proxy, and a browser would not send a
  // Secure cookie back over http.
  EXPECT_EQ(set.find("Secure"), std::string::npos) << set;
  // With no Path attribute a browser derives it from the request path up to its last slash. For
  // /v1.1beta/webui that is /v1.1beta, which also covers /v1.1beta/logout.
  EXPECT_EQ(set.find("Path"), std::string::npos) << set;
  EXPECT_NE(console.body.find("<title>Agent operations</title>"), std::string::npos);
  // Behind a proxy the cookie is sent over https only.
  EXPECT_NE(api.call("GET", "/v1.1beta/webui", "", {{"Cookie", cookie}, {"X-Forwarded-For", "10.0.0.1"}})
                .header("set-cookie")
                .find("; Secure"),
            std::string::npos);
  // No session is passed here: unlike the console, the script is served without signing in.
  EXPECT_NE(api.call("GET", "/v1.1beta/assets/app.js").body.find("initops"), std::string::npos);

  const std::string id = initOps(api, cookie);
  struct Case {
    const char* name;
    std::string method, path;
    long status;
    std::string want;  // err|reason
  };
  // The id is registered but has no configuration yet, which is a different error from an id that
  // does not exist ("nope"). The status matters as much as the text: an unknown id gives 401 when
  // its settings are read by GET, but 500 on the other routes.
  const Case cases[] = {
      {"other entry", "GET", "/v1.1beta/other/hire", 404, "no found.|not found."},
      {"config by DELETE", "DELETE", "/v1.1beta/webui/config/" + id, 401, "unsupported method|unsupported"},
      {"fire registered only", "POST", "/v1.1beta/webui/fire/" + id, 500, "agent is invalid|invalid"},
      {"hire registered only", "POST", "/v1.1beta/webui/hire/" + id, 500,
       "agent operation not found|operation not found"},
      {"settings registered only", "GET", "/v1.1beta/webui/config/" + id, 500,
       "agent operation not found|operation not found"},
      {"settings unknown", "GET", "/v1.1beta/webui/config/nope", 401,
       "operation unauthorised|operation unauthorised."},
      {"hire unknown", "POST", "/v1.1beta/webui/hire/nope", 500, "operation unauthorised|operation unauthorised."},
      {"status unknown", "GET", "/v1.1beta/webui/status/nope", 500, "operation unauthorised|operation unauthorised."},
      {"config unknown", "POST", "/v1.1beta/webui/config/nope", 500,
       "operation unauthorised|operation unauthorised."},
      // What changes an operation is never reached by a GET (a cross-site link or image).
      {"hire by GET", "GET", "/v1.1beta/webui/hire/" + id, 401, "unsupported method|unsupported"},
      {"fire by GET", "GET", "/v1.1beta/webui/fire/" + id, 401, "unsupported method|unsupported"},
      {"initops by GET", "GET", "/v1.1beta/webui/initops", 401, "unsupported method|unsupported"},
  };
  for (const Case& c : cases) {
    ApiAnswer a = api.call(c.method, c.path, "", session);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(errOf(a), c.want) << c.name;
  }
  // Asked after the table, so it also shows that the refused calls, DELETE and fire among them,
  // left the operation as it was.
  ApiAnswer st = api.call("GET", "/v1.1beta/webui/status/" + id, "", session);
  EXPECT_EQ(json::parse(st.body), (json{{"status", "ok"}, {"state", "registered"}}));
  ApiAnswer me = api.call("GET", "/v1.1beta/webui/me", "", session);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(json::parse(me.body)["userId"], api.user().uid);

  // Log out: the cookie is deleted and the page served.
  ApiAnswer out = api.call("GET", "/v1.1beta/logout", "", session);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.header("set-cookie").rfind("bn-config=; Max-Age=0", 0), 0u) << out.header("set-cookie");
  EXPECT_NE(out.body.find("signed out"), std::string::npos);
}

TEST_F(ApiMode, RefusedConfigurationKeysStartNothing) {
  ApiModeRig api(*deployment_);
  const std::string cookie = api.signIn();
  ASSERT_FALSE(cookie.empty()) << api.proc().out();
  const HeaderList session{{"Cookie", cookie}};
  const std::string id = initOps(api, cookie);
  // The members of a valid body without the braces, so that the loop can add one key at a time:
  // {client, "ver": true}.
  const std::string client = R"("mod": "client", "hst": "ws://127.0.0.1:9/agent", "grp": "g", "aid": "a",
                                 "tid": "t", "lpt": "127.0.0.1:0", "tkn": "x", "hca": "")";
  const char* refused[] = {
      R"("ver": true)",       R"("inf": true)",          R"("gen": true)",     R"("sgn": true)",
      R"("rnw": true)",       R"("vfy": true)",          R"("pvd": true)",     R"("gsg": true)",
      R"("vsg": true)",       R"("enc": true)",          R"("dec": true)",     R"("vld": true)",
      R"("fup": "a:b")",      R"("fdw": "a:b")",         R"("plg": true)",     R"("wtr": true)",
      R"("dae": true)",       R"("pxy": true)",          R"("cfg": "x.yml")",  R"("out": "x.properties")",
      R"("env": true)",       R"("mod": "api")",         R"("mod": "oauth2")",
  };
  for (const char* key : refused) {
    // Last, so that a refused mode is the one the body gives.
    ApiAnswer a = api.call("POST", "/v1.1beta/webui/config/" + id, "{" + client + ", " + key + "}", session);
    EXPECT_EQ(a.status, 400) << key << ": " << a.body;
  }
  // Nothing of the refused bodies was stored: the settings still answer 500, as for an operation
  // that was only registered.
  EXPECT_EQ(api.call("GET", "/v1.1beta/webui/config/" + id, "", session).status, 500);
  // Index 0 is enough, as this agent has had a single operation registered.
  EXPECT_EQ(json::parse(api.call("GET", "/v1.1beta/webui/list", "", session).body)[0]["state"], "registered");
  EXPECT_EQ(api.proc().out().find("client is listening"), std::string::npos);
  EXPECT_TRUE(api.proc().running());
  // The same body without the key is accepted.
  EXPECT_EQ(api.call("POST", "/v1.1beta/webui/config/" + id, "{" + client + "}", session).status, 200);
}

TEST_F(ApiMode, OperationsCarryATunnelAndEndWhenFired) {
  bn::test::TunnelRig rig;
  auto& gateway = rig.startGateway();
  rig.startServer(gateway, "s1", "x1");
  // The server has to be connected to the gateway before a client is hired, or the round trips
  // below would have no far end.
  ASSERT_TRUE(rig.awaitSuperConns(gateway, 1));
  // Built on the tunnel rig's keys and not on the suite's deployment_, so that the agent and the
  // gateway work from the same set.
  ApiModeRig api(rig.keys);
  const std::string cookie = api.signIn();
  ASSERT_FALSE(cookie.empty()) << api.proc().out();
  const HeaderList session{{"Cookie", cookie}};
  // Only the local port varies between configurations. The target "s1" is the server started
  // above, so a client that listens on any of these ports reaches the same far end.
  auto configOf = [&](int port) {
    return json{{"mod", "client"}, {"hst", bn::test::TunnelRig::gatewayUrl(gateway)}, {"grp", "g1"}, {"aid", "c1"},
                {"tid", "s1"},     {"lpt", "127.0.0.1:" + std::to_string(port)},       {"tkn", "agent-token"},
                {"hca", ""}}
        .dump();
  };
  // True only if the probe gets through the tunnel by way of the local port and exits with 0. An
  // open port alone would not show that.
  auto roundTrip = [&](int port) {
    return rig.probe({"setup", "127.0.0.1:" + std::to_string(port), "1"}, std::chrono::seconds(5)).status == 0;
  };
  auto post = [&](const std::string& op, const std::string& id) {
    return api.call("POST", "/v1.1beta/webui/" + op + "/" + id, "", session);
  };

  const std::string id = initOps(api, cookie);
  const int port = bn::test::freePort();
  ApiAnswer conf = api.call("POST", "/v1.1beta/webui/config/" + id, configOf(port), session);
  ASSERT_EQ(conf.status, 200) << conf.body;
  json settings = json::parse(conf.body);
  EXPECT_EQ(settings["clientType"], "client");
  EXPECT_EQ(settings["targetServerId"], "s1");
  EXPECT_EQ(settings["CFToken"], "");  // the token stays with the role
  // Searches the whole answer, so the token may not turn up under another key either.
  EXPECT_EQ(conf.body.find("agent-token"), std::string::npos);
  EXPECT_FALSE(bn::test::accepts(port));  // configured, not hired

  ASSERT_EQ(post("hire", id).body, R"({"status":"running"})");
  EXPECT_TRUE(roundTrip(port)) << api.proc().out();
  // Hiring what runs starts nothing more.
  EXPECT_EQ(post("hire", id).status, 200);
  EXPECT_EQ(post("resume", id).status, 200);
  EXPECT_TRUE(roundTrip(port));

  // Suspend stops the role; resume builds it anew and it serves again.
  EXPECT_EQ(post("suspend", id).body, R"({"status":"stop"})");
  // The answer to suspend may come before the listener is closed, hence the wait instead of a
  // single look.
  EXPECT_TRUE(bn::test::eventually([&] { return !bn::test::accepts(port); }));
  EXPECT_EQ(post("resume", id).body, R"({"status":"running"})");
  EXPECT_TRUE(roundTrip(port)) << api.proc().out();

  // A new configuration takes effect on the running role.
  const int moved = bn::test::freePort();
  EXPECT_EQ(api.call("PUT", "/v1.1beta/webui/config/" + id, configOf(moved), session).body,
            R"({"status":"updated"})");
  EXPECT_TRUE(bn::test::eventually([&] { return !bn::test::accepts(port); }));
  // No hire in between: a PUT moves the running role to the new port by itself, unlike the POST
  // further down.
  EXPECT_TRUE(roundTrip(moved)) << api.proc().out();
  EXPECT_EQ(json::parse(api.call("GET", "/v1.1beta/webui/config/" + id, "", session).body)["targetServerId"], "s1");
  // A bad one is refused and changes nothing.
  EXPECT_EQ(api.call("PUT", "/v1.1beta/webui/config/" + id, R"({"mod": "client"})", session).status, 500);
  EXPECT_TRUE(roundTrip(moved));

  // Posting a configuration over a running role stops it first.
  EXPECT_EQ(api.call("POST", "/v1.1beta/webui/config/" + id, configOf(port), session).status, 200);
  EXPECT_TRUE(bn::test::eventually([&] { return !bn::test::accepts(moved); }));
  // After a POST the operation is configured but stopped, and it has to be hired again before it
  // serves.
  EXPECT_EQ(json::parse(api.call("GET", "/v1.1beta/webui/status/" + id, "", session).body)["state"], "ready");

  // A start that fails answers with its reason: the port is taken.
  bn::test::TakenPort taken;
  // Accepted although the port is taken, because the address is bound only when the operation is
  // hired.
  EXPECT_EQ(api.call("POST", "/v1.1beta/webui/config/" + id, configOf(taken.port()), session).status, 200);
  ApiAnswer refused = post("hire", id);
  EXPECT_EQ(refused.status, 500);
  // The system's own text for EADDRINUSE has to reach the caller.
  EXPECT_NE(refused.body.find("Address already in use"), std::string::npos) << refused.body;

  // The failed start does not spoil the operation: the same id takes a new configuration and runs.
  EXPECT_EQ(api.call("POST", "/v1.1beta/webui/config/" + id, configOf(port), session).status, 200);
  ASSERT_EQ(post("hire", id).status, 200);
  EXPECT_TRUE(roundTrip(port));
  EXPECT_EQ(post("fire", id).body, R"({"status":"removed"})");
  EXPECT_TRUE(bn::test::eventually([&] { return !bn::test::accepts(port); }));
  EXPECT_EQ(json::parse(api.call("GET", "/v1.1beta/webui/list", "", session).body), json::array());
  // Once removed, the id is treated like one that never existed, with the same error as "nope"
  // gets in SessionCookieAndRoutes.
  EXPECT_EQ(errOf(post("fire", id)), "operation unauthorised|operation unauthorised.");

  // An interrupt ends the mode with the operations it runs.
  const std::string last = initOps(api, cookie);
  // The port can be used again because the wait after fire saw it closed.
  ASSERT_EQ(api.call("POST", "/v1.1beta/webui/config/" + last, configOf(port), session).status, 200);
  ASSERT_EQ(post("hire", last).status, 200);
  EXPECT_TRUE(roundTrip(port));
  EXPECT_EQ(api.proc().stop(SIGINT, std::chrono::seconds(15)), 1) << api.proc().out();
  // One look is enough here, since the process that held the port has already ended.
  EXPECT_FALSE(bn::test::accepts(port));
}

}  // namespace

namespace {

// Uses a deployment of its own, as it stands outside the ApiMode fixture and its shared one.
TEST(ApiModeTls, SignsInAndServesOverHttps) {
  bn::test::TestDeployment deployment;
  ApiModeRig api(deployment, true);
  EXPECT_EQ(api.url().rfind("https://", 0), 0u);
  const std::string cookie = api.signIn();
  ASSERT_FALSE(cookie.empty()) << api.proc().out() << api.proc().err();
  ApiAnswer console = api.call("GET", "/v1.1beta/webui", "", {{"Cookie", cookie}});
  ASSERT_EQ(console.status, 200) << console.body;
  // Over TLS the session cookie is never sent in the clear.
  EXPECT_NE(console.header("set-cookie").find("; Secure"), std::string::npos) << console.header("set-cookie");
  EXPECT_EQ(api.call("POST", "/v1.1beta/webui/initops", "", {{"Cookie", cookie}}).status, 201);
  // Plain HTTP on the TLS port gets no answer from the mode.
  EXPECT_NE(bn::test::apiRequest("GET", "http://127.0.0.1:" + api.url().substr(api.url().rfind(':') + 1) +
                                            "/v1.1beta/webui")
                .status,
            200);
}

}  // namespace
