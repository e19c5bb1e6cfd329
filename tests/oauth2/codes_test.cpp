/*
 * Checks the store of codes that can be redeemed once, and the helpers that parse and build query
 * strings. The code tests replace the clock with a field of the fixture, so they age a code by
 * moving that field instead of waiting. A code is added with its operation, the time may move, and
 * a take then returns the operation or refuses, depending on age, use and whether the code was
 * taken before. The query test calls free functions and shares no state with the others.
 */
#include "oauth2/codes.hpp"

#include <gtest/gtest.h>

#include <set>

#include "oauth2/form.hpp"
#include "util/clock.hpp"
#include "util/helpers.hpp"

namespace {

using bn::oauth2::CodeUse;
using bn::oauth2::OAuth2Ops;
using bn::oauth2::OAuthCodeLocker;
using bn::util::SetClock;
using bn::util::SysTime;
using std::chrono::minutes;

class Codes : public testing::Test {
 protected:
  // The lambda reads now_ through this at each call, so a change to now_ takes effect at once.
  void SetUp() override { SetClock([this] { return now_; }); }
  // The installed clock points into this fixture; left in place, it would read a destroyed now_ in
  // a later test.
  void TearDown() override { SetClock(nullptr); }
  SysTime now_ = SysTime(std::chrono::seconds(1'800'000'000));
  OAuthCodeLocker codes_;
};

TEST_F(Codes, UsedOnceWithinTwentyMinutes) {
  std::string code = codes_.add(OAuth2Ops{"client", "user", "tok", "http://app/cb", {}, {"a"}});
  ASSERT_EQ(code.size(), 8u);
  // isalnum is undefined for negative values other than EOF, hence the cast from char.
  for (char c : code) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << code;
  }
  // Exactly twenty minutes is still in time; the late code below is refused one second after that,
  // so the limit is inclusive.
  now_ += minutes(20);
  auto ops = codes_.take(code, CodeUse::SignIn);
  ASSERT_TRUE(ops);
  EXPECT_EQ(ops->UserID, "user");
  EXPECT_EQ(ops->Token, "tok");
  EXPECT_FALSE(codes_.take(code, CodeUse::SignIn)) << "second use";

  std::string late = codes_.add(OAuth2Ops{});
  now_ += minutes(20) + std::chrono::seconds(1);
  EXPECT_FALSE(codes_.take(late, CodeUse::SignIn));
  EXPECT_EQ(codes_.size(), 0u) << "a late code is removed too";
}

TEST_F(Codes, EachUseRedeemsOnlyItsOwnCodes) {
  std::string state = codes_.add(OAuth2Ops{.Use = CodeUse::OidcState});
  // No use is given, yet the code is redeemed as SignIn below, so that is the default.
  std::string signIn = codes_.add(OAuth2Ops{});
  EXPECT_FALSE(codes_.take(state, CodeUse::SignIn));
  EXPECT_FALSE(codes_.take(signIn, CodeUse::OidcState));
  EXPECT_EQ(codes_.size(), 2u) << "a refused use leaves the code for its owner";
  EXPECT_TRUE(codes_.take(state, CodeUse::OidcState));
  EXPECT_TRUE(codes_.take(signIn, CodeUse::SignIn));
  EXPECT_FALSE(codes_.take("", CodeUse::SignIn));
}

TEST_F(Codes, CodesNobodyRedeemsAreDropped) {
  for (int i = 0; i < 50; ++i) {
    codes_.add(OAuth2Ops{});
  }
  now_ += minutes(21);
  // All 50 codes are past the limit by now and none was taken, so a size of 1 shows that they went
  // without a take.
  std::string fresh = codes_.add(OAuth2Ops{});
  EXPECT_EQ(codes_.size(), 1u);
  EXPECT_TRUE(codes_.take(fresh, CodeUse::SignIn));
}

TEST_F(Codes, CodesDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    seen.insert(codes_.add(OAuth2Ops{}));
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(Form, QueryValuesAndRedirects) {
  // A plus sign and %20 both become a blank, a repeated key keeps its values in order, a malformed
  // escape loses its own pair but not the others, and a key without '=' gets an empty value.
  auto v = bn::oauth2::ParseQuery("scope=app.auth+admin&x=%2Fa%20b&bad=%zz&x=2&&empty");
  EXPECT_EQ(v["scope"], std::vector<std::string>{"app.auth admin"});
  EXPECT_EQ(v["x"], (std::vector<std::string>{"/a b", "2"}));
  EXPECT_FALSE(v.count("bad"));
  EXPECT_EQ(v["empty"], std::vector<std::string>{""});

  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://app.test/cb", "http://app.test/cb?auth_code=AbC"},
      {"http://app.test/cb?z=1&b=a+b&auth_code=old#frag", "http://app.test/cb?auth_code=AbC&b=a+b&z=1#frag"},
      {"/oauth/authorize?client_id=x&err_code=csc_invalid", "/oauth/authorize?auth_code=AbC&client_id=x&err_code=csc_invalid"},
      {"", "?auth_code=AbC"},
  };
  // An old value is replaced, the keys come out sorted and the fragment stays last:
  // z=1&b=a+b&auth_code=old#frag turns into auth_code=AbC&b=a+b&z=1#frag.
  for (const Case& c : cases) {
    EXPECT_EQ(bn::oauth2::SetQueryValue(c.url, "auth_code", "AbC"), c.want) << c.url;
  }
  // The letter é is two bytes in UTF-8, so it becomes two escapes, while the tilde stays as it is.
  EXPECT_EQ(bn::util::QueryEscape("a b/é~"), "a+b%2F%C3%A9~");
}

}  // namespace
