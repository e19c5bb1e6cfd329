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
  const auto b1 = [](const char* id) { return msg({{"a1", "b1"}, {"a2", id}}); };
  const auto b3 = [](const char* id) { return msg({{"a1", "b3"}, {"a3", id}, {"a2", "B"}}); };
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
  SuperLink link;
  ControlMessage b4(const char* bind = "B", const char* client = "c1") {
    return msg({{"a1", "b4"}, {"a2", bind}, {"a4", client}, {"a5", "gw:x0"}});
  }
  ControlMessage b5(const char* desc) { return msg({{"a1", "b5"}, {"a6", desc}}); }
};

TEST_F(ServerStepTest, SessionBeforeOrAfterItsBindConnectionDialsTheResourceOnce) {
  for (bool sessionFirst : {false, true}) {
    SCOPED_TRACE(sessionFirst ? "b5 before the bind connection is up" : "bind connection up before b5");
    link = {};
    auto open = ServerStep(link, side, b4());
    ASSERT_NE(find(open, Act::OpenBind), nullptr);
    EXPECT_EQ(find(open, Act::OpenBind)->extra, "gw:x0");
    Actions a, b;
    if (sessionFirst) {
      a = ServerStep(link, side, b5("S|c1|B|gw|127.0.0.1:8080"));
      b = ServerEvent(link, BindEvent::Opened, "B");
    } else {
      a = ServerEvent(link, BindEvent::Opened, "B");
      b = ServerStep(link, side, b5("S|c1|B|gw|127.0.0.1:8080"));
    }
    EXPECT_EQ(find(a, Act::DialResource), nullptr);
    ASSERT_NE(find(b, Act::DialResource), nullptr);
    EXPECT_EQ(find(b, Act::DialResource)->text, "10.0.0.9:5432");
    auto done = ServerEvent(link, BindEvent::ResourceOpened, "B");
    EXPECT_EQ(kinds(done), (std::vector<Act>{Act::StartSession, Act::Info, Act::Send, Act::Info}));
    EXPECT_EQ(done[0].text, "S");
    EXPECT_EQ(done[2].text, R"({"a1":"b7","a3":"S","a2":"B"})");
    EXPECT_TRUE(link.pending.empty());
  }
}

TEST_F(ServerStepTest, OddMessagesAndEventsAreHandledAlone) {
  side.vlan = true;
  ServerStep(link, side, b4());
  // A repeated bind request opens no second connection.
  EXPECT_EQ(find(ServerStep(link, side, b4()), Act::OpenBind), nullptr);
  // A description with four parts is dropped and leaves the pending bind untouched.
  auto short4 = ServerStep(link, side, b5("S|c1|B|gw"));
  EXPECT_EQ(kinds(short4), (std::vector<Act>{Act::Failure}));
  EXPECT_EQ(short4[0].text, "runtime error: index out of range [4] with length 4");
  // Another client's description, or one for an unknown bind id, dials nothing.
  EXPECT_EQ(find(ServerStep(link, side, b5("S|c2|B|gw|h:1")), Act::DialResource), nullptr);
  EXPECT_EQ(find(ServerStep(link, side, b5("S|c1|Q|gw|h:1")), Act::DialResource), nullptr);
  // In VLAN mode the resource is the address the consumer connected to.
  ServerEvent(link, BindEvent::Opened, "B");
  auto dial = ServerStep(link, side, b5("S|c1|B|gw|10.1.2.3:8080"));
  ASSERT_NE(find(dial, Act::DialResource), nullptr);
  EXPECT_EQ(find(dial, Act::DialResource)->text, "10.1.2.3:8080");
  // A second b5 for the claimed bind dials nothing more; nor does the expiry close it.
  EXPECT_EQ(find(ServerStep(link, side, b5("T|c1|B|gw|10.1.2.3:8080")), Act::DialResource), nullptr);
  EXPECT_TRUE(ServerEvent(link, BindEvent::Expired, "B").empty());
  // b6 only logs, with the (absent) session id.
  auto standby = ServerStep(link, side, msg({{"a1", "b6"}, {"a2", "B"}}));
  EXPECT_EQ(standby, (Actions{{Act::Info, "server standby in the gateway with session# ", {}, {}}}));
}

TEST_F(ServerStepTest, FailuresCloseTheBindConnection) {
  ServerStep(link, side, b4("B1"));
  ServerStep(link, side, b4("B2"));
  ServerStep(link, side, b4("B3"));
  ServerEvent(link, BindEvent::Opened, "B1");
  ServerStep(link, side, b5("S|c1|B1|gw|h:1"));
  auto noResource = ServerEvent(link, BindEvent::ResourceFailed, "B1");
  EXPECT_EQ(kinds(noResource), (std::vector<Act>{Act::CloseBind, Act::Failure}));
  EXPECT_EQ(noResource[1].text, "failed to add resource for bindId: B1. the client connection has been removed from the pool.");
  EXPECT_EQ(kinds(ServerEvent(link, BindEvent::Failed, "B2", "dial tcp: refused")), (std::vector<Act>{Act::Failure}));
  ServerEvent(link, BindEvent::Opened, "B3");
  EXPECT_EQ(kinds(ServerEvent(link, BindEvent::Expired, "B3")), (std::vector<Act>{Act::CloseBind, Act::Error}));
  EXPECT_TRUE(link.pending.empty());
  // Events for binds that are gone do nothing.
  EXPECT_TRUE(ServerEvent(link, BindEvent::ResourceOpened, "B1").empty());
}

TEST(GatewaySteps, ClientMessages) {
  const PooledClient client{"c1", "s1", "g1"};
  const auto b2 = msg({{"a1", "b2"}, {"a2", "B"}});
  auto gone = GatewayClientStep(b2, std::nullopt, "s1x0g1", "gw:x0");
  EXPECT_EQ(kinds(gone), (std::vector<Act>{Act::Error, Act::Refuse}));
  EXPECT_EQ(gone[1].text, "client not found in the pool with the bindId#B. connection aborted.");
  auto noSuper = GatewayClientStep(b2, client, "", "gw:x0");
  EXPECT_EQ(kinds(noSuper), (std::vector<Act>{Act::DropClient, Act::Error, Act::Refuse}));
  EXPECT_EQ(noSuper[2].text, "super connection not found with the bindId:B, serverId:s1. connection aborted.");
  auto ack = GatewayClientStep(b2, client, "s1x0g1", "gw:x0");
  EXPECT_EQ(kinds(ack), (std::vector<Act>{Act::UsageUp, Act::SendTo}));
  EXPECT_EQ(ack[1].key, "s1x0g1");
  EXPECT_EQ(ack[1].text, R"({"a1":"b4","a2":"B","a4":"c1","a5":"gw:x0"})");
  // Any other message raises the usage too, and asks for nothing.
  auto other = GatewayClientStep(msg({{"a1", "zz"}, {"a2", "B"}}), client, "s1x0g1", "gw:x0");
  EXPECT_EQ(kinds(other), (std::vector<Act>{Act::UsageUp}));
}

TEST(GatewaySteps, SuperConnectionMessages) {
  const auto b7 = msg({{"a1", "b7"}, {"a3", "S"}, {"a2", "B"}});
  auto sent = GatewaySuperStep(b7, true, true, true);
  EXPECT_EQ(kinds(sent), (std::vector<Act>{Act::SendTo, Act::Info}));
  EXPECT_EQ(sent[0].text, R"({"a1":"b3","a3":"S","a2":"B"})");
  EXPECT_EQ(sent[0].key, "B");
  EXPECT_EQ(kinds(GatewaySuperStep(b7, false, true, true)), (std::vector<Act>{Act::Error, Act::EndSession}));
  auto noSession = GatewaySuperStep(b7, false, false, false);
  EXPECT_EQ(noSession.back().text, "session# S is missing in the pool");
  auto noServer = GatewaySuperStep(b7, false, true, false);
  EXPECT_EQ(noServer.back().text, "server agent is not registered with the session# S");
  EXPECT_TRUE(GatewaySuperStep(msg({{"a1", "b2"}, {"a2", "B"}}), true, true, true).empty());
}

}  // namespace
