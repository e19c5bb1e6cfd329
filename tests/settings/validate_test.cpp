// The role validations with the later layers replaced by recording fakes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "settings/config.hpp"
#include "service/startup.hpp"
#include "support/pki.hpp"
#include "support/standin.hpp"
#include "util/base64.hpp"
#include "util/branding.hpp"
#include "crypto/cert.hpp"
#include "settings/flags.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace {

using bn::Failure;
using bn::settings::ClientSettings;
using bn::settings::GatewaySettings;
using bn::settings::ServerSettings;
using bn::settings::TokenSettings;
using bn::settings::Hooks;
using bn::settings::ConfMap;

// Goes through the real command-line parser and flag table, so a test states its input as a user
// would type it; just the parsed values are kept.
ConfMap flags(std::vector<std::string> args) {
  return bn::settings::ParseFlags(bn::settings::CLI_FLAGS(), args, "agent").values;
}

// The token-secured roles read the passphrase store of a throwaway deployment and home.
class Validate : public ::testing::Test {
 protected:
  // Built once and shared by the tests of the suite, so a test must leave it unchanged; its
  // environment is exported again before each test.
  static void SetUpTestSuite() { deployment_ = new bn::test::TestDeployment; }
  static void TearDownTestSuite() { delete deployment_; }
  // The order matters: the old home is saved and the temporary one put in place before the
  // passphrase is stored, and the sink comes last, so lines_ starts with what the test itself
  // causes. A failed assertion here skips the test body, while TearDown still runs.
  void SetUp() override {
    Hooks() = {};
    rt_.start();
    ::unsetenv("VCAP_APPLICATION");
    ::unsetenv("BN_CSC");
    deployment_->exportEnv();
    oldHome_ = bn::util::Branding().USER_MAIN;
    bn::util::Branding().USER_MAIN = home_.path();
    ASSERT_TRUE(bn::crypto::Cert::setClientSecretInRootFolder("pass-phrase"));
    bn::util::SetConsoleSink([this](std::string_view l) { lines_ += std::string(l) + "\n"; });
  }
  void TearDown() override {
    Hooks() = {};
    ::unsetenv("VCAP_APPLICATION");
    // Branding() is shared by the whole process, so the old home has to come back before home_ is
    // destroyed with the fixture.
    bn::util::Branding().USER_MAIN = oldHome_;
    // The sink captured this fixture; left in place, it would write into a destroyed lines_.
    bn::util::SetConsoleSink({});
  }
  static inline bn::test::TestDeployment* deployment_ = nullptr;
  bn::test::TempDir home_;
  std::string oldHome_;
  // Fills in what the Init methods expect to find beforehand. They compare ClientType with their
  // own role, so a "server" record handed to InitClientConfig is refused.
  template <class Settings>
  static Settings record(const std::string& mode) {
    Settings c;
    c.ClientType = mode;
    c.Version = "v1.1beta.kestrel.2736";
    return c;
  }
  // Runs a step of a role's start on the runtime.
  bn::Result<> start(boost::asio::awaitable<bn::Result<>> step) {
    // Blocks the test thread until the coroutine has finished on the runtime's threads, which is
    // why SetUp has to start rt_ first.
    return bn::util::waitFor(rt_.io().get_executor(), std::move(step));
  }
  std::string lines_;
  // Declared last and so destroyed first, while the other members still exist.
  bn::util::Runtime rt_{2};
};

// Separates two phases: InitClientConfig fills the record without any traffic, then AutoRefresh
// makes the token request. The provider's request log, read before and after, tells them apart.
TEST_F(Validate, TheParseCallsNoServiceAndTheStartFetchesTheTokenFromTheProvidersTokenPath) {
  bn::test::StandIn idp(
      "serviceCert: c.pem\nrecord: true\noauth:\n  clients:\n    - {id: cid, secret: sec, token: fresh-token, "
      "expiresIn: 3600}\n",
      false, {{"c.pem", "PEM"}});
  auto c = record<ClientSettings>("client");
  auto r = c.InitClientConfig(flags({"-grp", "g", "-hst", " ws://gw:1 ", "-aid", "a", "-tid", "t", "-cid", "cid",
                                     "-csc", "sec", "-dur", "7200", "-oa2", idp.url() + "/some/path?x=1"}));
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_TRUE(c.IsValidSettings());
  // The path given was /some/path; the parse replaces it but keeps the query, hence the target
  // /oauth/token?x=1 further down.
  EXPECT_EQ(c.OAuthURL.Path, "/oauth/token");
  EXPECT_EQ(c.Duration, 7200);
  // The flag value had a blank on both sides, which must be gone before the address is parsed.
  EXPECT_EQ(c.GatewayHost.Host, "gw:1");
  EXPECT_EQ(nlohmann::json::parse(idp.get("/standin/requests")).size(), 0u) << "the parse called the provider";
  EXPECT_EQ(c.live->token(), "");

  auto started = start(bn::service::AutoRefresh(rt_, c));
  ASSERT_TRUE(started) << started.error().msg;
  auto requests = nlohmann::json::parse(idp.get("/standin/requests"));
  // The log was already read once above, so a count of 1 also shows that reading it adds no entry.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["target"], "/oauth/token?x=1");
  EXPECT_EQ(requests[0]["body"], "client_id=cid&client_secret=sec&grant_type=client_credentials&response_type=token");
  EXPECT_EQ(c.live->token(), "fresh-token");
  // Positions in lines_ stand for the order of logging. As npos is the largest size_t, a missing
  // first or second line breaks one of the comparisons, so just the last needs its own check. The
  // minutes come from the 3600 s lifetime (60) and -dur 7200 (120).
  const size_t set = lines_.find("[refresh duration is specified. Token auto-refresh is set.]");
  const size_t fetching = lines_.find("[Fetching new token..]");
  const size_t refreshed = lines_.find(
      "[Token refreshed. The token will be expired in 60 minutes. Approx. 120 minutes to the next auto-refresh.]");
  EXPECT_TRUE(set < fetching && fetching < refreshed && refreshed != std::string::npos) << lines_;
  // The token's value must not reach the console.
  EXPECT_EQ(lines_.find("fresh-token"), std::string::npos);

  // No token is the start's failure, not an exception.
  auto none = record<ServerSettings>("server");
  // The secret differs from the one the provider knows. The parse can't notice that and succeeds;
  // the refusal comes when the start asks for a token.
  auto srv = flags({"-hst", "ws://gw:1", "-grp", "g", "-aid", "a", "-zon", "z", "-vln", "-cid", "cid", "-csc", "wrong",
                    "-dur", "5", "-oa2", idp.url()});
  ASSERT_TRUE(none.InitServerConfig(srv));
  auto refused = start(bn::service::AutoRefresh(rt_, none));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().msg, "token invalid");

  // Without -dur the start asks for nothing.
  auto plain = record<ClientSettings>("client");
  ASSERT_TRUE(plain.InitClientConfig(flags({"-grp", "g", "-hst", "ws://gw:1", "-aid", "a", "-tid", "t"})));
  // Compared with a fresh count, not a fixed number, because the earlier starts share this log.
  const size_t before = nlohmann::json::parse(idp.get("/standin/requests")).size();
  EXPECT_TRUE(start(bn::service::AutoRefresh(rt_, plain)));
  EXPECT_EQ(nlohmann::json::parse(idp.get("/standin/requests")).size(), before);
}

// A malformed address is reported in two ways: a bad gateway host throws Failure out of the Init
// call, while a bad service or OAuth address comes back as the error of the Result. Callers have
// to handle both.
TEST_F(Validate, BadAddressesAreRaisedOrReturnedAsEachStepSays) {
  auto c = record<ClientSettings>("client");
  EXPECT_THROW((void)c.InitClientConfig(flags({"-grp", "g", "-hst", "ws://gw:port"})), Failure);
  auto s = record<ServerSettings>("server");
  auto r = s.InitServerConfig(
      flags({"-hst", "ws://gw:1", "-grp", "g", "-aid", "a", "-zon", "z", "-vln", "-sst", "http://svc:bad"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, R"(parse "http://svc:bad": invalid port ":bad" after host)");
  auto x = record<TokenSettings>("x:client");
  auto rx = x.InitXClientConfig(flags({"-grp", "g", "-hst", "ws://gw:1", "-tid", "t", "-cid", "c", "-oa2", "%zz"}));
  ASSERT_FALSE(rx);
  // z is no hexadecimal digit, so the text fails as a percent escape before any host is looked
  // for.
  EXPECT_EQ(rx.error().msg, R"(parse "%zz": invalid URL escape "%zz")");
  // Another role's record never passes.
  EXPECT_EQ(record<ClientSettings>("server").InitClientConfig(flags({})).error().msg, "ambiguous agent mode.");
  // The flags are empty, yet the error names the mode: the role is checked before missing settings
  // are reported.
  EXPECT_EQ(record<GatewaySettings>("gw:server").InitGWClientConfig(flags({})).error().msg, "invalid agent mode.");
}

// VCAP_APPLICATION decides where the identity comes from: when set, it supplies the id and the
// host, and when unset, the flags must name the host. The steps build on each other through that
// variable, so their order counts.
TEST_F(Validate, GatewayIdentityFromThePlatformOrTheHost) {
  // No service listens here: the first usage report fails, is logged, and start-up goes on.
  std::string svc = "http://127.0.0.1:" + std::to_string(bn::test::freePort());
  auto gw = flags({"-zon", "z", "-sst", svc, "-lpt", ":9000"});
  ::setenv("VCAP_APPLICATION", R"({"application_id":"app-7","application_uris":["gw.apps.example.com"]})", 1);
  auto c = record<GatewaySettings>("gateway");
  ASSERT_TRUE(c.InitGatewayConfig(gw));
  EXPECT_EQ(c.GatewayID, "app-7");
  // Taken from application_uris, which holds a bare host name; the https scheme is added by the
  // parse.
  EXPECT_EQ(c.GatewayHost.String(), "https://gw.apps.example.com");
  EXPECT_EQ(c.ServiceURL.Host, svc.substr(7));
  EXPECT_EQ(c.LocalPort, ":9000");
  // No flag sets this port, so the default applies, independently of -lpt.
  EXPECT_EQ(c.FuseModePort, ":7990");
  EXPECT_NE(lines_.find("[Id: app-7]"), std::string::npos) << lines_;
  // Has to be checked before SendInitialUsage runs, since that step writes this very line.
  EXPECT_EQ(lines_.find("[instantiate usage..]"), std::string::npos) << "the parse sent a report\n" << lines_;
  EXPECT_TRUE(start(bn::service::SendInitialUsage(rt_, c, false)));
  EXPECT_NE(lines_.find("[instantiate usage..]"), std::string::npos);
  EXPECT_NE(lines_.find("[UsageReporting getting encrypted key errors.]"), std::string::npos) << lines_;
  // The last argument was false here. The fuse role below passes true and does get this line,
  // although its service is just as unreachable.
  EXPECT_EQ(lines_.find("[ready the usage.]"), std::string::npos) << lines_;

  ::setenv("VCAP_APPLICATION", "{not json", 1);
  // Text that isn't JSON is returned as an error, whereas well-formed JSON without application_id,
  // tried next, throws Failure.
  EXPECT_FALSE(record<GatewaySettings>("gateway").InitGatewayConfig(gw));
  ::setenv("VCAP_APPLICATION", R"({"application_uris":["h"]})", 1);
  auto noId = record<GatewaySettings>("gateway");
  EXPECT_THROW((void)noId.InitGatewayConfig(gw), Failure);

  // Outside the platform the host is required; the fuse roles log their own lines.
  ::unsetenv("VCAP_APPLICATION");
  auto fuse = record<GatewaySettings>("gw:server");
  // Drops the lines of the gateway role, whose start has logged some of the same texts.
  lines_.clear();
  ASSERT_TRUE(fuse.InitGWServerConfig(
      flags({"-aid", "a", "-zon", "z", "-grp", "g", "-sst", svc, "-vln", "-rpt", "22", "-hst", "wss://me:1"})));
  EXPECT_EQ(fuse.ResourcePorts, "22");
  EXPECT_TRUE(fuse.VLAN);
  // The id isn't known beforehand, so it is read back from the record. This role writes no blank
  // after "Id:", unlike the gateway's "[Id: app-7]".
  EXPECT_NE(lines_.find("[Id:" + fuse.GatewayID + "]"), std::string::npos) << lines_;
  EXPECT_TRUE(start(bn::service::SendInitialUsage(rt_, fuse, true)));
  EXPECT_NE(lines_.find("[ready the usage.]"), std::string::npos);
}

// Follows a token gateway from refused to accepted input: no groups, no private key, a full key
// pair, then a damaged chain. The passphrase is checked along the way, and its file is removed at
// the very end because the earlier steps read it.
TEST_F(Validate, TokenGatewayGroupsAndKeyPair) {
  auto agt = flags({"-cid", "gw-client", "-oa2", "https://idp", "-hst", "wss://xg:1", "-tls"});
  // The blanks are deliberate: they show which values are trimmed when stored and which when
  // compared.
  std::vector<YAML::Node> groups = {YAML::Load("{name: ' team ', ids: 'a, b,c'}"), YAML::Load("{name: other, ids: z}")};

  auto noList = record<TokenSettings>("x:gateway");
  EXPECT_EQ(noList.InitXGatewayConfig(agt, std::nullopt, nullptr, false).error().msg,
            "missing subscription group setting, please verify the config");
  // The call failed for want of groups, yet the secret is set: the passphrase is read before the
  // groups are checked.
  EXPECT_EQ(noList.ClientSecret, "pass-phrase");
  // The parse only reads the stored passphrase; the start seals it afresh.
  const std::filesystem::path secret = bn::crypto::Cert::ClientSecretPath();
  // A full day back, so that a write shows as a later time even where file times are coarse.
  const auto longAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  std::filesystem::last_write_time(secret, longAgo);
  auto x = record<TokenSettings>("x:client");
  ASSERT_TRUE(x.InitXClientConfig(
      flags({"-grp", "g", "-hst", "ws://gw:1", "-tid", "t", "-cid", "c", "-oa2", "https://idp"})));
  EXPECT_EQ(std::filesystem::last_write_time(secret), longAgo) << "the parse wrote the passphrase";
  ASSERT_TRUE(start(bn::service::StorePassphrase(rt_, x)));
  EXPECT_GT(std::filesystem::last_write_time(secret), longAgo);
  auto again = record<TokenSettings>("x:server");
  ASSERT_TRUE(again.InitXServerConfig(
      flags({"-hst", "ws://gw:1", "-grp", "g", "-rht", "db", "-cid", "c", "-oa2", "https://idp"})));
  // Reads the file that StorePassphrase has just rewritten, so sealing afresh must keep the same
  // passphrase readable.
  EXPECT_EQ(again.ClientSecret, "pass-phrase");

  auto noKeys = record<TokenSettings>("x:gateway");
  EXPECT_EQ(noKeys.InitXGatewayConfig(agt, YAML::Load("{publicCrt: abc}"), &groups, true).error().msg,
            "missing keypair");

  bn::test::OpensslAgent agent = deployment_->opensslAgent("agent pass");
  const std::string pub = bn::util::Base64Encode(agent.chainPem);
  auto c = record<TokenSettings>("x:gateway");
  auto r = c.InitXGatewayConfig(agt, YAML::Load("{publicCrt: " + pub + ", privateKey: PRV}"), &groups, true);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_TRUE(c.TLS);
  ASSERT_TRUE(c.Cert);
  EXPECT_EQ(c.Cert->Version, "v1.1beta.kestrel.2736");
  // The id isn't among the flags or the YAML; it has to come out of the decoded certificate.
  EXPECT_EQ(c.Cert->GetDevID(), agent.uid);
  EXPECT_EQ(c.Cert->rawPublicCrt(), pub);
  // PRV is no usable key, so the success above shows that the parse keeps this text as it stands.
  EXPECT_EQ(c.Cert->rawPrivateKey(), "PRV");
  // With no platform variable set, this role takes its id from -cid.
  EXPECT_EQ(c.GatewayID, "gw-client");
  EXPECT_EQ(c.LocalPort, ":7990");
  ASSERT_EQ(c.GroupInfo.size(), 2u);
  // Splitting happens at commas alone, so the blank before b stays in the stored list.
  EXPECT_EQ(c.GroupInfo[0].GroupIds, (std::vector<std::string>{"a", " b", "c"}));

  struct Case {
    const char *group, *source, *target;
    bool want;
  };
  // Both source and target must belong to the named group, with blanks around names and ids
  // ignored: "b" matches the stored " b", and " c " matches "c". The target z is missing from
  // team, so that pair fails; an id may pair with itself, and an unknown group yields false.
  for (const Case& k : std::initializer_list<Case>{{"team", "a", "b", true},
                                                   {" team ", " c ", "a", true},
                                                   {"team", "a", "z", false},
                                                   {"other", "z", "z", true},
                                                   {"nobody", "a", "b", false}}) {
    EXPECT_EQ(c.GroupValidationV2(k.group, k.source, k.target), k.want)
        << k.group << " " << k.source << " " << k.target;
  }

  // A chain with text after its last block does not load.
  const std::string trailing = bn::util::Base64Encode(agent.chainPem + "\n");
  auto bad = record<TokenSettings>("x:gateway");
  EXPECT_EQ(bad.InitXGatewayConfig(agt, YAML::Load("{publicCrt: " + trailing + ", privateKey: PRV}"), &groups, true)
                .error()
                .msg,
            "failed to parse PEM block containing the cert der.");
  // A failed Init must not leave a record that counts as usable.
  EXPECT_FALSE(bad.IsValidSettings());

  // Without a stored passphrase no token-secured role starts.
  std::filesystem::remove(bn::crypto::Cert::ClientSecretPath());
  auto missing = record<TokenSettings>("x:server").InitXServerConfig(agt);
  ASSERT_FALSE(missing);
  // rfind with position 0 matches at the start only, so this is a prefix test and any detail after
  // the prefix is left open.
  EXPECT_EQ(missing.error().msg.rfind("verify the encrypted secret in the client_secret file", 0), 0u)
      << missing.error().msg;
}

}  // namespace

namespace {

TEST_F(Validate, SettingsStepKeepsListEntriesAsWritten) {
  bn::settings::ConfigSet cs(bn::settings::CLI_FLAGS(),
                         flags({"-wtl", "10.0.0.0/8, 192.168.0.0/16", "-bkl", "1.2.3.4,,5.6.7.8", "-tkn", "tk"}));
  // AgtConf has to be filled before SettingsStep takes the set; here the template serves as its
  // content.
  cs.AgtConf = cs.Template;
  auto c = bn::settings::SettingsStep(cs);
  ASSERT_TRUE(c) << c.error().msg;
  EXPECT_EQ(c->WhiteList, (std::vector<std::string>{"10.0.0.0/8", " 192.168.0.0/16"}));
  EXPECT_EQ(c->BlockList, (std::vector<std::string>{"1.2.3.4", "", "5.6.7.8"}));
  // A token given by flag is in place right after the parse, with no provider involved.
  EXPECT_EQ(c->live->token(), "tk");
  EXPECT_EQ(c->Duration, 3075840000);
  EXPECT_NE(lines_.find("[Rev: v1.1beta.kestrel.2736]"), std::string::npos);
}

}  // namespace
