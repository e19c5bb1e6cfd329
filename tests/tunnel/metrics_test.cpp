// The metrics object of a role, without sockets: control messages by code, relayed bytes folded in
// from sessions running and ended, and label values kept to their fixed sets.
#include "tunnel/metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

using namespace bn::tunnel;

namespace {

size_t codeIndex(std::string_view code) {
  const auto& codes = ControlTally::Codes();
  return static_cast<size_t>(std::find(codes.begin(), codes.end(), code) - codes.begin());
}

TEST(ControlTally, CountsEachMessageUnderItsCodeOrOther) {
  struct Case {
    const char* payload;
    const char* code;
  };
  const Case cases[] = {
      {R"({"a1":"b1","a2":"0123456789"})", "b1"},
      {R"({"a2":"x","a1":"b7","a3":"s"})", "b7"},
      {R"({"a1" : "c6"})", "c6"},
      {R"({"a1":"zz"})", "other"},      // a code of no one's
      {R"({"a2":"b1"})", "other"},      // no code at all
      {R"({"a1":"b1)", "other"},        // cut short
      {"not json", "other"},
  };
  for (const Case& c : cases) {
    ControlTally t;
    t.in(c.payload);
    t.out(c.payload);
    t.out(c.payload);
    const size_t i = codeIndex(c.code);
    ASSERT_LT(i, ControlTally::Codes().size()) << c.code;
    EXPECT_EQ(t.value(i, 0), 1u) << c.payload;
    EXPECT_EQ(t.value(i, 1), 2u) << c.payload;
  }
}

TEST(RoleMetrics, BytesOfRunningAndEndedSessionsAreCountedOnce) {
  RoleMetrics m("gateway");
  std::optional<RoleMetrics::Relay> a(m.relay());
  RoleMetrics::Relay b = m.relay();
  Tally(a->up(), 100);
  Tally(a->down(), 7);
  Tally(b.up(), 5);
  EXPECT_EQ(m.relayed(true), 105u);
  a.reset();  // ended: its bytes stay counted, once
  EXPECT_EQ(m.relayed(true), 105u);
  EXPECT_EQ(m.relayed(false), 7u);
  Tally(b.down(), 1);
  RoleMetrics::Relay moved = std::move(b);  // a moved handle hands its counters over
  Tally(moved.up(), 1);
  EXPECT_EQ(m.relayed(true), 106u);
  EXPECT_EQ(m.relayed(false), 8u);
  const std::string text = m.Serialize();
  EXPECT_NE(text.find("bn_relay_bytes_total{direction=\"up\"} 106"), std::string::npos) << text;
}

TEST(RoleMetrics, ReasonsOutsideTheRoleSetAddNoSeries) {
  struct Case {
    const char* mode;
    const char* reason;
    bool counted;
  };
  const Case cases[] = {
      {"gateway", "limit", true},   {"gateway", "resource", false}, {"server", "resource", true},
      {"server", "auth", false},    {"client", "unreachable", true}, {"client", "10.0.0.1", false},
      {"gw:client", "pairing_timeout", true},
  };
  for (const Case& c : cases) {
    RoleMetrics m(c.mode);
    const std::string before = m.Serialize();
    m.refused(c.reason);
    EXPECT_EQ(m.refusals(c.reason), c.counted ? 1 : 0) << c.mode << " " << c.reason;
    const std::string after = m.Serialize();
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), std::count(before.begin(), before.end(), '\n'))
        << c.mode << " " << c.reason;
    EXPECT_EQ(after.find("reason=\"" + std::string(c.reason) + "\"") != std::string::npos, c.counted)
        << c.mode << " " << c.reason;
  }
}

}  // namespace
