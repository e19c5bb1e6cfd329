#include "settings/proxy.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "watcher/artifact.hpp"
#include "service/service.hpp"
#include "support/logcapture.hpp"
#include "support/standin.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

using bn::settings::chooseProxy;
using bn::schema::ParseUrl;

namespace {

// The env entries are views, so they must point at text that outlives the case; string literals
// do. Their order matters, as it stands for the order of the environment.
struct ProxyCase {
  const char* name;
  const char* target;
  std::vector<std::string_view> env;
  const char* proxy;  // "" = direct
};

TEST(ProxyChoice, FollowsTheEnvironmentRules) {
  // NO_PROXY is split at commas, its entries are trimmed, and each is searched for anywhere in the
  // host and port: " ample" is found in "svc.example:8443". The empty entry after a trailing comma
  // is contained in any text, so it switches the proxy off for every host.
  const ProxyCase cases[] = {
      {"http target takes HTTP_PROXY", "http://svc.example:80/x", {"HTTP_PROXY=http://p1:3128"}, "http://p1:3128"},
      {"lower-case name counts", "http://svc.example/x", {"http_proxy=http://p1:3128"}, "http://p1:3128"},
      {"https target ignores HTTP_PROXY", "https://svc.example/x", {"HTTP_PROXY=http://p1:3128"}, ""},
      {"http target ignores HTTPS_PROXY", "http://svc.example/x", {"HTTPS_PROXY=http://p1:3128"}, ""},
      {"first in environment order wins",
       "https://svc.example/x",
       {"https_proxy=http://lower:1", "HTTPS_PROXY=http://upper:2"},
       "http://lower:1"},
      {"first in environment order wins, other order",
       "https://svc.example/x",
       {"HTTPS_PROXY=http://upper:2", "https_proxy=http://lower:1"},
       "http://upper:2"},
      {"empty value does not count", "https://svc.example/x", {"HTTPS_PROXY=", "https_proxy=http://p:1"}, "http://p:1"},
      {"value trimmed of blanks", "https://svc.example/x", {"HTTPS_PROXY=  http://p:1 "}, "http://p:1"},
      {"NO_PROXY entry inside the host",
       "https://svc.example:8443/x",
       {"HTTPS_PROXY=http://p:1", "NO_PROXY=other, ample"},
       ""},
      {"NO_PROXY entry may hold the port",
       "https://svc.example:8443/x",
       {"HTTPS_PROXY=http://p:1", "no_proxy=example:8443"},
       ""},
      {"NO_PROXY entry elsewhere",
       "https://svc.example:8443/x",
       {"HTTPS_PROXY=http://p:1", "NO_PROXY=other"},
       "http://p:1"},
      {"trailing comma matches every host", "https://svc.example/x", {"NO_PROXY=other,", "HTTPS_PROXY=http://p:1"}, ""},
      {"proxy without scheme is not used", "https://svc.example/x", {"HTTPS_PROXY=//p:1"}, ""},
      {"unparsable proxy is not used", "https://svc.example/x", {"HTTPS_PROXY=127.0.0.1:3128"}, ""},
      {"no variables: direct", "https://svc.example/x", {"PATH=/bin"}, ""},
  };
  for (const auto& c : cases) {
    auto target = ParseUrl(c.target);
    ASSERT_TRUE(target) << c.name;
    auto proxy = chooseProxy(*target, c.env);
    // No proxy is turned into "", the table's mark for a direct connection.
    EXPECT_EQ(proxy ? proxy->String() : "", c.proxy) << c.name;
  }
}

TEST(ProxyChoice, LogsWhatItDecided) {
  bn::test::LogCapture log;
  auto target = ParseUrl("https://svc.example:8443/certs");
  chooseProxy(*target, {"HTTPS_PROXY=http://p:1"});
  EXPECT_TRUE(log.has("[https proxy HTTPS_PROXY is set for the target https://svc.example:8443/certs]")) << log.all();
  chooseProxy(*target, {"HTTPS_PROXY=http://p:1", "NO_PROXY=svc"});
  EXPECT_TRUE(log.has("[proxy has been unset for the url: https://svc.example:8443/certs]")) << log.all();
  chooseProxy(*target, {"HTTPS_PROXY=127.0.0.1:3128"});
  // An address without a scheme does not parse as a URL, and the parser's reason is logged.
  EXPECT_TRUE(log.has("first path segment in URL cannot contain colon")) << log.all();
  // Credentials of a proxy that cannot be parsed stay out of the log.
  chooseProxy(*target, {"HTTPS_PROXY=http://agent:s3cret@p:bad/x"});
  // The port "bad" is not a number, so the parse fails. The log still shows the address, with the
  // user and password replaced by "xxxxx".
  EXPECT_TRUE(log.has("http://xxxxx@p:bad/x")) << log.all();
  EXPECT_FALSE(log.has("s3cret")) << log.all();
}

TEST(ProxyChoice, WebSocketDialsUseTheProcessEnvironment) {
  bn::test::LogCapture log;
  ::setenv("HTTPS_PROXY", "http://wsproxy:8080", 1);
  ::unsetenv("https_proxy");
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  // A wss target follows the rules for https and a ws target those for http, so only the first
  // takes HTTPS_PROXY. The log line below names the target with its http scheme.
  EXPECT_EQ(bn::settings::ProxySetting("wss://gw.example/agent"), "http://wsproxy:8080");
  EXPECT_EQ(bn::settings::ProxySetting("ws://gw.example/agent"), "");
  EXPECT_TRUE(log.has("[http proxy was not used for the request:  http://gw.example/agent]")) << log.all();
  ::unsetenv("HTTPS_PROXY");
}

// A real proxy on loopback: the calls go through it, or around it, exactly as the rules say.
class ThroughProxy : public testing::Test {
 protected:
  void SetUp() override {
    clearProxyEnv();
    ::setenv("BN_CA_FILE", svc_.rootFile().c_str(), 1);
    rt_.start();
  }
  void TearDown() override {
    rt_.stop();
    clearProxyEnv();
    ::unsetenv("BN_CA_FILE");
  }
  static void clearProxyEnv() {
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(v);
    }
  }
  // GetPublicKey against the HTTPS service; the certificate text or "".
  std::string call(const std::string& base) {
    bn::settings::Config c;
    c.ServiceURL = *ParseUrl(base);
    c.live->setToken("t1");
    return bn::util::waitFor(rt_.io().get_executor(), bn::service::GetPublicKey(rt_, c));
  }
  size_t tunnels(const bn::test::Tinyproxy& proxy) const {
    std::string log = proxy.log(), needle = "CONNECT " + svc_.url().substr(std::string("https://").size());
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }

  // Members are destroyed in reverse order, so the runtime declared last goes before the service
  // and the proxy its calls use.
  bn::test::StandIn svc_{"serviceCert: cert.pem\ntokens:\n  - {token: t1}\n", true, {{"cert.pem", "PEM"}}};
  bn::test::Tinyproxy proxy_;
  bn::util::Runtime rt_{2};
};

TEST_F(ThroughProxy, HttpsCallsHonourTheProxyVariables) {
  ::setenv("HTTPS_PROXY", proxy_.url().c_str(), 1);
  EXPECT_EQ(call(svc_.url()), "PEM");
  EXPECT_EQ(tunnels(proxy_), 1u) << proxy_.log();

  ::setenv("NO_PROXY", "0.0.1", 1);  // part of the host 127.0.0.1
  EXPECT_EQ(call(svc_.url()), "PEM");
  ::setenv("NO_PROXY", "elsewhere,", 1);  // the empty entry matches every host
  EXPECT_EQ(call(svc_.url()), "PEM");
  // Still 1: neither of the two calls under NO_PROXY opened another tunnel.
  EXPECT_EQ(tunnels(proxy_), 1u) << proxy_.log();
  ::unsetenv("NO_PROXY");

  // Both spellings set: the first in the environment wins. A dead proxy shows which one was taken, and
  // a second proxy, with no open connection to reuse, that the other one was.
  std::string dead = "http://127.0.0.1:" + std::to_string(bn::test::freePort());
  bn::test::Tinyproxy second;
  // Both names must be gone before they are set again, so that the order of the two setenv calls
  // becomes their order in the environment.
  clearProxyEnv();
  ::setenv("https_proxy", second.url().c_str(), 1);
  ::setenv("HTTPS_PROXY", dead.c_str(), 1);
  EXPECT_EQ(call(svc_.url()), "PEM");
  EXPECT_EQ(tunnels(second), 1u) << second.log();
  clearProxyEnv();
  ::setenv("HTTPS_PROXY", dead.c_str(), 1);
  ::setenv("https_proxy", second.url().c_str(), 1);
  // The dead proxy now comes first and the call fails. There is no fallback to the second
  // variable, so the count for the other proxy stays at 1.
  EXPECT_EQ(call(svc_.url()), "");
  EXPECT_EQ(tunnels(second), 1u) << second.log();
}

TEST_F(ThroughProxy, HttpCallsTakeOnlyTheHttpVariables) {
  bn::test::StandIn plain("serviceCert: cert.pem\ntokens:\n  - {token: t1}\n", false, {{"cert.pem", "PEM"}});
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);  // not for http targets
  ::setenv("HTTP_PROXY", proxy_.url().c_str(), 1);
  EXPECT_EQ(call(plain.url()), "PEM");
  // A plain http call is not tunnelled: the client sends the proxy a GET with the full URL, which
  // is why the whole address appears in the log.
  EXPECT_NE(proxy_.log().find("GET " + plain.url() + "/certs/service"), std::string::npos) << proxy_.log();

  // Archive downloads choose their proxy the same way.
  bn::test::TempDir dir;
  EXPECT_FALSE(bn::watcher::DownloadArt(plain.url() + "/dist/agent.tar.gz", dir.file("a.tar.gz")));
  EXPECT_NE(proxy_.log().find("GET " + plain.url() + "/dist/agent.tar.gz"), std::string::npos) << proxy_.log();
}

}  // namespace
