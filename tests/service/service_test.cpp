// The service and provider calls against the stand-in service, over HTTP and over HTTPS with a test
// root: what each call sends, what it makes of the answer, and how each failure ends.
#include "service/service.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/logcapture.hpp"
#include "support/standin.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

using bn::settings::Config;
using bn::schema::ParseUrl;
using bn::test::LogCapture;
using bn::test::StandIn;
using nlohmann::json;

namespace {

const char* const kServiceConfig = R"(
serviceCert: service.pem
serviceKey: service.key
record: true
tokens:
  - {token: gw-token, status: "192001", code: "200", devId: dev-gw}
  - {token: agent-token, status: "192001", code: "201", devId: dev-agent}
agents:
  - {id: cli1, groups: [g1, g2]}
  - {id: srv1, groups: [g2, g3]}
oauth:
  clients:
    - {id: cid, secret: "s3cret &+/", token: issued-token, expiresIn: 1200}
    - {id: empty, secret: x, token: ""}
answers:
  - {method: GET, path: /at210/certs/service, status: 210, body: PEM-210}
  - {method: GET, path: /at211/certs/service, status: 211, body: refused-211}
  - {method: POST, path: /at503/api/token/validate, status: 503, body: down}
)";
// One deployment (cell key, root) for every test here; the service's identity is issued under it.
const bn::test::TestDeployment& deployment() {
  static const bn::test::TestDeployment d;
  return d;
}
const std::map<std::string, std::string>& identity() { return bn::test::serviceIdentity(deployment()); }

// An agent process of the deployment, talking to a stand-in service.
class ServiceTest : public testing::Test {
 protected:
  void start(const std::string& config, bool tls) {
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(v);
    }
    deployment().exportEnv();
    svc_ = std::make_unique<StandIn>(config, tls, identity(), deployment().env());
    if (tls) {
      ::setenv("BN_CA_FILE", svc_->rootFile().c_str(), 1);
    } else {
      ::unsetenv("BN_CA_FILE");
    }
    rt_.start();
  }
  void TearDown() override {
    rt_.stop();
    ::unsetenv("BN_CA_FILE");
  }

  template <class T>
  T wait(bn::service::Call<T> call) {
    return bn::util::waitFor(rt_.io().get_executor(), std::move(call));
  }

  std::shared_ptr<Config> config(const std::string& base, const std::string& token = "gw-token") {
    auto c = std::make_shared<Config>();
    c->ServiceURL = *ParseUrl(base);
    c->Zone = "z1";
    c->live->setToken(token);
    return c;
  }
  std::shared_ptr<Config> gateway(const std::string& id) {
    auto c = config(svc_->url());
    c->ClientType = "gateway";
    c->GatewayID = id;
    c->ReferenceID = "x0";
    c->GatewayHost = *ParseUrl("https://" + id + ".example:8443");
    return c;
  }
  std::shared_ptr<Config> server(const std::string& zone = "z1") {
    auto c = config(svc_->url(), "agent-token");
    c->ClientType = "server";
    c->Zone = zone;
    return c;
  }
  // A server's exchange with a fresh sealed nonce.
  std::optional<bn::schema::GatewayList> exchange(const std::shared_ptr<Config>& srv) {
    bn::schema::GatewayReport report;
    report.GatewayList.emplace();
    report.EncryptedData = wait(bn::service::GetEncryptedKey(rt_, *srv, "n0nc"));
    return wait(bn::service::ExchangeGatewayList(rt_, *srv, bn::schema::ToJson(report)));
  }

  json requests() { return json::parse(svc_->get("/standin/requests")); }
  json lastRequest() { return requests().back(); }
  size_t count(const std::string& target) {
    size_t n = 0;
    for (const auto& r : requests()) {
      n += r["target"] == target;
    }
    return n;
  }

  std::unique_ptr<StandIn> svc_;
  bn::util::Runtime rt_{2};
  LogCapture log_;
};

class ServiceCalls : public ServiceTest, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { start(kServiceConfig, GetParam()); }
};

TEST_P(ServiceCalls, ServiceCallsSendTheSpecifiedRequests) {
  auto c = config(svc_->url());

  EXPECT_EQ(wait(bn::service::GetPublicKey(rt_, *c)), identity().at("service.pem"));
  json r = lastRequest();
  EXPECT_EQ(r["method"], "GET");
  EXPECT_EQ(r["target"], "/certs/service");
  EXPECT_EQ(r["headers"]["Authorization"], "Basic gw-token");
  EXPECT_EQ(r["headers"]["Quarro-Zone-Id"], "z1");

  EXPECT_EQ(wait(bn::service::GetPublicKeyUsrApi(rt_, *c)), identity().at("service.pem"));
  r = lastRequest();
  EXPECT_EQ(r["target"], "/api/pubkey");
  EXPECT_EQ(r["headers"]["Authorization"], "Bearer gw-token");

  // Agents' tokens are checked within the gateway's zone; the gateway asks for groups with its own.
  auto st = wait(bn::service::TokenValidation(rt_, *c, "agent-token"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Status, "192001");
  EXPECT_EQ(st->Code, "201");
  EXPECT_EQ(st->DevId, "dev-agent");
  r = lastRequest();
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["target"], "/api/token/validate");
  EXPECT_EQ(r["headers"]["Authorization"], "Bearer agent-token");
  EXPECT_EQ(r["headers"]["Quarro-Zone-Id"], "z1");
  EXPECT_EQ(r["headers"]["Content-Length"], "0");
  EXPECT_FALSE(r["headers"].contains("Content-Type")) << r.dump();
  EXPECT_EQ(r["body"], "");

  auto groups = wait(bn::service::GroupValidation(rt_, *c, "cli1", "srv1"));
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->Name, "cli1");
  EXPECT_EQ(groups->GroupIds, std::vector<std::string>{"g2"});
  r = lastRequest();
  EXPECT_EQ(r["method"], "GET");
  EXPECT_EQ(r["target"], "/admin/accounts/validate?agtId1=cli1&agtId2=srv1");
  EXPECT_EQ(r["headers"]["Authorization"], "Basic gw-token");
}

TEST_P(ServiceCalls, ProviderCallsSendOrderedForms) {
  auto provider = *ParseUrl(svc_->url() + "/any/path?keep=1");
  auto tk = wait(bn::service::TokenRefresh(rt_, "cid", "s3cret &+/", provider));
  ASSERT_TRUE(tk);
  EXPECT_EQ(tk->AccessToken, "issued-token");
  EXPECT_EQ(tk->ExpiresIn, 1200);
  EXPECT_EQ(provider.Path, "/oauth/token");  // the caller's record keeps the endpoint
  json r = lastRequest();
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["target"], "/oauth/token?keep=1");
  EXPECT_EQ(r["headers"]["Content-Type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(r["body"],
            "client_id=cid&client_secret=s3cret+%26%2B%2F&grant_type=client_credentials&response_type=token");

  auto introspect = *ParseUrl(svc_->url());
  auto st = wait(bn::service::TokenValidationV2(rt_, &introspect, "gw-token", "agent-token"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->DevId, "dev-agent");
  EXPECT_EQ(introspect.Path, "/introspect");
  r = lastRequest();
  EXPECT_EQ(r["target"], "/introspect");
  EXPECT_EQ(r["headers"]["Authorization"], "Bearer gw-token");
  EXPECT_EQ(r["headers"]["Content-Type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(r["body"], "token=agent-token");

  auto oidc = wait(bn::service::FetchOIDCTokenByCode(rt_, "cid", "s3cret &+/", "c0de", svc_->url() + "/oauth/token"));
  ASSERT_TRUE(oidc);
  EXPECT_EQ((*oidc)["access_token"], "issued-token");
  EXPECT_EQ((*oidc)["scope"], "agent");
  EXPECT_EQ(oidc->count("expires_in"), 0u);  // only text values
  r = lastRequest();
  EXPECT_EQ(r["headers"]["Accept"], "application/json");
  EXPECT_EQ(r["body"], "client_id=cid&client_secret=s3cret+%26%2B%2F&code=c0de");
}

TEST_P(ServiceCalls, FailuresGiveTheEmptyResultAndTheirLogLine) {
  // Up to 210 is success; above, the body is logged and the call fails.
  EXPECT_EQ(wait(bn::service::GetPublicKey(rt_, *config(svc_->url() + "/at210"))), "PEM-210");
  EXPECT_EQ(wait(bn::service::GetPublicKey(rt_, *config(svc_->url() + "/at211"))), "");
  EXPECT_TRUE(log_.has("[refused-211]")) << log_.all();
  EXPECT_TRUE(log_.has("[GetPublicKey get cert call failed.]")) << log_.all();

  // The path is appended unchanged, so a trailing "/" doubles it.
  EXPECT_EQ(wait(bn::service::GetPublicKeyUsrApi(rt_, *config(svc_->url() + "/"))), "");
  EXPECT_EQ(lastRequest()["target"], "//api/pubkey");
  EXPECT_TRUE(log_.has("[GetPublicKeyUsrApi get public key with user credential call failed.]")) << log_.all();

  EXPECT_FALSE(wait(bn::service::TokenValidation(rt_, *config(svc_->url()), "unknown-token")));
  EXPECT_TRUE(log_.has("[TokenValidation token validation call failed.]")) << log_.all();

  EXPECT_FALSE(wait(bn::service::GroupValidation(rt_, *config(svc_->url()), "cli1", "stranger")));
  EXPECT_TRUE(log_.has("[GroupValidation group validation call failed.]")) << log_.all();

  // A token answer without an access token fails with the answer as the text.
  auto provider = *ParseUrl(svc_->url());
  EXPECT_FALSE(wait(bn::service::TokenRefresh(rt_, "empty", "x", provider)));
  EXPECT_TRUE(log_.has("\"access_token\":\"\"")) << log_.all();
  EXPECT_FALSE(wait(bn::service::TokenRefresh(rt_, "cid", "wrong", provider)));
  EXPECT_TRUE(log_.has("[TokenRefresh token refresh failed.]")) << log_.all();
  EXPECT_FALSE(wait(bn::service::FetchOIDCTokenByCode(rt_, "cid", "wrong", "c0de", svc_->url() + "/oauth/token")));

  EXPECT_FALSE(wait(bn::service::TokenValidationV2(rt_, nullptr, "gw-token", "agent-token")));
  EXPECT_TRUE(log_.has("[TokenValidationV2 invalid oauth instance]")) << log_.all();
  bn::schema::Url empty;
  EXPECT_FALSE(wait(bn::service::TokenValidationV2(rt_, &empty, "gw-token", "agent-token")));
  EXPECT_TRUE(log_.has("[TokenValidationV2 invalid oauth URL]")) << log_.all();

  // A role that fetches no certificate cannot encrypt.
  auto xclient = config(svc_->url());
  xclient->ClientType = "x:client";
  size_t before = requests().size();
  EXPECT_EQ(wait(bn::service::GetEncryptedKey(rt_, *xclient, "abcd")), "");
  EXPECT_TRUE(log_.has("[GetEncryptedKey received empty cert from the service.]")) << log_.all();
  EXPECT_EQ(requests().size(), before);

  // Nothing secret reached a log line.
  for (const char* secret : {"gw-token", "agent-token", "issued-token", "s3cret"}) {
    EXPECT_FALSE(log_.has(secret)) << secret << "\n" << log_.all();
  }
}

// A caller can tell a service that said no from one that could not answer: no answer at all, or a
// server error as a proxy gives for a service that is down.
TEST_P(ServiceCalls, ReachTellsARefusalFromNoAnswer) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(bn::test::freePort());
  struct Case {
    std::string base, token;
    bool failed;
    std::string reason;  // its start
  };
  const Case cases[] = {
      {svc_->url(), "agent-token", false, ""},
      {svc_->url(), "unknown-token", false, ""},
      {svc_->url() + "/at503", "agent-token", true, "status 503"},
      {dead, "agent-token", true, "POST \"" + dead + "/api/token/validate\": "},
  };
  for (const Case& c : cases) {
    bn::service::Reach reach;
    (void)wait(bn::service::TokenValidation(rt_, *config(c.base), c.token, &reach));
    EXPECT_EQ(reach.failed, c.failed) << c.base << " " << c.token;
    EXPECT_TRUE(reach.reason.starts_with(c.reason)) << reach.reason;
  }
}

TEST_P(ServiceCalls, OAuthTokenIsReusedWithinItsWindow) {
  auto provider = *ParseUrl(svc_->url());
  std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  bn::schema::Token cached;
  cached.AccessToken = "cached-token";

  cached.ExpiresIn = now + 600;  // expires in 10 minutes: inside the window
  size_t before = requests().size();
  EXPECT_EQ(wait(bn::service::GetOAuthToken(rt_, "cid", "s3cret &+/", provider, cached)), "cached-token");
  EXPECT_EQ(requests().size(), before);

  for (std::int64_t expiry : {now - 1, now + 1800, std::int64_t(1200)}) {  // expired, not yet in window, a lifetime
    cached.ExpiresIn = expiry;
    log_.clear();
    EXPECT_EQ(wait(bn::service::GetOAuthToken(rt_, "cid", "s3cret &+/", provider, cached)), "issued-token");
    EXPECT_TRUE(log_.has("token expired on ")) << log_.all();
    EXPECT_TRUE(log_.has(". renewing token..")) << log_.all();
  }
  EXPECT_EQ(wait(bn::service::GetOAuthToken(rt_, "cid", "s3cret &+/", provider, std::nullopt)), "issued-token");
  EXPECT_EQ(wait(bn::service::GetOAuthToken(rt_, "cid", "", provider, std::nullopt)), "");
  EXPECT_TRUE(log_.has("[client secret unavailable. relaunch agent to reset.]")) << log_.all();
}

TEST_P(ServiceCalls, HttpsTrustsTheSystemStoreAndTheExtraCaFileOnly) {
  if (!GetParam()) {
    GTEST_SKIP() << "HTTPS only";
  }
  auto c = config(svc_->url());
  ::unsetenv("BN_CA_FILE");  // the test root is in no system store
  EXPECT_EQ(wait(bn::service::GetPublicKey(rt_, *c)), "");
  EXPECT_TRUE(log_.has("[GetPublicKey get cert call failed.]")) << log_.all();

  bn::test::TempDir dir;
  dir.write("bad.pem", "not a certificate\n");
  ::setenv("BN_CA_FILE", dir.file("bad.pem").c_str(), 1);
  log_.clear();
  EXPECT_EQ(wait(bn::service::GetPublicKey(rt_, *c)), "");
  EXPECT_TRUE(log_.has("no PEM certificate in the CA file of BN_CA_FILE")) << log_.all();
}

TEST_P(ServiceCalls, UsageReportsCarryANonceSealedForTheService) {
  auto gw = gateway("aa-bb");
  auto answer = wait(bn::service::UsageReporting(rt_, *gw, 42));
  ASSERT_TRUE(answer) << log_.all();
  EXPECT_EQ((*answer)["status"], "reported");
  EXPECT_EQ(gw->live->publicKey(), identity().at("service.pem"));  // kept for the next call

  json r = lastRequest();
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["target"], "/reports/usage");
  EXPECT_EQ(r["headers"]["Authorization"], "Basic gw-token");
  EXPECT_EQ(r["headers"]["Quarro-Zone-Id"], "z1");
  EXPECT_FALSE(r["headers"].contains("Content-Type")) << r.dump();
  auto body = nlohmann::ordered_json::parse(r["body"].get<std::string>());
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) {
    keys.push_back(k);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"cfRoutingURL", "data", "gtwId", "lastUsage", "refId", "zone"}));
  EXPECT_EQ(body["cfRoutingURL"], "https://aa-bb.example:8443");
  EXPECT_EQ(body["gtwId"], "aa-bb");
  EXPECT_EQ(body["lastUsage"], 42);
  EXPECT_EQ(body["refId"], "x0");
  EXPECT_EQ(body["zone"], "z1");
  json report = json::parse(svc_->get("/standin/reports")).back();
  EXPECT_EQ(report["accepted"], true) << report.dump();
  EXPECT_EQ(report["key"], "aa-bb:x0");

  ASSERT_TRUE(wait(bn::service::UsageReporting(rt_, *gw, 0)));
  EXPECT_EQ(count("/certs/service"), 1u);

  // A server of the zone learns the instance; one of another zone does not.
  auto srv = server();
  auto list = exchange(srv);
  ASSERT_TRUE(list) << log_.all();
  ASSERT_EQ(list->count("aa-bb:x0"), 1u);
  const bn::schema::GatewayInfo& info = list->at("aa-bb:x0");
  EXPECT_EQ(info.CFURL, "https://aa-bb.example:8443");
  EXPECT_EQ(info.GatewayID, "aa-bb");
  EXPECT_TRUE(info.Active);
  r = lastRequest();
  EXPECT_EQ(r["target"], "/api/gateways");
  EXPECT_EQ(r["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(r["headers"]["Authorization"], "Bearer agent-token");
  EXPECT_EQ(count("/api/pubkey"), 1u);  // the server roles fetch the certificate with their own token
  auto elsewhere = exchange(server("z2"));
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere->empty());
}

TEST_P(ServiceCalls, NoncesTheServiceCannotOpenAreRefused) {
  auto gw = gateway("cc-dd");
  gw->live->setPublicKey(deployment().opensslAgent("other").chainPem);  // sealed for someone else
  EXPECT_FALSE(wait(bn::service::UsageReporting(rt_, *gw, 0)));
  EXPECT_TRUE(log_.has("[UsageReporting usage report call failed.]")) << log_.all();
  json report = json::parse(svc_->get("/standin/reports")).back();
  EXPECT_EQ(report["accepted"], false);
  EXPECT_EQ(report["reason"].get<std::string>().rfind("invalid nonce", 0), 0u) << report.dump();

  auto srv = server();
  bn::schema::GatewayReport forged;
  forged.EncryptedData = "not sealed";
  EXPECT_FALSE(wait(bn::service::ExchangeGatewayList(rt_, *srv, bn::schema::ToJson(forged))));
  EXPECT_TRUE(log_.has("[ExchangeGatewayList gateway info exchange call failed.]")) << log_.all();

  // A gateway whose certificate fetch fails cannot report at all.
  auto lost = gateway("ee-ff");
  lost->live->setToken("unknown-token");
  EXPECT_FALSE(wait(bn::service::UsageReporting(rt_, *lost, 0)));
  EXPECT_TRUE(log_.has("[GetEncryptedKey received empty cert from the service.]")) << log_.all();
  EXPECT_TRUE(log_.has("[UsageReporting getting encrypted key errors.]")) << log_.all();
}

INSTANTIATE_TEST_SUITE_P(Transport, ServiceCalls, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

}  // namespace

namespace {

// A gateway instance is listed only while its reports keep arriving.
class GatewayLiveness : public ServiceTest {
 protected:
  void SetUp() override { start(std::string(kServiceConfig) + "silence: 0.5\n", false); }
};

TEST_F(GatewayLiveness, SilentInstancesDropOutUntilTheyReportAgain) {
  auto gw = gateway("aa-bb");
  auto srv = server();
  ASSERT_TRUE(wait(bn::service::UsageReporting(rt_, *gw, 0)));
  EXPECT_EQ(exchange(srv)->count("aa-bb:x0"), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // past the shortened silence window
  EXPECT_EQ(exchange(srv)->count("aa-bb:x0"), 0u);
  ASSERT_TRUE(wait(bn::service::UsageReporting(rt_, *gw, 0)));
  EXPECT_EQ(exchange(srv)->count("aa-bb:x0"), 1u);
}

}  // namespace
