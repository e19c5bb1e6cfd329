// The periods of the roles and their shortening through the environment.
#include "settings/timing.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

using bn::settings::Timing;
using namespace std::chrono_literals;

// The pointer to member ties a variable to the field it sets, so one loop can check all periods.
struct Period {
  const char* var;
  Timing::Period Timing::*member;
  Timing::Period standard;
};
// Also the list that clear() works through, so a period added here is both tested and cleaned up.
const Period kPeriods[] = {
    {"BN_KEEPALIVE_DUR_MS", &Timing::KEEPALIVE_DUR, 5s},
    {"BN_PONG_TIMEOUT_MS", &Timing::PONG_TIMEOUT, 15s},
    {"BN_PROBE_AFTER_MS", &Timing::PROBE_AFTER, 10s},
    {"BN_REDIAL_BASE_MS", &Timing::REDIAL_BASE, 1s},
    {"BN_REDIAL_CAP_MS", &Timing::REDIAL_CAP, 30s},
    {"BN_DRAIN_GRACE_MS", &Timing::DRAIN_GRACE, 10s},
    {"BN_PAIRING_TIMEOUT_MS", &Timing::PAIRING_TIMEOUT, 12s},
    {"BN_REPORT_DUR_MS", &Timing::REPORT_DUR, 60s},
    {"BN_GATEWAY_LIST_VALIDATE_MS", &Timing::GATEWAY_LIST_VALIDATE, 10s},
    {"BN_PENDING_TIMEOUT_MS", &Timing::PENDING_TIMEOUT, 60s},
    {"BN_HEADER_TIMEOUT_MS", &Timing::HEADER_TIMEOUT, 30s},
};

// Clears the variables before and after each test, so that neither the calling shell nor an
// earlier test can change the periods read.
class TimingTest : public testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const Period& p : kPeriods) {
      ::unsetenv(p.var);
    }
    ::unsetenv("BN_MAX_SESSIONS");
  }
};

TEST_F(TimingTest, EachVariableShortensItsOwnPeriodOnly) {
  for (const Period& p : kPeriods) {
    // With no variable set, a default-built Timing and one read from the environment must agree.
    EXPECT_EQ(Timing{}.*p.member, p.standard) << p.var;
    EXPECT_EQ(Timing::FromEnvironment().*p.member, p.standard) << p.var;
  }
  // Sets one variable at a time and compares all eleven periods, so a variable wired to the wrong
  // field shows up twice: its own period is unchanged and another one is 250ms.
  for (const Period& set : kPeriods) {
    ::setenv(set.var, "250", 1);
    Timing t = Timing::FromEnvironment();
    for (const Period& p : kPeriods) {
      // Comparing the pointers is enough here, as both come from the same table.
      EXPECT_EQ(t.*p.member, p.var == set.var ? 250ms : p.standard) << set.var << " read for " << p.var;
    }
    ::unsetenv(set.var);
  }
}

TEST_F(TimingTest, OnlyPositiveIntegersATimerCanHoldAreTaken) {
  struct Case {
    const char* value;
    Timing::Period want;
  };
  // The limit comes from counting nanoseconds in a signed 64-bit integer, at most
  // 9223372036854775807. 9223372036854 ms is 9223372036854000000 ns and fits; one millisecond more
  // does not. The whole text must be the number, so "12x" and " 7" fall back to the standard 30s.
  for (const Case& c : std::initializer_list<Case>{{"1", 1ms},
                                                   {"9223372036854", 9223372036854ms},
                                                   {"9223372036855", 30s},
                                                   {"9223372036854775808", 30s},
                                                   {"0", 30s},
                                                   {"-5", 30s},
                                                   {"", 30s},
                                                   {"12x", 30s},
                                                   {"1.5", 30s},
                                                   {" 7", 30s},
                                                   {"fast", 30s}}) {
    ::setenv("BN_HEADER_TIMEOUT_MS", c.value, 1);
    EXPECT_EQ(Timing::FromEnvironment().HEADER_TIMEOUT, c.want) << '"' << c.value << '"';
  }
}

TEST_F(TimingTest, SessionLimitTakesAPositiveCountOnly) {
  struct Case {
    const char* value;
    size_t want;
  };
  // The null entry stands for an unset variable, and 50 is the standard limit. The last value is
  // too large for 64 bits and falls back as well, instead of being cut to the largest count.
  for (const Case& c : std::initializer_list<Case>{{nullptr, 50},
                                                   {"1000", 1000},
                                                   {"1", 1},
                                                   {"0", 50},
                                                   {"-3", 50},
                                                   {"", 50},
                                                   {"12x", 50},
                                                   {" 7", 50},
                                                   {"99999999999999999999999", 50}}) {
    // setenv needs a real string, so the null case removes the variable instead.
    if (c.value) {
      ::setenv("BN_MAX_SESSIONS", c.value, 1);
    } else {
      ::unsetenv("BN_MAX_SESSIONS");
    }
    EXPECT_EQ(Timing::FromEnvironment().MAX_SESSIONS, c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("BN_MAX_SESSIONS");
}

}  // namespace
