// The api mode's console in a real browser: headless Chromium signs in through the provider's login
// page, creates, configures, hires and fires an operation that carries a real tunnel, and logs out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/api.hpp"
#include "support/tunnel.hpp"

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

// The base64 SHA-256 of a certificate's public key, as browsers pin keys.
std::string spkiHash(const std::string& certPem) {
  bn::test::TempDir d;
  d.write("cert.pem", certPem);
  auto r = bn::test::run({"sh", "-c",
                          "openssl x509 -in cert.pem -pubkey -noout | openssl pkey -pubin -outform der | "
                          "openssl dgst -sha256 -binary | base64"},
                         [&] {
                           bn::test::ProcOptions o;
                           o.cwd = d.path();
                           return o;
                         }());
  std::string h = r.out;
  while (!h.empty() && (h.back() == '\n' || h.back() == ' ')) {
    h.pop_back();
  }
  return r.status == 0 ? h : "";
}

// Served over http and over https: the same flow, and over https a Secure session cookie.
TEST(Console, CreatesHiresAndFiresAnOperation) {
  if (std::string why = missingTool(); !why.empty()) {
    GTEST_SKIP() << "browser test skipped: " << why;
  }
  bn::test::TunnelRig rig;
  auto& gateway = rig.startGateway();
  rig.startServer(gateway, "s1", "x1");
  ASSERT_TRUE(rig.awaitSuperConns(gateway, 1));
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    bn::test::ApiModeRig api(rig.keys, tls);
    const std::string local = "127.0.0.1:" + std::to_string(bn::test::freePort());
    const std::string config = nlohmann::json{{"mod", "client"}, {"hst", bn::test::TunnelRig::gatewayUrl(gateway)},
                                              {"grp", "g1"},     {"aid", "c1"},
                                              {"tid", "s1"},     {"lpt", local},
                                              {"tkn", "agent-token"}, {"hca", ""}}
                                   .dump(2);

    const std::string shots = std::string(BN_BROWSER_DIR) + "/artifacts/" + (tls ? "https" : "http");
    fs::create_directories(shots);
    bn::test::ProcOptions o;
    o.cwd = BN_BROWSER_DIR;
    o.env = {{"BN_CONSOLE", api.console()}, {"BN_USER_ID", api.user().uid}, {"BN_PASS", api.user().pass},
             {"BN_CONFIG", config},         {"BN_LOCAL", local},           {"BN_PROBE", bn::test::binPath("netprobe")},
             {"BN_SHOTS", shots}};
    if (tls) {
      // the api mode serves its owner's certificate, the first of its chain
      const std::string& chain = api.owner().chainPem;
      const std::string end = "-----END CERTIFICATE-----";
      o.env["BN_SPKI"] = spkiHash(chain.substr(0, chain.find(end) + end.size()) + "\n");
      ASSERT_FALSE(o.env["BN_SPKI"].empty());
    }
    o.unset = {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"};
    auto r = bn::test::run({"node", "console.cjs"}, o, std::chrono::seconds(180));
    ASSERT_EQ(r.status, 0) << r.out << r.err << "\n--- api mode:\n" << api.proc().out();
    EXPECT_GT(fs::file_size(shots + "/console-configured.png"), 0u);
    EXPECT_GT(fs::file_size(shots + "/console-running.png"), 0u);
    // Neither the user's passphrase nor the client's token reached the api mode's log.
    EXPECT_EQ(api.proc().out().find(api.user().pass), std::string::npos);
    EXPECT_EQ(api.proc().out().find("agent-token"), std::string::npos);
  }
}

}  // namespace
