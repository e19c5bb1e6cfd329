// The I/O thread count taken from the environment.
#include <gtest/gtest.h>

#include <cstdlib>

#include "util/runtime.hpp"

namespace {

TEST(IoThreadsSetting, TakesCountsFromOneToSixtyFourAndRefusesTheRest) {
  // A want of 0 covers both unset and refused values: "2x" is not cut down to 2, nor is 65 clamped
  // to 64.
  const struct {
    const char* value;  // nullptr: unset
    unsigned want;
  } cases[] = {{nullptr, 0}, {"", 0}, {"1", 1}, {"64", 64}, {"0", 0}, {"65", 0}, {"-1", 0}, {"two", 0}, {"2x", 0}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("BN_IO_THREADS", c.value, 1);
    } else {
      unsetenv("BN_IO_THREADS");
    }
    EXPECT_EQ(bn::util::IoThreadsSetting(), c.want) << (c.value ? c.value : "(unset)");
  }
  // The environment belongs to the whole process, so tests that run later must not inherit "2x".
  unsetenv("BN_IO_THREADS");
}

}  // namespace
