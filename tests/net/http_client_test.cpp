// Outgoing calls end within their time-outs when the peer is dead or hung, and never log a password.
#include "net/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <fcntl.h>
#include <vector>

#include "net/endpoint.hpp"
#include "net/http_server.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace {

using namespace std::chrono_literals;

// A loopback listener that never accepts; with fill, its accept queue is full and further
// connection attempts get no answer at all.
class DeafListener {
 public:
  explicit DeafListener(bool fill) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int i = 0; fill && i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
  }
  ~DeafListener() {
    for (int c : fillers_) {
      ::close(c);
    }
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

class Timeouts : public testing::Test {
 protected:
  void SetUp() override {
    setenv("BN_HTTP_CONNECT_TIMEOUT_MS", "1000", 1);
    setenv("BN_HTTP_STALL_TIMEOUT_MS", "1000", 1);
  }
  void TearDown() override {
    unsetenv("BN_HTTP_CONNECT_TIMEOUT_MS");
    unsetenv("BN_HTTP_STALL_TIMEOUT_MS");
    rt_.stop();
  }

  // SendHttpAsync on the runtime's one I/O thread.
  std::future<bn::Result<bn::net::HttpAnswer>> start(const bn::net::HttpRequest& req) {
    rt_.start();
    return boost::asio::co_spawn(rt_.io(), bn::net::SendHttpAsync(req), boost::asio::use_future);
  }
  bn::Result<bn::net::HttpAnswer> call(const bn::net::HttpRequest& req) { return start(req).get(); }

  bn::util::Runtime rt_{1};
};

TEST_F(Timeouts, ADeadOrSilentPeerFailsInBoundedTimeAndTheErrorHidesThePassword) {
  const struct {
    const char* name;
    bool fill;  // the accept queue is full: the connection itself never completes
    const char* reason;
  } cases[] = {{"accepts and never answers", false, "no progress for 1 s"},
               {"never completes the connection", true, "no connection within 1 s"}};
  for (const auto& c : cases) {
    // Blocking on this thread, and through the multi interface on an I/O thread; a listener each,
    // as a connection left in the accept queue would change the second case.
    for (bool async : {false, true}) {
      DeafListener peer(c.fill);
      bn::net::HttpRequest req;
      req.url = "http://svc:pa55word@127.0.0.1:" + std::to_string(peer.port()) + "/v1/token";
      const auto start = std::chrono::steady_clock::now();
      auto answer = async ? call(req) : bn::net::SendHttp(req);
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(answer) << c.name;
      const std::string& msg = answer.error().msg;
      EXPECT_NE(msg.find(c.reason), std::string::npos) << c.name << ": " << msg;
      EXPECT_NE(msg.find("http://svc:xxxxx@127.0.0.1:"), std::string::npos) << msg;
      EXPECT_EQ(msg.find("pa55word"), std::string::npos) << msg;
      // A generous bound: a second's limit, checked about once a second.
      EXPECT_LT(took, 10s) << c.name;
    }
  }
}

// On one I/O thread a call to a peer that never answers holds up neither a call to a live server
// nor the thread; the live server's connection is kept for the next call.
TEST_F(Timeouts, ASilentPeerHoldsUpNoOtherCallOnTheSameThread) {
  bn::net::Router router;
  std::set<std::string> peers;  // the client ends the server saw
  router.handle("/ok", [&peers](bn::net::HttpExchange& ex) -> boost::asio::awaitable<void> {
    peers.insert(ex.remote);
    bn::net::Reply(ex.res, bn::net::http::status::ok, "fine");
    co_return;
  });
  auto acc = bn::net::Listen(rt_.io().get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(acc);
  const std::string live = "http://127.0.0.1:" + std::to_string(acc->local_endpoint().port()) + "/ok";
  bn::util::spawnTask(rt_.io().get_executor(), bn::net::Serve(std::move(*acc), router));

  DeafListener silent(false);
  bn::net::HttpRequest slow;
  slow.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  auto pending = start(slow);
  bn::net::HttpRequest fast;
  fast.url = live;
  for (int i = 0; i < 3; ++i) {
    auto answer = call(fast);
    ASSERT_TRUE(answer) << answer.error().msg;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "fine");
  }
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "the silent call ended too early";
  EXPECT_EQ(peers.size(), 1u) << "each call opened a connection of its own";
  EXPECT_FALSE(pending.get());
}

}  // namespace
