// The token-secured family's credentials: the authorization header's bearer token, and an agent's
// own token from its client credentials, against the stand-in provider.
#include "tunnel/bearer.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "support/logcapture.hpp"
#include "support/standin.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

using namespace bn;
using namespace bn::tunnel;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The header is cut at each blank and must give exactly two parts before its scheme is looked at,
// so "Bearer  abc", with an empty part in the middle, counts as missing while "Basic abc" counts
// as invalid.
TEST(BearerToken, TwoPartsAndTheBearerSchemeInAnyCase) {
  struct Case {
    std::string header;
    std::string token;    // when taken
    std::string refusal;  // else
  };
  const Case cases[] = {
      {"Bearer abc.def", "abc.def", ""},
      {"BEARER abc", "abc", ""},
      {"bEaReR abc", "abc", ""},
      {"Bearer ", "", ""},  // an empty token: the provider refuses it
      {"", "", "authorization header is missing."},
      {"Bearer", "", "authorization header is missing."},
      {"Bearer a b", "", "authorization header is missing."},
      {"Bearer  abc", "", "authorization header is missing."},
      {"Basic abc", "", "authorization header is invalid."},
      {"Bearerx abc", "", "authorization header is invalid."},
  };
  for (const Case& c : cases) {
    auto r = BearerToken(c.header);
    // The refusal decides the branch, since an accepted header may carry an empty token, as
    // "Bearer " does.
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << c.header;
      EXPECT_EQ(*r, c.token);
    } else {
      ASSERT_FALSE(r) << c.header;
      EXPECT_EQ(r.error().msg, c.refusal);
    }
  }
}

// One field carries both meanings: 1765000000 is taken as the expiry itself, while 1200 is added
// to the current time passed in, 1764999000 + 1200 = 1765000200.
TEST(TokenExpiry, ATimeAsOurProviderGivesItOrALifetime) {
  schema::Token t;
  t.ExpiresIn = 1765000000;  // a time
  EXPECT_EQ(TokenExpiry(t, 1764999000), 1765000000);
  t.ExpiresIn = 1200;  // a lifetime
  EXPECT_EQ(TokenExpiry(t, 1764999000), 1765000200);
}

class OwnToken : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
      ::unsetenv(v);
    }
    // "cid" tokens live 20 minutes; "short" ones are due for renewal as soon as they are issued.
    svc_ = std::make_unique<test::StandIn>("serviceCert: c.pem\nrecord: true\noauth:\n  clients:\n"
                                           "    - {id: cid, secret: s1, token: long-token, expiresIn: 1200}\n"
                                           "    - {id: short, secret: s2, token: short-token, expiresIn: 30}\n",
                                           false, std::map<std::string, std::string>{{"c.pem", "PEM"}});
    rt_.start();
  }
  void TearDown() override { rt_.stop(); }

  TokenSource source(const std::string& id, const std::string& secret) {
    return TokenSource(rt_, id, secret, *schema::ParseUrl(svc_->url()));
  }
  std::string get(TokenSource& s) { return util::waitFor(rt_.io().get_executor(), s.get()); }
  // Four callers at once, started together on one thread.
  std::vector<std::string> getTogether(TokenSource& s) {
    auto all = [&s]() -> Task<std::vector<std::string>> {
      // The && operator finishes when all four calls have, and gives their results in order. The
      // coroutine reaches s through the closure, which stays alive because waitFor blocks until
      // the coroutine ends.
      auto [a, b, c, d] = co_await (s.get() && s.get() && s.get() && s.get());
      co_return std::vector<std::string>{a, b, c, d};
    };
    return util::waitFor(rt_.io().get_executor(), all());
  }
  size_t tokenCalls() {
    size_t n = 0;
    for (const auto& r : nlohmann::json::parse(svc_->get("/standin/requests"))) {
      n += r["target"] == "/oauth/token";
    }
    return n;
  }

  std::unique_ptr<test::StandIn> svc_;
  util::Runtime rt_{2};
  test::LogCapture log_;
};

TEST_F(OwnToken, OneProviderCallServesEveryoneWaitingAndTheCacheServesTheRest) {
  TokenSource s = source("cid", "s1");
  EXPECT_EQ(getTogether(s), std::vector<std::string>(4, "long-token"));
  EXPECT_EQ(tokenCalls(), 1u);
  EXPECT_EQ(get(s), "long-token");
  EXPECT_EQ(tokenCalls(), 1u);
}

// A 30-second token is already due at the next call, so two gets in turn make two provider calls,
// and the four callers together share one renewal, which makes three.
TEST_F(OwnToken, ATokenNearItsExpiryIsRenewedAndServesWhileTheProviderIsAway) {
  TokenSource s = source("short", "s2");
  EXPECT_EQ(get(s), "short-token");
  EXPECT_EQ(get(s), "short-token");
  EXPECT_EQ(tokenCalls(), 2u);
  EXPECT_TRUE(log_.has(". renewing token..")) << log_.all();
  EXPECT_EQ(getTogether(s), std::vector<std::string>(4, "short-token"));
  EXPECT_EQ(tokenCalls(), 3u);
  // Still valid for half a minute: without the provider, the token in hand serves.
  svc_->stop();
  EXPECT_EQ(get(s), "short-token");
}

TEST_F(OwnToken, RefusedOrMissingCredentialsGiveNoToken) {
  TokenSource wrong = source("cid", "not the secret");
  EXPECT_EQ(get(wrong), "");
  EXPECT_EQ(get(wrong), "");  // a failure is not cached
  EXPECT_EQ(tokenCalls(), 2u);
  TokenSource none = source("cid", "");
  // An empty secret is settled without the provider: the count stays at the 2 calls made with the
  // wrong secret.
  EXPECT_EQ(getTogether(none), std::vector<std::string>(4, ""));
  EXPECT_EQ(tokenCalls(), 2u);
  EXPECT_TRUE(log_.has("[client secret unavailable. relaunch agent to reset.]")) << log_.all();
}

}  // namespace
