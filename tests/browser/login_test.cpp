// The login page in a real browser: headless Chromium, driven by Playwright, signs in on the real
// agent in the oauth2 mode, and the code it lands with is exchanged for a token.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/oauth2.hpp"

namespace {

namespace fs = std::filesystem;

std::string missingTool() {
  const char* chromium = std::getenv("BN_CHROMIUM");
  std::string browser = chromium && *chromium ? chromium : "/usr/bin/chromium";
  if (::access(browser.c_str(), X_OK) != 0) {
    return "no Chromium at " + browser + " (Debian package chromium)";
  }
  if (bn::test::run({"node", "--version"}).status != 0) {
    return "no node on PATH";
  }
  if (!fs::exists(fs::path(BN_BROWSER_DIR) / "node_modules" / "playwright-core")) {
    return std::string("playwright-core is not installed in ") + BN_BROWSER_DIR + " (npm install there)";
  }
  return "";
}

TEST(LoginPage, SignsInWithAWrongThenTheRightPassphrase) {
  if (std::string why = missingTool(); !why.empty()) {
    GTEST_SKIP() << "browser test skipped: " << why;
  }
  bn::test::TestDeployment deployment;
  bn::test::OpensslAgent owner = deployment.opensslAgent("owner pass");
  bn::test::OpensslAgent user = deployment.opensslAgent("a passphrase with blanks & signs");
  bn::test::SubscriptionEntry client{owner, {"app.auth", "admin"}};
  client.isOwner = true;
  bn::test::OAuth2Provider p(deployment, {client, bn::test::SubscriptionEntry{user}});
  // The application is not running: the browser only has to arrive at its address (a loopback one).
  const std::string app = p.url() + "/app/callback";

  const std::string shots = std::string(BN_BROWSER_DIR) + "/artifacts";
  fs::create_directories(shots);
  bn::test::ProcOptions o;
  o.cwd = BN_BROWSER_DIR;
  o.env = {{"BN_OAUTH2_URL", p.url()}, {"BN_CLIENT_ID", owner.uid}, {"BN_USER_ID", user.uid},
           {"BN_PASS", user.pass},     {"BN_REDIRECT", app},        {"BN_SHOTS", shots}};
  o.unset = {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"};
  auto r = bn::test::run({"node", "login.cjs"}, o, std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(fs::file_size(shots + "/login.png") > 0);
  EXPECT_TRUE(fs::file_size(shots + "/login-failed.png") > 0);

  const std::string prefix = "landed ";
  const std::string landed = r.out.substr(r.out.find(prefix) + prefix.size(), r.out.find('\n', r.out.find(prefix)) -
                                                                                  r.out.find(prefix) - prefix.size());
  ASSERT_EQ(landed.rfind(app + "?auth_code=", 0), 0u) << landed;
  const std::string code = bn::test::queryParam(landed, "auth_code");
  auto token = bn::test::httpPost(p.url() + "/oauth/token", "grant_type=authorization_code&code=" + code);
  ASSERT_EQ(token.status, 200) << token.body;
  auto t = nlohmann::json::parse(token.body);
  EXPECT_EQ(t["TokenStatus"]["DevId"], user.uid);
  EXPECT_FALSE(t["access_token"].get<std::string>().empty());
  // The passphrase never reached the provider's log.
  EXPECT_EQ(p.out().find(user.pass), std::string::npos);
}

}  // namespace
