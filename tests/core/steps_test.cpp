// The roles' decisions on control messages, driven without sockets.
#include "core/steps.hpp"

#include <gtest/gtest.h>

using namespace bn::core;

namespace {

ControlMessage msg(std::initializer_list<std::pair<std::string, std::string>> members) {
  ControlMessage m;
  for (const auto& [k, v] : members) {
    m.set(k, v);
  }
  return m;
}

// The kinds of the actions, in order.
std::vector<Act> kinds(const Actions& a) {
  std::vector<Act> out;
  for (const auto& x : a) {
    out.push_back(x.act);
  }
  return out;
}

// Points into a, so the caller has to keep the Actions alive; null when no action is of that kind.
const Action* find(const Actions& a, Act kind) {
  for (const auto& x : a) {
    if (x.act == kind) {
      return &x;
    }
  }
  return nullptr;
}

TEST(ClientStep, BindAndSessionIdsInAnyOrderAndOnlyTheFirstCounts) {
  struct Case {
    const char* name;
    std::vector<ControlMessage> messages;
    std::string bindId, sessionId;
    int replies;  // b2 sent
    int paired;
  };
  // b1 brings the bind id in a2, b3 the session id in a3.
  const auto b1 = [](const char* id) { return msg({{"a1", "b1"}, {"a2", id}}); };
  const auto b3 = [](const char* id) { return msg({{"a1", "b3"}, {"a3", id}, {"a2", "B"}}); };
  // Pairing needs both ids and happens once, whichever comes last. In the third row b1("X") still
  // gets a reply, making two, but the link keeps B; in the last row no session id arrives, so
  // nothing is paired.
  const Case cases[] = {
      {"in order", {b1("B"), b3("S")}, "B", "S", 1, 1},
      {"session first", {b3("S"), b1("B")}, "B", "S", 1, 1},
      {"duplicate b1 is answered but keeps the first id", {b1("B"), b1("X"), b3("S")}, "B", "S", 2, 1},
      {"duplicate b3 keeps the first session", {b1("B"), b3("S"), b3("T")}, "B", "S", 1, 1},
      {"two sessions before the bind id", {b3("S"), b3("T"), b1("B")}, "B", "S", 1, 1},
      {"unknown codes change nothing", {msg({{"a1", "zz"}}), msg({{"a2", "B"}}), b1("B")}, "B", "", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientLink link;
    int replies = 0, paired = 0;
    for (const auto& m : c.messages) {
      for (const auto& a : ClientStep(link, m)) {
        if (a.act == Act::Send) {
          ++replies;
          // The reply echoes the id of the message at hand, not the stored one: the repeated b1 is
          // answered with X.
          EXPECT_EQ(a.text, R"({"a1":"b2","a2":")" + m["a2"] + R"("})");
        }
        if (a.act == Act::Paired) {
          ++paired;
          EXPECT_EQ(a.key, c.sessionId);
          EXPECT_EQ(link.bindId, c.bindId) << "paired before the bind id was known";
        }
      }
    }
    EXPECT_EQ(link.bindId, c.bindId);
    EXPECT_EQ(link.sessionId, c.sessionId);
    EXPECT_EQ(replies, c.replies);
    EXPECT_EQ(paired, c.paired);
  }
}

class ServerStepTest : public testing::Test {
 protected:
  ServerSide side{"ws://gw:7990/agent", false, "10.0.0.9", ":5432"};
  ControlMessage b4(const char* bind = "B", const char* client = "c1") {
    return msg({{"a1", "b4"}, {"a2", bind}, {"a4", client}, {"a5", "gw:x0"}});
  }
  // a6 packs five parts between bars: session, client, bind, gateway and the consumer's address.
  ControlMessage b5(const char* desc) { return msg({{"a1", "b5"}, {"a6", desc}}); }
};

TEST_F(ServerStepTest, BindRequestOpensOneBindConnection) {
  // The last argument is what the caller knows of the bind with this id; nullopt means none is
  // waiting.
  auto open = ServerStep(side, b4(), std::nullopt);
  EXPECT_EQ(kinds(open), (std::vector<Act>{Act::Info, Act::OpenBind}));
  EXPECT_EQ(open[1], (Action{Act::OpenBind, "c1", "B", "gw:x0"}));
  // A repeated bind request opens no second connection.
  auto again = ServerStep(side, b4(), PendingView{"c1", false});
  EXPECT_EQ(kinds(again), (std::vector<Act>{Act::Info, Act::Error}));
  // b6 only logs, with the (absent) session id.
  auto standby = ServerStep(side, msg({{"a1", "b6"}, {"a2", "B"}}), std::nullopt);
  EXPECT_EQ(standby, (Actions{{Act::Info, "server standby in the gateway with session# ", {}, {}}}));
}

// b5 claims the waiting bind of its client once, and names the resource to dial.
TEST_F(ServerStepTest, SessionReadyClaimsOnlyAWaitingBindOfItsClient) {
  struct Case {
    const char* name;
    bool vlan;
    const char* desc;
    std::optional<PendingView> pending;
    std::optional<Action> claim;  // none: no claim
  };
  // A claim needs a pending bind of the same client that is not yet claimed. The c2 row fails on
  // the client, the T row on the claimed flag, and the Q row has no pending bind at all.
  const Case cases[] = {
      {"waiting", false, "S|c1|B|gw|127.0.0.1:8080", PendingView{"c1", false}, Action{Act::Claim, "S", "B", "10.0.0.9:5432"}},
      {"vlan dials the consumer's address", true, "S|c1|B|gw|10.1.2.3:8080", PendingView{"c1", false},
       Action{Act::Claim, "S", "B", "10.1.2.3:8080"}},
      {"another client's", false, "S|c2|B|gw|h:1", PendingView{"c1", false}, std::nullopt},
      {"already claimed", false, "T|c1|B|gw|h:1", PendingView{"c1", true}, std::nullopt},
      {"unknown bind", false, "S|c1|Q|gw|h:1", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    side.vlan = c.vlan;
    const ControlMessage m = b5(c.desc);
    // Each description starts with a one-letter session and a two-character client, so the bind id
    // is the character at index 5.
    EXPECT_EQ(MessageBindId(m), std::string(c.desc).substr(5, 1));
    const Actions out = ServerStep(side, m, c.pending);
    const Action* claim = find(out, Act::Claim);
    if (c.claim) {
      ASSERT_NE(claim, nullptr);
      EXPECT_EQ(*claim, *c.claim);
    } else {
      EXPECT_EQ(claim, nullptr);
      EXPECT_EQ(out.back().act, Act::Error);
    }
  }
  // A description with four parts names no bind and is dropped.
  auto short4 = ServerStep(side, b5("S|c1|B|gw"), PendingView{"c1", false});
  // The address would be the part at index 4, which four parts do not have; the message then
  // yields a Failure action, and MessageBindId gives an empty id although B is there.
  EXPECT_EQ(kinds(short4), (std::vector<Act>{Act::Failure}));
  EXPECT_EQ(short4[0].text, "runtime error: index out of range [4] with length 4");
  EXPECT_EQ(MessageBindId(b5("S|c1|B|gw")), "");
}

TEST_F(ServerStepTest, ABindsLifeFromOpenToSessionOrFailure) {
  PendingBind p{"B", "c1", {}, {}};
  EXPECT_EQ(kinds(ServerEvent(p, BindEvent::Opened)), (std::vector<Act>{Act::Info}));
  EXPECT_EQ(kinds(ServerEvent(p, BindEvent::Failed, "dial tcp: refused")), (std::vector<Act>{Act::Failure}));
  // Unclaimed, it expires and closes; claimed, the clock no longer ends it.
  EXPECT_EQ(kinds(ServerEvent(p, BindEvent::Expired)), (std::vector<Act>{Act::CloseBind, Act::Error}));
  // Filled by hand in place of a claim; from here on Expired asks for nothing and Claimed dials
  // the address stored here.
  p.sessionId = "S";
  p.resourceAddress = "10.0.0.9:5432";
  EXPECT_TRUE(ServerEvent(p, BindEvent::Expired).empty());
  auto found = ServerEvent(p, BindEvent::Claimed);
  EXPECT_EQ(kinds(found), (std::vector<Act>{Act::Info, Act::DialResource}));
  EXPECT_EQ(found[1].text, "10.0.0.9:5432");
  auto done = ServerEvent(p, BindEvent::ResourceOpened);
  // The session is started before b7 is sent, so the start is asked for before the gateway hears
  // of it.
  EXPECT_EQ(kinds(done), (std::vector<Act>{Act::StartSession, Act::Info, Act::Send, Act::Info}));
  EXPECT_EQ(done[0].text, "S");
  EXPECT_EQ(done[2].text, R"({"a1":"b7","a3":"S","a2":"B"})");
  auto noResource = ServerEvent(p, BindEvent::ResourceFailed);
  EXPECT_EQ(kinds(noResource), (std::vector<Act>{Act::CloseBind, Act::Failure}));
  EXPECT_EQ(noResource[1].text, "failed to add resource for bindId: B. the client connection has been removed from the pool.");
}

TEST(GatewaySteps, ClientMessages) {
  const PooledClient client{"c1", "s1", "g1"};
  const auto b2 = msg({{"a1", "b2"}, {"a2", "B"}});
  // No pooled client, so there is nothing to drop and the connection is only refused; the next
  // case has one and drops it before refusing.
  auto gone = GatewayClientStep(b2, std::nullopt, "s1x0g1", "gw:x0");
  EXPECT_EQ(kinds(gone), (std::vector<Act>{Act::Error, Act::Refuse}));
  EXPECT_EQ(gone[1].text, "client not found in the pool with the bindId#B. connection aborted.");
  auto noSuper = GatewayClientStep(b2, client, "", "gw:x0");
  EXPECT_EQ(kinds(noSuper), (std::vector<Act>{Act::DropClient, Act::Error, Act::Refuse}));
  EXPECT_EQ(noSuper[2].text, "super connection not found with the bindId:B, serverId:s1. connection aborted.");
  auto ack = GatewayClientStep(b2, client, "s1x0g1", "gw:x0");
  EXPECT_EQ(kinds(ack), (std::vector<Act>{Act::UsageUp, Act::SendTo}));
  EXPECT_EQ(ack[1].key, "s1x0g1");
  // b4 combines three sources: the bind id of b2, the id of the pooled client and the address
  // passed last.
  EXPECT_EQ(ack[1].text, R"({"a1":"b4","a2":"B","a4":"c1","a5":"gw:x0"})");
  // Any other message raises the usage too, and asks for nothing.
  auto other = GatewayClientStep(msg({{"a1", "zz"}, {"a2", "B"}}), client, "s1x0g1", "gw:x0");
  EXPECT_EQ(kinds(other), (std::vector<Act>{Act::UsageUp}));
}

TEST(GatewaySteps, SuperConnectionMessages) {
  const auto b7 = msg({{"a1", "b7"}, {"a3", "S"}, {"a2", "B"}});
  // With all three flags true, b7 is passed on. With the first false, the error depends on the
  // others: the second false means the session is missing, the second true and the third false
  // that its server is not registered.
  auto sent = GatewaySuperStep(b7, true, true, true);
  EXPECT_EQ(kinds(sent), (std::vector<Act>{Act::SendTo, Act::Info}));
  // b7 becomes b3 with the same session and bind ids, and the bind id is the key it is sent to;
  // ClientStep pairs on this message.
  EXPECT_EQ(sent[0].text, R"({"a1":"b3","a3":"S","a2":"B"})");
  EXPECT_EQ(sent[0].key, "B");
  EXPECT_EQ(kinds(GatewaySuperStep(b7, false, true, true)), (std::vector<Act>{Act::Error, Act::EndSession}));
  auto noSession = GatewaySuperStep(b7, false, false, false);
  EXPECT_EQ(noSession.back().text, "session# S is missing in the pool");
  auto noServer = GatewaySuperStep(b7, false, true, false);
  EXPECT_EQ(noServer.back().text, "server agent is not registered with the session# S");
  // b2 is the clients' reply to b1, so from a super connection it does nothing even with all flags
  // true.
  EXPECT_TRUE(GatewaySuperStep(msg({{"a1", "b2"}, {"a2", "B"}}), true, true, true).empty());
}

}  // namespace
