// The fuse roles' decisions on control messages, driven without sockets, and the listen address of
// gw:server.
#include <gtest/gtest.h>

#include "tunnel/fuse_server.hpp"
#include "tunnel/fuse_steps.hpp"

using namespace bn::tunnel;

namespace {

// Builds a message from code and value pairs, set in the order written.
ControlMessage msg(std::initializer_list<std::pair<std::string, std::string>> members) {
  ControlMessage m;
  for (const auto& [k, v] : members) {
    m.set(k, v);
  }
  return m;
}

// The members are the flag that makes the server dial the client's declared address, its own
// resource host and port, and the gateway key quoted in the log texts.
const FuseServerSide kSide{false, "10.0.0.9", ":5432", "gw:x0"};

// A client's messages by its operation: each kind starts what it asks for once, and nothing else.
TEST(FuseServerStep, EachClientStartsWhatItsOperationAsksForOnce) {
  struct Case {
    const char* name;
    std::string op;
    std::vector<ControlMessage> messages;
    FuseServerActions expected;  // all actions, in order
  };
  const auto b2 = msg({{"a1", "b2"}, {"a2", "B"}});
  const auto c3 = msg({{"a1", "c3"}, {"a2", "B"}});
  // A name message differs between cases by its a6 alone, so it is made by a function while the
  // others are constants.
  const auto d1 = [](const char* name) { return msg({{"a1", "d1"}, {"a6", name}, {"a2", "B"}}); };
  const auto d2 = msg({{"a1", "d2"}, {"a2", "B"}});
  const act::Info asked{"client acknowledged the connection. requesting server connection with bindId: B, clientId: c1, "
                        "gatewayKey: gw:x0"};
  const act::Info inquiry{"server with bindId:Backnowledged the connection. make inquiry for file name."};
  const act::Send d0{R"({"a1":"d0","a2":"B"})"};
  const Case cases[] = {
      {"a TCP client dials the resource once", "b0", {b2, b2}, {asked, act::OpenResource{"10.0.0.9:5432"}}},
      {"a terminal is a TCP client", "e0", {b2}, {asked, act::OpenResource{"10.0.0.9:5432"}}},
      {"a TCP client's file messages are ignored", "b0", {c3, d1("f"), d2}, {}},
      {"an upload", "c0", {c3, d1("in/f"), d2}, {d0, inquiry, act::OpenFile{"in/f", true}}},
      {"a download asks for the size", "c1", {c3, d1("f"), d2}, {d0, inquiry, act::OpenFile{"f", false}, act::SizeAsked{}}},
      {"a second name is ignored", "c0", {d1("f"), d1("g")}, {act::OpenFile{"f", true}}},
      {"a transfer does not dial the resource", "c1", {b2}, {}},
      {"an empty name ends the connection without e1", "c0", {d1("")},
       {act::Error{"empty file name, request terminated. bind#B"}, act::Refuse{"empty file name, request terminated. bind#B"}}},
      {"unknown codes", "c0", {msg({{"a1", "zz"}}), msg({{"a2", "B"}})}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One client goes through all messages of a case, because the step remembers in it what has
    // been started: the second b2 then yields nothing. A fresh client for each case keeps that
    // memory from leaking into the next.
    FuseClient client{"c1", c.op, "127.0.0.1:7000", false};
    FuseServerActions all;
    for (const auto& m : c.messages) {
      for (auto& a : FuseServerStep(client, kSide, m)) {
        all.push_back(std::move(a));
      }
    }
    // Whole lists are compared, so an extra action, another order or a changed log text fails the
    // case.
    EXPECT_EQ(all, c.expected);
  }
}

// With the flag off, host and port are joined by one colon whether the port is written ":5432" or
// "5432". With it on, "db" and "5432" are passed over for the client's address.
TEST(FuseServerStep, TheResourceIsItsOwnOrTheDeclaredOne) {
  EXPECT_EQ(FuseResourceAddress(kSide, "127.0.0.1:7000"), "10.0.0.9:5432");  // the leading colon is dropped
  EXPECT_EQ(FuseResourceAddress(FuseServerSide{false, "db", "5432", ""}, "x"), "db:5432");
  EXPECT_EQ(FuseResourceAddress(FuseServerSide{true, "db", "5432", ""}, "127.0.0.1:7000"), "127.0.0.1:7000");
}

// gw:server serves its port on every interface: a host in -gpt would be lost, so it is refused.
TEST(FuseServerListen, APortAloneIsTaken) {
  struct Case {
    std::string gpt;
    std::string listen;  // "" : refused
  };
  // An accepted value comes back with a leading colon in either spelling. A port must be all
  // digits and fit the port range, so ":70000", above 65535, and "79a0" are refused like a missing
  // port.
  const Case cases[] = {
      {":7990", ":7990"}, {"7990", ":7990"},        {"127.0.0.1:7990", ""}, {"localhost:7990", ""},
      {"[::1]:7990", ""}, {"", ""},                  {":", ""},              {":70000", ""},
      {":99999999", ""},  {"79a0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.gpt + "'");
    auto r = FuseModeListen(c.gpt);
    if (c.listen.empty()) {
      ASSERT_FALSE(r);
      // Each refusal must show the two accepted spellings, so that the user can correct the
      // setting from the message.
      EXPECT_NE(r.error().msg.find("\":7990\" or \"7990\""), std::string::npos) << r.error().msg;
    } else {
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_EQ(*r, c.listen);
    }
  }
}

// The two flags say whether the session is known and whether its server is registered. The session
// is checked first: with both false, the failure names the missing session and not the server.
TEST(FuseClientSuperStep, OnlyB7OfAKnownSessionStartsTheRelay) {
  const auto b7 = msg({{"a1", "b7"}, {"a3", "S"}, {"a2", "B"}});
  EXPECT_EQ(FuseClientSuperStep(b7, true, true),
            (FuseClientActions{act::Relay{"S", "B"},
                               act::Info{"server acknowledged the connection for bindId: B, sessionId: S. begin two-way piping."}}));
  EXPECT_EQ(FuseClientSuperStep(b7, false, false), (FuseClientActions{act::Failure{"session# S is missing in the pool"}}));
  EXPECT_EQ(FuseClientSuperStep(b7, true, false),
            (FuseClientActions{act::Failure{"server agent is not registered with the session# S"}}));
  // Another code asks for nothing, even when session and server are both in place.
  EXPECT_TRUE(FuseClientSuperStep(msg({{"a1", "b5"}, {"a2", "B"}}), true, true).empty());
}

}  // namespace
