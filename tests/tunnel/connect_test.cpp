/*
 * Checks what an agent sends when it dials a gateway and what it reports when the dial fails, by
 * calling both functions directly with no gateway running. The connect request travels as base64
 * JSON in one header and its token unencoded in another, with an instance header added when an
 * instance is given. The failure line is built from the gateway URL, the error text and the
 * refusal, whose status decides whether the gateway counts as having answered.
 */
#include "tunnel/connect.hpp"

#include <gtest/gtest.h>

#include "service/connect_request.hpp"
#include "tunnel/client.hpp"
#include "util/base64.hpp"

using namespace bn;

namespace {

TEST(ConnectHeaders, SettingsTokenAndTheInstanceHeaderByTheXRule) {
  service::ConnectRequest c;
  c.Id = "client-1";
  c.ClientType = "client";
  c.OperationType = "b0";
  c.TargetServerId = "server-1";
  c.GroupID = "g1";
  c.ResourceAddress = "10.0.0.5:8080";
  c.ResourceNetwork = "tcp";
  c.Version = "v1.1beta.kestrel.2736";
  c.GatewayHost = *schema::ParseUrl("ws://gw.example:7990/agent");
  c.CFToken = "tok-123";
  auto h = tunnel::ConnectHeaders(c, std::nullopt);
  auto json = util::Base64Decode(h.at("bn-config"));
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, service::ToJson(c));
  // Comparing with ToJson alone would accept a renamed member on both sides, so parts of the wire
  // text are spelled out as well.
  EXPECT_NE(json->find(R"("resourceAddress":"10.0.0.5:8080")"), std::string::npos);
  EXPECT_NE(json->find(R"("ghost":{"Scheme":"ws","Opaque":"","User":null,"Host":"gw.example:7990","Path":"/agent")"),
            std::string::npos)
      << *json;
  EXPECT_EQ(h.at("Authorization"), "tok-123");
  EXPECT_EQ(h.size(), 2u) << "client connections carry no instance header";

  // The second member picks the header: "x0" begins with x and gives X-BN-APP-INSTANCE, "3" does
  // not and gives X-CF-APP-INSTANCE. The first member is the value sent, and the other header must
  // be absent.
  auto platformless = tunnel::ConnectHeaders(c, tunnel::GatewayInstance{"aa:bb:x0", "x0"});
  EXPECT_EQ(platformless.at("X-BN-APP-INSTANCE"), "aa:bb:x0");
  EXPECT_EQ(platformless.count("X-CF-APP-INSTANCE"), 0u);
  auto platform = tunnel::ConnectHeaders(c, tunnel::GatewayInstance{"app-id:3", "3"});
  EXPECT_EQ(platform.at("X-CF-APP-INSTANCE"), "app-id:3");
  EXPECT_EQ(platform.count("X-BN-APP-INSTANCE"), 0u);
}

// What a client says when its gateway connection could not be had: a refusal with its status and a
// reason only from the set, or the gateway (-hst) it could not reach; a password in the URL stays out.
TEST(DialFailure, TheRefusalsReasonFromTheSetOrTheGatewayNotReached) {
  struct Case {
    const char* name;
    std::string error;
    // Status, body and reason; the body appears in no expected line. Left empty, the refusal has
    // no status and the line is made from the error instead.
    tunnel::HandshakeRefusal refusal;
    std::string line;
  };
  const Case cases[] = {
      {"reason of the set", "websocket: bad handshake", {401, "body", "session limit"},
       "gateway refused the connection: status 401, session limit"},
      {"no reason", "websocket: bad handshake", {401, "body", ""}, "gateway refused the connection: status 401"},
      {"reason outside the set", "websocket: bad handshake", {403, "body", "call 555-0100 for help"},
       "gateway refused the connection: status 403"},
      {"connection refused", "dial tcp 127.0.0.1:9: connect: Connection refused", {},
       "gateway ws://u:xxxxx@127.0.0.1:9/agent (-hst) unreachable: dial tcp 127.0.0.1:9: connect: Connection refused"},
      {"other failure", "proxy: Forbidden", {}, "gateway ws://u:xxxxx@127.0.0.1:9/agent (-hst): proxy: Forbidden"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tunnel::DialFailure("ws://u:secret@127.0.0.1:9/agent", c.error, c.refusal), c.line) << c.name;
  }
}

}  // namespace
