// The token-secured family end to end: the oauth2 mode as provider, an x:gateway serving TLS, an
// x:server, x:clients and a resource, all real processes with UUID identities. The x:client that
// carries data runs in a network namespace of its own, listening on the resource's own address.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "service/connect_request.hpp"
#include "support/tunnel.hpp"
#include "util/base64.hpp"

using namespace bn::test;
using namespace std::chrono_literals;

namespace {

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

std::string localAddress() { return "127.0.0.1:" + std::to_string(freePort()); }

// Everything a failure needs to be understood.
std::string outputs(std::initializer_list<RoleProc*> roles) {
  std::string all;
  for (RoleProc* r : roles) {
    all += "--- " + r->name() + "\n" + r->proc().out() + r->proc().err();
  }
  return all;
}

TEST(XTunnel, BytesCrossByteIdenticalOverWssWithUuidIdentities) {
  // 50 sessions pair at once: the pairing time is the production one, not the tests' shortened one
  XTunnelRig rig(std::map<std::string, std::string>{{"BN_PAIRING_TIMEOUT_MS", "12000"}});
  RoleProc& gw = rig.startGateway({{"g1", {rig.user.uid, rig.relay.uid}}});
  RoleProc& server = rig.startServer(gw, "g1", "10.0.0.1:5432, " + rig.resourceAddress);
  RoleProc& client = rig.startIsolatedClient(gw, rig.user, "g1", rig.relay.uid, rig.resourceAddress);

  RunResult echo = run({binPath("netprobe"), "echo", client.address(), std::to_string(64 << 20)}, {}, 120s);
  EXPECT_EQ(echo.status, 0) << echo.out << echo.err << outputs({&gw, &server, &client});
  // The server dialled the address the client listens on: the resource's own.
  EXPECT_NE(server->out().find("successful added resource (" + rig.resourceAddress + ") for clientId#" + rig.user.uid),
            std::string::npos)
      << server->out();
  RunResult parallel = run({binPath("netprobe"), "parallel", client.address(), "50", "65536"}, {}, 120s);
  EXPECT_EQ(parallel.status, 0) << parallel.out << parallel.err << outputs({&gw, &server, &client});
  // One own token served every connection of each agent.
  EXPECT_EQ(occurrences(server->out(), "renewing token"), 0u);
}

TEST(XTunnel, RefusalsNameTheirReason) {
  XTunnelRig rig;
  RoleProc& gw = rig.startGateway({{"g1", {rig.user.uid, rig.relay.uid}}, {"g2", {rig.user.uid}}});
  RoleProc& g1 = rig.startServer(gw, "g1", rig.resourceAddress);
  RoleProc& g2 = rig.startServer(gw, "g2", rig.resourceAddress);
  const std::string relay = rig.relay.uid;
  struct Case {
    const char* name;
    const OpensslAgent& who;
    std::string group, target;
    RoleProc& logs;  // the role that refuses
    std::string reason;
  };
  const Case cases[] = {
      {"the group does not list the client", rig.stranger, "g1", relay, gw,
       "access to the resource is not permited for groupId:g1 and serverId:" + relay},
      {"the target is not in the group", rig.user, "g2", relay, gw,
       "access to the resource is not permited for groupId:g2 and serverId:" + relay},
      {"the target has no super connection", rig.user, "g1", rig.stranger.uid, gw,
       "superconn associated with server agent#" + rig.stranger.uid + " could not be found."},
      // the client listens on an address the server's -rht does not list
      {"the address is not listed", rig.user, "g1", relay, g1, "The remote addr is not registered in the list."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoleProc& client = rig.startClient(gw, c.who, c.group, c.target, localAddress());
    const size_t before = occurrences(c.logs->out(), c.reason);
    RunResult r = run({binPath("netprobe"), "setup", client.address(), "1"}, {}, 20s);
    EXPECT_EQ(r.status, 1) << "the tunnel must end the consumer's connection\n" << r.out;
    EXPECT_TRUE(eventually([&] { return occurrences(c.logs->out(), c.reason) == before + 1; }, 10s))
        << outputs({&gw, &g1, &g2, &client});
  }
  EXPECT_EQ(g1->out().find("successful added resource"), std::string::npos) << g1->out();
  EXPECT_EQ(g2->out().find("successful added resource"), std::string::npos) << g2->out();

  // Tokens made by hand as the provider makes them: only the one signed by its owner's key, within
  // its lifetime, is admitted.
  bn::service::ConnectRequest record;
  record.ClientType = "x:client";
  record.Id = rig.user.uid;
  record.TargetServerId = relay;
  record.GroupID = "g1";
  record.GatewayHost = *bn::schema::ParseUrl(XTunnelRig::gatewayUrl(gw));
  const auto now = std::chrono::system_clock::now();
  struct TokenCase {
    const char* name;
    std::string authorization;
    std::string reason;  // "" : admitted
  };
  const TokenCase tokens[] = {
      {"fresh and signed by its owner", "Bearer " + rig.bearerToken(rig.user, now), ""},
      {"signed by another key", "Bearer " + rig.bearerToken(rig.user, now, &rig.stranger),
       "authentication failed. verify oauth token and zone id."},
      {"expired", "Bearer " + rig.bearerToken(rig.user, now - 25min),
       "authentication failed. verify oauth token and zone id."},
      {"not a token", "Bearer forged", "authentication failed. verify oauth token and zone id."},
      {"another scheme", "Basic " + rig.bearerToken(rig.user, now), "authorization header is invalid."},
      {"three parts", "Bearer a b", "authorization header is missing."},
  };
  for (const TokenCase& t : tokens) {
    SCOPED_TRACE(t.name);
    const size_t before = t.reason.empty() ? 0 : occurrences(gw->out(), t.reason);
    HttpAnswer a = httpGet("https://localhost:" + std::to_string(gw.port()) + "/agent",
                           {{"bn-config", bn::util::Base64Encode(bn::service::ToJson(record))},
                            {"Authorization", t.authorization}},
                           rig.keys.rootCertFile());
    if (t.reason.empty()) {
      // admitted: only the missing upgrade is refused
      EXPECT_NE(a.status, 401) << a.body << gw->out();
      EXPECT_NE(a.status, 0) << a.body;
    } else {
      EXPECT_EQ(a.status, 401) << a.body;
      EXPECT_EQ(a.body, "error occurred during the request. verify with the gateway owner for more detail.");
      EXPECT_TRUE(eventually([&] { return occurrences(gw->out(), t.reason) == before + 1; }, 5s)) << gw->out();
    }
  }
}

TEST(XTunnel, ARestartedGatewayGetsItsSuperConnectionBack) {
  XTunnelRig rig;
  RoleProc& gw = rig.startGateway({{"g1", {rig.user.uid, rig.relay.uid}}});
  RoleProc& server = rig.startServer(gw, "g1", rig.resourceAddress);
  RoleProc& client = rig.startIsolatedClient(gw, rig.user, "g1", rig.relay.uid, rig.resourceAddress);
  const std::string established = "super connection established for gateway inst#x0";
  ASSERT_EQ(run({binPath("netprobe"), "setup", client.address(), "1"}, {}, 10s).status, 0)
      << outputs({&gw, &server, &client});

  gw.restart();
  // within a few maintainer periods (shortened to 300 ms here), without a restart of the server
  EXPECT_TRUE(eventually([&] { return occurrences(server->out(), established) == 2; }, 10s)) << server->out();
  EXPECT_TRUE(server->running());
  RunResult again = run({binPath("netprobe"), "setup", client.address(), "3"}, {}, 10s);
  EXPECT_EQ(again.status, 0) << again.out << outputs({&gw, &server, &client});
}

// Tokens outlive their provider: running sessions never need it, and once tokens have expired
// (the deployment's clock moved past their lifetime) they are renewed as soon as it is back.
TEST(XTunnel, SessionsOutliveTheProviderAndExpiredTokensAreRenewedOnItsReturn) {
  XTunnelRig rig;
  RoleProc& gw = rig.startGateway({{"g1", {rig.user.uid, rig.relay.uid}}});
  RoleProc& server = rig.startServer(gw, "g1", rig.resourceAddress);
  RoleProc& client = rig.startIsolatedClient(gw, rig.user, "g1", rig.relay.uid, rig.resourceAddress);
  Child streams({binPath("netprobe"), "streams", client.address(), "2", "8"});
  ASSERT_TRUE(streams.waitForOutput("streams open", 15s)) << streams.out() << outputs({&gw, &server, &client});

  rig.provider->stop(SIGKILL);
  rig.provider->setClockOffsetMinutes(25);  // every token in hand has expired
  RunResult refused = run({binPath("netprobe"), "setup", client.address(), "1"}, {}, 30s);
  EXPECT_EQ(refused.status, 1) << "no new session without a token\n" << refused.out << outputs({&gw, &server, &client});

  rig.provider->restart();
  EXPECT_TRUE(eventually([&] { return run({binPath("netprobe"), "setup", client.address(), "1"}, {}, 20s).status == 0; },
                         30s))
      << outputs({&gw, &server, &client});
  for (RoleProc* r : {&gw, &server, &client}) {
    EXPECT_NE(r->proc().out().find("renewing token"), std::string::npos) << r->name() << "\n" << r->proc().out();
  }
  ASSERT_TRUE(streams.waitForOutput("streams 2:", 30s)) << streams.out();
  EXPECT_NE(streams.out().find("streams 2: 2 intact"), std::string::npos) << streams.out();
}

// Every TLS listener serves one profile: TLS 1.2 and 1.3, forward-secret AEAD suites only.
TEST(XTunnel, TlsListenersOfferOnlyForwardSecretAeadSuites) {
  XTunnelRig rig;
  RoleProc& gw = rig.startGateway({{"g1", {rig.user.uid, rig.relay.uid}}});
  SubscriptionEntry owner;
  owner.id = rig.relay;
  owner.isOwner = true;
  OAuth2Provider tlsProvider(rig.keys, {owner}, true, {{"BN_CSC", XTunnelRig::stamped(rig.relay)}});
  struct Case {
    std::vector<std::string> args;
    std::string negotiated;  // "" : refused
  };
  // The client allows everything it is asked for (security level 0), so a refusal is the server's.
  const Case cases[] = {
      {{"-tls1_3"}, "TLS_AES_256_GCM_SHA384"},
      {{"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, "TLS_CHACHA20_POLY1305_SHA256"},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, "ECDHE-RSA-AES128-GCM-SHA256"},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"}, "ECDHE-RSA-AES256-GCM-SHA384"},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, "ECDHE-RSA-CHACHA20-POLY1305"},
      {{"-tls1_2", "-cipher", "AES128-GCM-SHA256:@SECLEVEL=0"}, ""},    // no forward secrecy
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0"}, ""},  // CBC
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA384:@SECLEVEL=0"}, ""},
      {{"-tls1_2", "-cipher", "AES256-SHA:@SECLEVEL=0"}, ""},
      {{"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, ""},
      {{"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, ""},
  };
  for (int port : {gw.port(), tlsProvider.port()}) {
    for (const Case& c : cases) {
      std::vector<std::string> argv{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                    "-servername", "localhost"};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      RunResult r = run(argv, {}, 20s);
      SCOPED_TRACE(std::to_string(port) + " " + c.args.back());
      if (c.negotiated.empty()) {
        EXPECT_NE(r.status, 0) << r.out;
      } else {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Cipher is " + c.negotiated), std::string::npos) << r.out;
      }
    }
  }
}

}  // namespace
