/*
 * Checks that a control message is composed as compact JSON in the order its members are given,
 * and that decoding restores the escaped text or refuses the input.
 */
#include "tunnel/control.hpp"

#include <gtest/gtest.h>

using namespace bn::tunnel;

namespace {

TEST(ControlMessages, ComposeInWireOrderWithEscaping) {
  EXPECT_EQ(ComposeControl({{"a1", "b7"}, {"a3", "S1"}, {"a2", "B1"}}), R"({"a1":"b7","a3":"S1","a2":"B1"})");
  EXPECT_EQ(ComposeControl({{"a1", "d1"}, {"a6", "we\"ird\\name\n"}}), R"({"a1":"d1","a6":"we\"ird\\name\n"})");
  auto back = DecodeControl(ComposeControl({{"a1", "d1"}, {"a6", "we\"ird\\name\n"}}));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["a6"], "we\"ird\\name\n");
}

TEST(ControlMessages, DecodeAcceptsOnlyObjectsOfStrings) {
  auto m = DecodeControl(R"({"a1":"b5","a6":"s|c|b|g|h:1","zz":"ignored"})");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["a1"], "b5");
  // An absent member reads as an empty string, so it cannot be told from one sent empty.
  EXPECT_EQ((*m)["a3"], "");
  for (const char* bad : {"", "nope", "[1]", R"({"a1":5})", R"({"a1":"b1")", "\"b1\""}) {
    EXPECT_FALSE(DecodeControl(bad)) << bad;
  }
}

}  // namespace
