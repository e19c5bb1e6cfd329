#include "net/http_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "support/process.hpp"
#include "util/log.hpp"

using namespace bn::net;
using namespace bn::util;

namespace {

TEST(RouterTest, ExactPathsAndLongestSubtreeWin) {
  Router r;
  std::string hit;
  auto mark = [&hit](std::string name) {
    return [&hit, name](HttpExchange&) -> boost::asio::awaitable<void> {
      hit = name;
      co_return;
    };
  };
  r.handle("/agent", mark("agent"));
  r.handle("/", mark("root"));
  r.handle("/webui/", mark("webui"));
  r.handle("/webui/api/", mark("api"));
  struct Case {
    const char* path;
    const char* want;
  };
  for (const Case& c : {Case{"/agent", "agent"}, Case{"/agent/x", "root"}, Case{"/webui/a.js", "webui"},
                        Case{"/webui/api/v1", "api"}, Case{"/webui", "root"}, Case{"/zzz", "root"}}) {
    auto h = r.match(c.path);
    ASSERT_TRUE(h) << c.path;
    boost::asio::io_context io;
    HttpConn conn{boost::beast::tcp_stream(io)};
    Request req;
    HttpExchange ex{req, "", conn, {}, false};
    boost::asio::co_spawn(io, (*h)(ex), boost::asio::detached);
    io.run();
    EXPECT_EQ(hit, c.want) << c.path;
  }
  Router exact;
  exact.handle("/health", mark("health"));
  EXPECT_TRUE(exact.match("/health"));
  EXPECT_FALSE(exact.match("/health/"));
  EXPECT_FALSE(exact.match("/"));
}

TEST(HttpHelpers, BasicAuthCookiesAndSecrets) {
  Request req;
  req.set(http::field::authorization, "Basic " + Base64Encode("user:pa:ss"));
  auto c = BasicAuth(req);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->user, "user");
  EXPECT_EQ(c->password, "pa:ss");
  EXPECT_EQ(c->raw, Base64Encode("user:pa:ss"));
  req.set(http::field::authorization, "Bearer x");
  EXPECT_FALSE(BasicAuth(req));
  req.set(http::field::authorization, "Basic !!!");
  EXPECT_FALSE(BasicAuth(req));
  req.set(http::field::cookie, "a=1; session=xyz; b=2");
  EXPECT_EQ(Cookie(req, "session").value_or(""), "xyz");
  EXPECT_FALSE(Cookie(req, "nope"));
  EXPECT_TRUE(SecretEquals("abc", "abc"));
  EXPECT_FALSE(SecretEquals("abc", "abd"));
  EXPECT_FALSE(SecretEquals("abc", "abcd"));
}

TEST(HttpHelpers, ErrResponseWritesTheFixedBody) {
  SetConsoleSink([](std::string_view) {});
  Response res;
  ErrResponse(res, http::status::unauthorized, "internal error", "authentication failed.");
  SetConsoleSink(nullptr);
  EXPECT_EQ(res.result_int(), 401u);
  EXPECT_EQ(res.body(), R"({"err":"internal error","reason":"authentication failed."})");
  EXPECT_EQ(res[http::field::content_type], "application/json");
}

TEST(HttpHelpers, StaticFilesNeverLeaveTheirFolder) {
  bn::test::TempDir d;
  d.write("site/index.html", "<p>hi</p>");
  d.write("secret.txt", "no");
  Response res;
  ServeFile(res, d.file("site"), "index.html");
  EXPECT_EQ(res.body(), "<p>hi</p>");
  EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
  for (const char* bad : {"../secret.txt", "a/../../secret.txt", "/../secret.txt", "missing"}) {
    Response r2;
    ServeFile(r2, d.file("site"), bad);
    EXPECT_EQ(r2.result_int(), 404u) << bad;
  }
}

TEST(Base64Test, RoundTripAndErrors) {
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    auto back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  for (const char* bad : {"Zm9", "Zm9v!mFy", "Z===", "Zm=v"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

}  // namespace
