// Outgoing calls end within their time-outs when the peer is dead or hung, and never log a password.
#include "net/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <vector>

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
  }
};

TEST_F(Timeouts, ADeadOrSilentPeerFailsInBoundedTimeAndTheErrorHidesThePassword) {
  const struct {
    const char* name;
    bool fill;  // the accept queue is full: the connection itself never completes
    const char* reason;
  } cases[] = {{"accepts and never answers", false, "no progress for 1 s"},
               {"never completes the connection", true, "no connection within 1 s"}};
  for (const auto& c : cases) {
    DeafListener peer(c.fill);
    bn::net::HttpRequest req;
    req.url = "http://svc:pa55word@127.0.0.1:" + std::to_string(peer.port()) + "/v1/token";
    const auto start = std::chrono::steady_clock::now();
    auto answer = bn::net::SendHttp(req);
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

}  // namespace
