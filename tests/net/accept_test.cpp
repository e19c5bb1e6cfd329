#include "net/accept.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

using bn::net::AcceptBackoff;
using bn::net::IsShortage;
using std::chrono::milliseconds;

namespace {

TEST(AcceptBackoffTest, WaitsDoubleToOneSecondAndStartOverAfterAnAccept) {
  AcceptBackoff b;
  EXPECT_FALSE(b.starved());
  EXPECT_EQ(b.accepted(), 0);
  for (int round = 0; round < 2; ++round) {
    std::vector<milliseconds> waits;
    for (int i = 0; i < 6; ++i) {
      waits.push_back(b.failed());
    }
    EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(100), milliseconds(200), milliseconds(400),
                                                milliseconds(800), milliseconds(1000), milliseconds(1000)}));
    EXPECT_TRUE(b.starved());
    EXPECT_EQ(b.accepted(), 6);
    EXPECT_FALSE(b.starved());
  }
}

TEST(AcceptBackoffTest, OnlyShortagesAreWaitedOut) {
  using boost::system::error_code;
  using boost::system::system_category;
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    EXPECT_TRUE(IsShortage(error_code(e, system_category()))) << e;
  }
  for (int e : {ECONNABORTED, EBADF, EINVAL, EPERM, EPROTO}) {
    EXPECT_FALSE(IsShortage(error_code(e, system_category()))) << e;
  }
  EXPECT_FALSE(IsShortage(boost::asio::error::operation_aborted));
  EXPECT_FALSE(IsShortage(error_code()));
}

}  // namespace
