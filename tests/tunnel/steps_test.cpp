// The roles' decisions on control messages, driven without sockets.
#include "tunnel/steps.hpp"

#include <gtest/gtest.h>

#include "util/helpers.hpp"

using namespace bn::tunnel;
namespace util = bn::util;

namespace {

// Builds a message from code and value pairs, set in the order written.
ControlMessage msg(std::initializer_list<std::pair<std::string, std::string>> members) {
  ControlMessage m;
  for (const auto& [k, v] : members) {
    m.set(k, v);
  }
  return m;
}

// The kinds of the actions, in order.
struct Kind {
  // One overload for each action type of the variants passed to kinds(). std::visit needs all of
  // them to return the same type, and an alternative without an overload does not compile, so a
  // new action has to be added here.
  std::string operator()(const act::Info&) const { return "Info"; }
  std::string operator()(const act::Error&) const { return "Error"; }
  std::string operator()(const act::Failure&) const { return "Failure"; }
  std::string operator()(const act::Send&) const { return "Send"; }
  std::string operator()(const act::SendTo&) const { return "SendTo"; }
  std::string operator()(const act::Bound&) const { return "Bound"; }
  std::string operator()(const act::Paired&) const { return "Paired"; }
  std::string operator()(const act::OpenBind&) const { return "OpenBind"; }
  std::string operator()(const act::Claim&) const { return "Claim"; }
  std::string operator()(const act::DropBind&) const { return "DropBind"; }
  std::string operator()(const act::DialResource&) const { return "DialResource"; }
  std::string operator()(const act::StartSession&) const { return "StartSession"; }
  std::string operator()(const act::CloseBind&) const { return "CloseBind"; }
  std::string operator()(const act::UsageUp&) const { return "UsageUp"; }
  std::string operator()(const act::DropClient&) const { return "DropClient"; }
  std::string operator()(const act::EndSession&) const { return "EndSession"; }
  std::string operator()(const act::Refuse&) const { return "Refuse"; }
  std::string operator()(const act::NameFile&) const { return "NameFile"; }
};
using Kinds = std::vector<std::string>;

// Reduces a list of actions to their names, for checks where the order matters but the texts do
// not. It is a template because the roles return vectors of different variants.
template <class A>
Kinds kinds(const std::vector<A>& actions) {
  Kinds out;
  for (const auto& a : actions) {
    out.push_back(std::visit(Kind{}, a));
  }
  return out;
}

// The first action of type T, or null.
template <class T, class A>
const T* find(const std::vector<A>& actions) {
  // The pointer goes into the caller's vector, so the vector must outlive its use. Tests therefore
  // keep the step's result in a variable before they look into it.
  for (const auto& a : actions) {
    if (auto* t = std::get_if<T>(&a)) {
      return t;
    }
  }
  // Null doubles as the proof that an action is absent. A test that dereferences the result relies
  // on the action being there.
  return nullptr;
}

// The link collects a bind id and a session id, and pairing is reported once, by the message that
// completes the two. With S before B, b3 only stores the session, and b1 then gives both the reply
// and Paired.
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
  // A later id never replaces a stored one: after S and T, the link still holds S when B arrives
  // and pairs with S. In the last case no session arrives, so there is one reply and no pairing.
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
    // The link lives through all messages of one case and is the state ClientStep works on; a new
    // one starts each case.
    ClientLink link;
    int replies = 0, paired = 0;
    for (const auto& m : c.messages) {
      for (const auto& a : ClientStep(link, m)) {
        if (auto* send = std::get_if<act::Send>(&a)) {
          ++replies;
          // The reply repeats the id of the message being answered, not the one kept in the link:
          // the duplicate b1 with X is answered with X while the link stays at B.
          EXPECT_EQ(send->message, R"({"a1":"b2","a2":")" + m["a2"] + R"("})");
        }
        if (auto* p = std::get_if<act::Paired>(&a)) {
          ++paired;
          EXPECT_EQ(p->sessionId, c.sessionId);
          // ClientStep has already updated the link when it returns, so whoever carries out Paired
          // can read the bind id from it.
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

// googletest builds a new fixture for each test, so a test may change side without affecting the
// others.
class ServerStepTest : public testing::Test {
 protected:
  // The members are the gateway URL quoted in logs, the flag for dialing the consumer's address,
  // and the server's own resource host and port.
  ServerSide side{"ws://gw:7990/agent", false, "10.0.0.9", ":5432"};
  // A bind request names the bind in a2, the client in a4 and the gateway key in a5.
  ControlMessage b4(const char* bind = "B", const char* client = "c1") {
    return msg({{"a1", "b4"}, {"a2", bind}, {"a4", client}, {"a5", "gw:x0"}});
  }
  // A session-ready message packs everything into a6, separated by bars: session, client, bind,
  // gateway key and the consumer's address.
  ControlMessage b5(const char* desc) { return msg({{"a1", "b5"}, {"a6", desc}}); }
};

TEST_F(ServerStepTest, BindRequestOpensOneBindConnection) {
  // The third argument is what the server holds for this bind id; nullopt means that no bind is
  // known under it, so one may be opened.
  auto open = ServerStep(side, b4(), std::nullopt);
  EXPECT_EQ(kinds(open), (Kinds{"Info", "OpenBind"}));
  EXPECT_EQ(*find<act::OpenBind>(open), (act::OpenBind{"c1", "B", "gw:x0"}));
  // A repeated bind request opens no second connection.
  auto again = ServerStep(side, b4(), PendingView{"c1", false});
  EXPECT_EQ(kinds(again), (Kinds{"Info", "Error"}));
  // b6 only logs, with the (absent) session id.
  auto standby = ServerStep(side, msg({{"a1", "b6"}, {"a2", "B"}}), std::nullopt);
  EXPECT_EQ(standby, (SuperActions{act::Info{"server standby in the gateway with session# "}}));
}

// b5 claims the waiting bind of its client once, and names the resource to dial.
TEST_F(ServerStepTest, SessionReadyClaimsOnlyAWaitingBindOfItsClient) {
  struct Case {
    const char* name;
    bool vlan;
    const char* desc;
    // The client that the waiting bind belongs to, and whether a session has already claimed it.
    // Both must fit for a claim: same client, not yet claimed.
    std::optional<PendingView> pending;
    std::optional<act::Claim> claim;  // none: no claim
  };
  const Case cases[] = {
      {"waiting", false, "S|c1|B|gw|127.0.0.1:8080", PendingView{"c1", false}, act::Claim{"S", "B", "10.0.0.9:5432"}},
      {"vlan dials the consumer's address", true, "S|c1|B|gw|10.1.2.3:8080", PendingView{"c1", false},
       act::Claim{"S", "B", "10.1.2.3:8080"}},
      {"another client's", false, "S|c2|B|gw|h:1", PendingView{"c1", false}, std::nullopt},
      {"already claimed", false, "T|c1|B|gw|h:1", PendingView{"c1", true}, std::nullopt},
      {"unknown bind", false, "S|c1|Q|gw|h:1", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on each pass, since the fixture's side is shared by all cases of this test.
    side.vlan = c.vlan;
    const ControlMessage m = b5(c.desc);
    // Each description starts with a one-letter session and a two-letter client, so in "S|c1|B"
    // the bind id stands at position 5. A case with longer ids would break this.
    EXPECT_EQ(MessageBindId(m), std::string(c.desc).substr(5, 1));
    const SuperActions out = ServerStep(side, m, c.pending);
    const act::Claim* claim = find<act::Claim>(out);
    if (c.claim) {
      ASSERT_NE(claim, nullptr);
      EXPECT_EQ(*claim, *c.claim);
    } else {
      EXPECT_EQ(claim, nullptr);
      // A refused claim must say so: the list may not be empty, and its last action is the error.
      EXPECT_EQ(kinds(out).back(), "Error");
    }
  }
  // A description with four parts names no bind and is dropped.
  auto short4 = ServerStep(side, b5("S|c1|B|gw"), PendingView{"c1", false});
  // The address is the fifth part, index 4, and four parts end at index 3. The message is dropped
  // with a failure even though a matching bind is waiting.
  EXPECT_EQ(short4, (SuperActions{act::Failure{"runtime error: index out of range [4] with length 4"}}));
  EXPECT_EQ(MessageBindId(b5("S|c1|B|gw")), "");
}

// A server that dials only listed resources takes the address the client declared, when its list
// names it exactly; otherwise the waiting bind is dropped.
TEST_F(ServerStepTest, AListedServerDialsOnlyTheAddressesItsListNames) {
  // The last member turns on the list check, and the host member then holds the list, separated by
  // commas with blanks around the entries. The port ":1" plays no part in the addresses expected
  // here.
  side = ServerSide{"wss://gw:7990/agent", true, " 10.0.0.5:5432, 10.0.0.6:80 ", ":1", true};
  const std::string uuid = "0b4c3e1e-8f57-4d3c-9a36-2f1d9e7c5a10";
  struct Case {
    std::string address;
    std::string refusal;  // "" : claimed
  };
  const Case cases[] = {
      {"10.0.0.6:80", ""},
      {" 10.0.0.5:5432 ", ""},  // blanks around the declared address do not count
      {"10.0.0.6:8080", "The remote addr is not registered in the list."},
      {"10.0.0.5", "The remote addr is not registered in the list."},
      {"10.0.0.6:8", "The remote addr is not registered in the list."},
      {"", "no RESOURCE_ADDR found in the ping request"},
      {"  ", "no RESOURCE_ADDR found in the ping request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.address + "'");
    // 36-character ids, as the bearer tokens need: the description no longer fits a ping.
    const std::string desc = "S|" + uuid + "|B|" + uuid + ":x0|" + c.address;
    const SuperActions out = ServerStep(side, b5(desc.c_str()), PendingView{uuid, false});
    if (c.refusal.empty()) {
      ASSERT_NE(find<act::Claim>(out), nullptr);
      // The claim carries the trimmed address, so the blanks do not reach the dial.
      EXPECT_EQ(*find<act::Claim>(out), (act::Claim{"S", "B", util::TrimSpace(c.address)}));
      EXPECT_EQ(find<act::DropBind>(out), nullptr);
    } else {
      EXPECT_EQ(find<act::Claim>(out), nullptr);
      // The refusal ends with DropBind, so the bind does not stay waiting for a session that will
      // not come.
      EXPECT_EQ(kinds(out), (Kinds{"Info", "Failure", "DropBind"}));
      EXPECT_EQ(find<act::Failure>(out)->text, c.refusal);
      EXPECT_EQ(find<act::DropBind>(out)->bindId, "B");
    }
  }
  // The bind must still be waiting for this client, whatever the address.
  auto claimed = ServerStep(side, b5(("S|" + uuid + "|B|gw|10.0.0.6:80").c_str()), PendingView{uuid, true});
  // The address is listed, but the bind is already claimed. The list ends in Error, not in the
  // DropBind of a refused address, because the bind now belongs to another session.
  EXPECT_EQ(kinds(claimed).back(), "Error");
}

// Follows one bind through its events. The step reads the bind's fields, and the test plays the
// part of the claim by filling them in halfway.
TEST_F(ServerStepTest, ABindsLifeFromOpenToSessionOrFailure) {
  // An empty session id marks the bind as not yet claimed.
  PendingBind p{"B", "c1", {}, {}};
  EXPECT_EQ(kinds(ServerEvent(p, BindEvent::Opened)), (Kinds{"Info"}));
  EXPECT_EQ(ServerEvent(p, BindEvent::Failed, "dial tcp: refused"), (BindActions{act::Failure{"dial tcp: refused"}}));
  // Unclaimed, it expires and closes; claimed, the clock no longer ends it.
  EXPECT_EQ(kinds(ServerEvent(p, BindEvent::Expired)), (Kinds{"CloseBind", "Error"}));
  // From here the bind counts as claimed. The same Expired event that closed it above must now
  // yield nothing, or a late timer would end a session that is being set up.
  p.sessionId = "S";
  p.resourceAddress = "10.0.0.9:5432";
  EXPECT_TRUE(ServerEvent(p, BindEvent::Expired).empty());
  auto found = ServerEvent(p, BindEvent::Claimed);
  // The resource is dialed after the claim, since its address comes with it.
  EXPECT_EQ(kinds(found), (Kinds{"Info", "DialResource"}));
  EXPECT_EQ(*find<act::DialResource>(found), (act::DialResource{"10.0.0.9:5432", "B"}));
  auto done = ServerEvent(p, BindEvent::ResourceOpened);
  // The session is started before b7 announces it, so that it exists by the time the gateway acts
  // on the message.
  EXPECT_EQ(kinds(done), (Kinds{"StartSession", "Info", "Send", "Info"}));
  EXPECT_EQ(*find<act::StartSession>(done), (act::StartSession{"S", "B"}));
  EXPECT_EQ(find<act::Send>(done)->message, R"({"a1":"b7","a3":"S","a2":"B"})");
  auto noResource = ServerEvent(p, BindEvent::ResourceFailed);
  // A resource that cannot be reached costs the bind connection too: it is closed, and no b7 is
  // sent.
  EXPECT_EQ(kinds(noResource), (Kinds{"CloseBind", "Failure"}));
  EXPECT_EQ(find<act::Failure>(noResource)->text, "failed to add resource for bindId: B. the client connection has been removed from the pool.");
}

// The step gets the pooled client and the key of its server's super connection already looked up.
// It checks the client first, then the key, and forwards when both are there.
TEST(GatewaySteps, ClientMessages) {
  // The client's id, its server, its group and its operation, which is left empty here.
  const PooledClient client{"c1", "s1", "g1", ""};
  const auto b2 = msg({{"a1", "b2"}, {"a2", "B"}});
  auto gone = GatewayClientStep(b2, std::nullopt, "s1x0g1", "gw:x0");
  // Nothing is pooled under this bind id, so there is no client to drop and the connection is just
  // refused.
  EXPECT_EQ(kinds(gone), (Kinds{"Error", "Refuse"}));
  EXPECT_EQ(find<act::Refuse>(gone)->text, "client not found in the pool with the bindId#B. connection aborted.");
  // An empty key means that no super connection was found. The client is pooled in this case, so
  // it is dropped before the connection is refused.
  auto noSuper = GatewayClientStep(b2, client, "", "gw:x0");
  EXPECT_EQ(kinds(noSuper), (Kinds{"DropClient", "Error", "Refuse"}));
  EXPECT_EQ(find<act::DropClient>(noSuper)->bindId, "B");
  EXPECT_EQ(find<act::Refuse>(noSuper)->text, "super connection not found with the bindId:B, serverId:s1. connection aborted.");
  auto ack = GatewayClientStep(b2, client, "s1x0g1", "gw:x0");
  // The usage is raised under the same super connection key that the message is sent to.
  EXPECT_EQ(kinds(ack), (Kinds{"UsageUp", "SendTo"}));
  EXPECT_EQ(find<act::UsageUp>(ack)->superKey, "s1x0g1");
  EXPECT_EQ(find<act::SendTo>(ack)->key, "s1x0g1");
  // The b2 becomes a b4: the client id in a4 comes from the pool and the gateway key in a5 from
  // the last argument, as neither is in the client's message.
  EXPECT_EQ(find<act::SendTo>(ack)->message, R"({"a1":"b4","a2":"B","a4":"c1","a5":"gw:x0"})");
  // Any other message raises the usage too, and asks for nothing.
  auto other = GatewayClientStep(msg({{"a1", "zz"}, {"a2", "B"}}), client, "s1x0g1", "gw:x0");
  EXPECT_EQ(kinds(other), (Kinds{"UsageUp"}));
}

// The flags say whether the client is still pooled, whether the session is known and whether its
// server is registered. They are checked in the order session, server, client, as the cases with
// several false flags show.
TEST(GatewaySteps, SuperConnectionMessages) {
  const auto b7 = msg({{"a1", "b7"}, {"a3", "S"}, {"a2", "B"}});
  auto sent = GatewaySuperStep(b7, true, true, true);
  EXPECT_EQ(kinds(sent), (Kinds{"SendTo", "Info"}));
  EXPECT_EQ(find<act::SendTo>(sent)->message, R"({"a1":"b3","a3":"S","a2":"B"})");
  // Towards a client the key is the bind id; towards a server it is the super connection key.
  EXPECT_EQ(find<act::SendTo>(sent)->key, "B");
  // Session and server are there but the client has left, so the session is ended instead of being
  // left without a peer.
  auto ended = GatewaySuperStep(b7, false, true, true);
  EXPECT_EQ(kinds(ended), (Kinds{"Error", "EndSession"}));
  EXPECT_EQ(*find<act::EndSession>(ended), (act::EndSession{"S", "B"}));
  // All three flags are false, and the missing session is the one reported.
  auto noSession = GatewaySuperStep(b7, false, false, false);
  EXPECT_EQ(find<act::Failure>(noSession)->text, "session# S is missing in the pool");
  auto noServer = GatewaySuperStep(b7, false, true, false);
  EXPECT_EQ(find<act::Failure>(noServer)->text, "server agent is not registered with the session# S");
  // A client's code arriving on the super connection asks for nothing, even with all flags true.
  EXPECT_TRUE(GatewaySuperStep(msg({{"a1", "b2"}, {"a2", "B"}}), true, true, true).empty());
}

// A file transfer's messages on the super connection: its bind request carries the operation, c6
// claims the bind without a resource, d4 and d5 name the file.
TEST_F(ServerStepTest, FileTransferMessages) {
  // The three states a bind can be in when a message arrives: waiting, already claimed, and
  // unknown.
  const std::optional<PendingView> waiting = PendingView{"c1", false}, claimed = PendingView{"c1", true}, none;
  struct Case {
    const char* name;
    ControlMessage m;
    std::optional<PendingView> pending;
    SuperActions expected;
  };
  // c5 opens a bind with operation c0 and c9 one with c1. c6 needs three parts where b5 needs
  // five, accepts more, and claims with an empty address. The names in d4 and d5 are tested on a
  // claimed bind, as they follow the claim; the flag in NameFile is true for receiving.
  const Case cases[] = {
      {"c5 opens an uploading bind", msg({{"a1", "c5"}, {"a2", "B"}, {"a4", "c1"}, {"a5", "gw:x0"}}), none,
       {act::Info{"client#c1 requests file upload over the bind id#B."}, act::OpenBind{"c1", "B", "gw:x0", "c0"}}},
      {"c9 opens a downloading bind", msg({{"a1", "c9"}, {"a2", "B"}, {"a4", "c1"}, {"a5", "gw:x0"}}), none,
       {act::Info{"client#c1 requests ftp download over the bind id#B."}, act::OpenBind{"c1", "B", "gw:x0", "c1"}}},
      {"a repeated c5 opens nothing", msg({{"a1", "c5"}, {"a2", "B"}, {"a4", "c1"}}), waiting,
       {act::Info{"client#c1 requests file upload over the bind id#B."},
        act::Error{"bind#B is already requested; the repeated request is ignored."}}},
      {"c6 claims its waiting bind", msg({{"a1", "c6"}, {"a6", "S|c1|B"}}), waiting, {act::Claim{"S", "B", ""}}},
      {"c6 of a claimed bind", msg({{"a1", "c6"}, {"a6", "S|c1|B|gw|h:1"}}), claimed,
       {act::Error{"no bind connection is waiting for bindId#B clientId#c1"}}},
      {"c6 of another client", msg({{"a1", "c6"}, {"a6", "S|c2|B"}}), waiting,
       {act::Error{"no bind connection is waiting for bindId#B clientId#c2"}}},
      {"c6 with two fields", msg({{"a1", "c6"}, {"a6", "S|c1"}}), waiting,
       {act::Failure{"runtime error: index out of range [2] with length 2"}}},
      {"c7", msg({{"a1", "c7"}, {"a2", "B"}}), waiting, {act::Error{"gateway callback standby and was later removed."}}},
      {"d4 names the file to receive", msg({{"a1", "d4"}, {"a2", "B"}, {"a6", "in/data.bin"}}), claimed,
       {act::Info{"receveid filein/data.binfrom the gateway connection{host=ws://gw:7990/agent, bindId#B"},
        act::NameFile{"B", "in/data.bin", true}}},
      {"d5 names the file to send", msg({{"a1", "d5"}, {"a2", "B"}, {"a6", "f"}}), claimed,
       {act::Info{"receveid fileffrom the gateway connection{host=ws://gw:7990/agent, bindId#B"},
        act::NameFile{"B", "f", false}}},
      {"d4 with an empty name", msg({{"a1", "d4"}, {"a2", "B"}}), claimed,
       {act::Info{"receveid filefrom the gateway connection{host=ws://gw:7990/agent, bindId#B"},
        act::Failure{"empty file name, request terminated. bind#B"}}},
      {"d5 for no bind", msg({{"a1", "d5"}, {"a2", "Q"}, {"a6", "f"}}), none,
       {act::Info{"receveid fileffrom the gateway connection{host=ws://gw:7990/agent, bindId#Q"},
        act::Failure{"no bind connection is waiting for bindId#Q"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Texts are compared in full here, unlike the tests that look at kinds, so a changed log line
    // fails the case.
    EXPECT_EQ(ServerStep(side, c.m, c.pending), c.expected);
  }
  // The bind id is the third part of the description. With two parts the result is empty, while
  // the step reports the failure.
  EXPECT_EQ(MessageBindId(msg({{"a1", "c6"}, {"a6", "S|c1|B"}})), "B");
  EXPECT_EQ(MessageBindId(msg({{"a1", "c6"}, {"a6", "S|c1"}})), "");
}

// What a transfer's client asks of the x:gateway, by its operation: c3 becomes c5 or c9, d1 and d2
// become d4 or d5 with the name, all sent to the chosen super connection.
TEST(GatewaySteps, FileTransferClientMessages) {
  struct Case {
    const char* op;
    ControlMessage m;
    std::string sent;  // "" : nothing but the usage
  };
  // The operation picks the code: c3 is sent as c5 for c0 and as c9 for c1, and names go out as d4
  // or d5 in the same way. For b0 both are dropped. d2 carries no name, so its d5 has an empty a6.
  const Case cases[] = {
      {"c0", msg({{"a1", "c3"}, {"a2", "B"}}), R"({"a1":"c5","a2":"B","a4":"c1","a5":"gw:x0"})"},
      {"c1", msg({{"a1", "c3"}, {"a2", "B"}}), R"({"a1":"c9","a2":"B","a4":"c1","a5":"gw:x0"})"},
      {"b0", msg({{"a1", "c3"}, {"a2", "B"}}), ""},
      {"c0", msg({{"a1", "d1"}, {"a6", "up.bin"}, {"a2", "B"}}), R"({"a1":"d4","a2":"B","a6":"up.bin"})"},
      {"c1", msg({{"a1", "d1"}, {"a6", "down.bin"}, {"a2", "B"}}), R"({"a1":"d5","a2":"B","a6":"down.bin"})"},
      {"c1", msg({{"a1", "d2"}, {"a2", "B"}}), R"({"a1":"d5","a2":"B","a6":""})"},
      {"b0", msg({{"a1", "d1"}, {"a6", "x"}, {"a2", "B"}}), ""},
      {"c0", msg({{"a1", "b2"}, {"a2", "B"}}), R"({"a1":"b4","a2":"B","a4":"c1","a5":"gw:x0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.m["a1"]);
    // The operation is taken from the pooled client, because the message itself does not carry it.
    const GatewayActions out = GatewayClientStep(c.m, PooledClient{"c1", "s1", "g1", c.op}, "s1x0g1", "gw:x0");
    if (c.sent.empty()) {
      // An ignored message still counts as use of the super connection, but nothing is sent on it.
      EXPECT_EQ(kinds(out), (Kinds{"UsageUp"}));
      continue;
    }
    EXPECT_EQ(kinds(out), (Kinds{"UsageUp", "SendTo"}));
    EXPECT_EQ(find<act::SendTo>(out)->message, c.sent);
    EXPECT_EQ(find<act::SendTo>(out)->key, "s1x0g1");
  }
}

// A server's answers to a transfer reach the pooled client; e1 and e2 too, or the client would wait.
TEST(GatewaySteps, FileTransferAnswersReachTheClient) {
  struct Case {
    ControlMessage m;
    std::string forwarded;
  };
  // c8 reaches the client as c4, while d0, e1 and e2 keep their codes. The a6 of e2 is passed on
  // unchanged.
  const Case cases[] = {
      {msg({{"a1", "c8"}, {"a3", "S"}, {"a2", "B"}}), R"({"a1":"c4","a3":"S","a2":"B"})"},
      {msg({{"a1", "d0"}, {"a2", "B"}}), R"({"a1":"d0","a2":"B"})"},
      {msg({{"a1", "e1"}, {"a2", "B"}}), R"({"a1":"e1","a2":"B"})"},
      {msg({{"a1", "e2"}, {"a6", "f_1700000000"}, {"a2", "B"}}), R"({"a1":"e2","a6":"f_1700000000","a2":"B"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m["a1"]);
    const GatewayActions out = GatewaySuperStep(c.m, true, true, true);
    // Stops the test before the null pointer would be dereferenced below.
    ASSERT_NE(find<act::SendTo>(out), nullptr);
    EXPECT_EQ(find<act::SendTo>(out)->message, c.forwarded);
    EXPECT_EQ(find<act::SendTo>(out)->key, "B");
    // c8 is left out because it names a session, which must be ended when the client is gone; that
    // case is checked after the loop.
    if (c.m["a1"] != "c8") {
      // without a pooled client there is nobody to tell
      EXPECT_TRUE(GatewaySuperStep(c.m, false, true, true).empty());
    }
  }
  // c8 for a client that left ends the session, as b7 does.
  auto ended = GatewaySuperStep(msg({{"a1", "c8"}, {"a3", "S"}, {"a2", "B"}}), false, true, true);
  EXPECT_EQ(kinds(ended), (Kinds{"Error", "EndSession"}));
}

}  // namespace
