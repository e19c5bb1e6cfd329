#include "net/http_server.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>

#include "support/logcapture.hpp"
#include "support/process.hpp"
#include "util/log.hpp"

using namespace bn::net;
using namespace bn::util;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Serve on its own thread, answering every path with the peer's address as the server saw it.
class TestServer {
 public:
  explicit TestServer(const std::string& address, ServeOptions options = {}) {
    router_.handle("/", [](HttpExchange& ex) -> asio::awaitable<void> {
      Reply(ex.res, http::status::ok, ex.remote, "text/plain");
      co_return;
    });
    auto acc = Listen(io_.get_executor(), address);
    if (!acc) {
      throw std::runtime_error(acc.error().msg);
    }
    port_ = acc->local_endpoint().port();
    asio::co_spawn(io_, Serve(std::move(*acc), router_, nullptr, options), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestServer() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return port_; }

 private:
  Router router_;
  asio::io_context io_;
  std::thread thread_;
  unsigned short port_ = 0;
};

// A peer with blocking calls, for writing requests byte by byte.
class RawPeer {
 public:
  explicit RawPeer(unsigned short port) : sock_(io_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  unsigned short port() const { return sock_.local_endpoint().port(); }
  void send(const std::string& text) {
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(text), ec);
  }
  // Reads what is there within the wait; true once the server has closed the connection.
  bool closedWithin(std::chrono::milliseconds wait) {
    pollfd p{sock_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
      return false;
    }
    char buf[4096];
    boost::system::error_code ec;
    size_t n = sock_.read_some(asio::buffer(buf), ec);
    got_.append(buf, n);
    return ec.failed();
  }
  // Everything until the server closes (at most 10 s).
  std::string readToEnd() {
    for (int i = 0; i < 100 && !closedWithin(100ms);) {
      ++i;
    }
    return got_;
  }
  const std::string& got() const { return got_; }

 private:
  asio::io_context io_;
  tcp::socket sock_;
  std::string got_;
};

std::string request(const std::string& extraHeaders = "") {
  return "GET /x HTTP/1.1\r\nHost: test\r\n" + extraHeaders + "\r\n";
}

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

TEST(ServeTest, PeersOfEveryInterfaceAreNamedByTheirIpv4Address) {
  TestServer server(":0");
  RawPeer peer(server.port());
  peer.send(request("Connection: close\r\n"));
  std::string answer = peer.readToEnd();
  std::string want = "127.0.0.1:" + std::to_string(peer.port());
  EXPECT_EQ(answer.substr(answer.size() - want.size()), want) << answer;
}

// Peers that never finish a request header lose their connection at the header deadline, however
// they trickle.
TEST(ServeTest, HeaderDeadlineClosesIdleAndSlowPeers) {
  ServeOptions o;
  o.headerTimeout = 1s;
  TestServer server("127.0.0.1:0", o);
  struct Case {
    const char* name;
    std::string first;   // sent at once
    bool trickle;        // then a byte of a header line every 100 ms
    const char* answer;  // the start of what the server wrote before closing
  };
  for (const Case& c :
       {Case{"silent", "", false, ""}, Case{"slow header", "GET /x HTTP/1.1\r\nHost: test\r\nX-Slow: ", true, ""},
        Case{"idle after an answer", request(), false, "HTTP/1.1 200 OK"}}) {
    RawPeer peer(server.port());
    peer.send(c.first);
    bool closed = false;
    for (int i = 0; i < 50 && !closed; ++i) {  // 5 s
      if (c.trickle) {
        peer.send("a");
      }
      closed = peer.closedWithin(100ms);
    }
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(peer.got().rfind(c.answer, 0), 0u) << c.name << ": " << peer.got();
  }
}

TEST(ServeTest, LargeHeadersAreServedUpToTheLimitAndAnswered431Beyond) {
  bn::test::LogCapture logs;
  TestServer server("127.0.0.1:0");
  struct Case {
    size_t tokenSize;
    const char* status;
  };
  for (const Case& c :
       {Case{20 * 1024, "HTTP/1.1 200 OK\r\n"}, Case{70 * 1024, "HTTP/1.1 431 Request Header Fields Too Large\r\n"}}) {
    RawPeer peer(server.port());
    peer.send(request("Authorization: Bearer " + std::string(c.tokenSize, 't') + "\r\nConnection: close\r\n"));
    std::string answer = peer.readToEnd();
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.tokenSize << ": " << answer.substr(0, 200);
  }
  EXPECT_TRUE(logs.has("answered 431")) << logs.all();
}

}  // namespace
