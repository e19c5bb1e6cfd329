#include "util/base64.hpp"

#include <gtest/gtest.h>

using namespace bn::util;

namespace {

TEST(Base64, StrictPaddedStandardAlphabetAcrossLineBreaks) {
  EXPECT_EQ(Base64Decode("QQ==").value(), "A");
  EXPECT_EQ(Base64Decode("QUI=").value(), "AB");
  EXPECT_EQ(Base64Decode("QUJD\nREVG\r\n").value(), "ABCDEF");
  EXPECT_EQ(Base64Decode("").value(), "");
  for (const char* bad : {"QQ", "Q===", "QQ=A", "QU I=", "QUJD====", "*UJD"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) {
    all.push_back(static_cast<char>(i));
  }
  EXPECT_EQ(Base64Decode(Base64Encode(all)).value(), all);
}

}  // namespace
