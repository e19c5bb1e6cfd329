// Hostile peers on the gateway's listener: slow requests, a consumer that never reads, broken
// WebSocket frames and a crowd of connections that never finish a request. During each attack a
// good client still sets a session up and makes a round trip.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "service/connect_request.hpp"
#include "support/raw.hpp"
#include "support/tunnel.hpp"
#include "util/base64.hpp"

using namespace bn::test;
using namespace std::chrono_literals;

namespace {

// The header deadline of the gateway's listener in these tests.
constexpr auto kHeaderTimeout = 4s;

size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
  return ec ? 0 : size_t(std::distance(it, std::filesystem::directory_iterator()));
}

// Resident memory of a process in bytes.
size_t residentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stoul(line.substr(6)) * 1024;
    }
  }
  return 0;
}

// The largest buffers the kernel gives one loopback TCP connection, both ends together.
size_t socketBufferBytes() {
  auto largest = [](const char* file) {
    std::ifstream in(file);
    size_t lo = 0, def = 0, hi = 0;
    in >> lo >> def >> hi;
    return hi;
  };
  return largest("/proc/sys/net/ipv4/tcp_rmem") + largest("/proc/sys/net/ipv4/tcp_wmem");
}

class Hostile : public testing::Test {
 protected:
  void SetUp() override {
    gw_ = &rig_.startGateway();
    server_ = &rig_.startServer(*gw_, "s1", "x0");
    client_ = &rig_.startClient(*gw_, "c1", "s1");
    ASSERT_TRUE(rig_.awaitSuperConns(*gw_, 1)) << gw_->health().dump();
    ASSERT_TRUE(rig_.roundTrip(*client_));
  }

  // Good clients get through: a few sessions, each set up with a round trip within the bound.
  void expectGoodClientsServed(const std::string& during) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(rig_.roundTrip(*client_)) << "no session within 5 s during " << during;
    }
  }

  // The connect header of a client of the rig, for a connection made by hand.
  std::string upgradeRequest() const {
    bn::service::ConnectRequest c;
    c.Id = "c1";
    c.ClientType = "client";
    c.GroupID = "g1";
    c.TargetServerId = "s1";
    c.OperationType = "b0";
    c.GatewayHost = *bn::schema::ParseUrl(TunnelRig::gatewayUrl(*gw_));
    return "GET /agent HTTP/1.1\r\nHost: " + gw_->address() +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\nbn-config: " +
           bn::util::Base64Encode(bn::service::ToJson(c)) + "\r\nAuthorization: agent-token\r\n\r\n";
  }

  // A client that sends nothing keeps its connection for a minute, so that only what it sends ends it.
  TunnelRig rig_{{{"BN_HEADER_TIMEOUT_MS", std::to_string(std::chrono::milliseconds(kHeaderTimeout).count())},
                  {"BN_PAIRING_TIMEOUT_MS", "60000"}}};
  RoleProc *gw_ = nullptr, *server_ = nullptr, *client_ = nullptr;
};

// Slow-loris: requests that trickle in a byte a second, in the header or in the body. The gateway
// serves others meanwhile and ends each of them once its time is up.
TEST_F(Hostile, SlowRequestsAreCutOffAndGoodClientsGetThrough) {
  struct Attack {
    const char* name;
    std::string opening;  // sent at once
    char trickle;         // then one of these a second
  };
  const Attack attacks[] = {
      {"header", "GET /agent HTTP/1.1\r\nHost: " + gw_->address() + "\r\nX-Pad: ", 'a'},
      {"body", "POST /agent HTTP/1.1\r\nHost: " + gw_->address() + "\r\nContent-Length: 100000\r\n\r\n", 'b'},
  };
  constexpr int kEach = 20;
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    std::vector<Raw> slow;
    for (int i = 0; i < kEach; ++i) {
      slow.emplace_back(gw_->port());
      ASSERT_TRUE(slow.back().send(attack.opening));
    }
    std::atomic<bool> stop{false};
    std::vector<std::atomic<bool>> ended(kEach);
    std::thread trickler([&] {
      while (!stop) {
        for (int i = 0; i < kEach; ++i) {
          if (!ended[i] && (slow[size_t(i)].endedNow() || !slow[size_t(i)].send(std::string(1, attack.trickle)))) {
            ended[i] = true;
          }
        }
        for (int t = 0; t < 10 && !stop; ++t) {
          std::this_thread::sleep_for(100ms);
        }
      }
    });
    expectGoodClientsServed(std::string("a slow ") + attack.name);
    const bool allEnded = eventually(
        [&] {
          return std::all_of(ended.begin(), ended.end(), [](const std::atomic<bool>& e) { return e.load(); });
        },
        kHeaderTimeout + 20s);
    stop = true;
    trickler.join();
    EXPECT_TRUE(allEnded) << "the gateway keeps connections whose request never completes";
  }
  EXPECT_TRUE(gw_->proc().running());
}

// A resource that writes without end to a consumer that never reads: the writer is held back along
// the whole tunnel, and no agent buffers what the consumer does not take.
TEST_F(Hostile, SlowReaderHoldsTheWriterBackInsteadOfBeingBuffered) {
  // The resource: writes as fast as it may and counts what the kernel took.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<size_t> written{0};
  std::atomic<bool> stop{false}, peerGone{false};
  std::thread firehose([&] {
    pollfd p{lfd, POLLIN, 0};
    while (!stop && ::poll(&p, 1, 100) == 0) {
    }
    if (stop) {
      return;
    }
    int fd = ::accept(lfd, nullptr, nullptr);
    std::string chunk(64 * 1024, 'f');
    while (!stop) {
      pollfd w{fd, POLLOUT, 0};
      if (::poll(&w, 1, 100) != 1) {
        continue;
      }
      ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        peerGone = true;
        break;
      }
      written += n > 0 ? size_t(n) : 0;
    }
    ::close(fd);
  });
  struct Stopper {
    std::atomic<bool>& stop;
    std::thread& t;
    int fd;
    ~Stopper() {
      stop = true;
      t.join();
      ::close(fd);
    }
  } stopper{stop, firehose, lfd};

  RoleProc& server = rig_.startServer(*gw_, "s2", "x0", ntohs(a.sin_port));
  RoleProc& client = rig_.startClient(*gw_, "c2", "s2");
  ASSERT_TRUE(rig_.awaitSuperConns(*gw_, 2));
  std::vector<RoleProc*> path = {gw_, &server, &client};
  std::map<RoleProc*, size_t> before;
  for (RoleProc* r : path) {
    before[r] = residentBytes(r->proc().pid());
  }

  Raw reader(client.port());
  ASSERT_TRUE(reader.connected());
  // The writer is held back: what it wrote stops growing.
  bool held = false;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; !held && std::chrono::steady_clock::now() < deadline;) {
    const size_t was = written;
    std::this_thread::sleep_for(1s);
    held = was > 0 && written == was;
  }
  ASSERT_TRUE(held) << "the writer is never held back: " << written << " bytes written";
  // What it wrote sits in the socket buffers of the four connections on the way, not in the agents.
  EXPECT_LT(written.load(), 4 * socketBufferBytes() + (16 << 20));
  for (RoleProc* r : path) {
    const size_t now = residentBytes(r->proc().pid());
    EXPECT_LT(now, before[r] + (32 << 20)) << r->name() << " grew from " << before[r] << " to " << now
                                           << " bytes while " << written << " were written";
  }
  expectGoodClientsServed("a slow reader");

  // The reader leaves: the resource's connection ends and nothing stays behind.
  ::shutdown(reader.fd(), SHUT_RDWR);
  EXPECT_TRUE(eventually([&] { return peerGone.load(); }, 10s)) << "the resource's connection stays open";
  for (RoleProc* r : path) {
    std::string left;
    EXPECT_TRUE(eventually([&] { return (left = TunnelRig::leftovers(*r)).empty(); }, 10s))
        << r->name() << " still holds:\n"
        << left;
  }
}

// One WebSocket frame as a client writes it: masked (unless told otherwise), with the length in
// the shortest form (unless a declared length is given).
std::string frame(uint8_t first, const std::string& payload, bool masked = true,
                  std::optional<uint64_t> declared = std::nullopt) {
  std::string f(1, char(first));
  const uint64_t n = declared.value_or(payload.size());
  const uint8_t mask = masked ? 0x80 : 0;
  if (n < 126 && !declared) {
    f += char(mask | n);
  } else if (n <= 0xffff && !(declared && *declared > 0xffff)) {
    f += char(mask | 126);
    f += char(n >> 8);
    f += char(n & 0xff);
  } else {
    f += char(mask | 127);
    for (int i = 7; i >= 0; --i) {
      f += char((n >> (8 * i)) & 0xff);
    }
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) {
    f.append(key, 4);
  }
  for (size_t i = 0; i < payload.size(); ++i) {
    f += masked ? char(payload[i] ^ key[i % 4]) : payload[i];
  }
  return f;
}

// Frames no WebSocket peer may send, each on a connection of its own after a good handshake: the
// gateway ends that connection, forgets its client and goes on serving.
TEST_F(Hostile, BrokenFramesEndOnlyTheirConnection) {
  std::string fragments;
  for (int i = 0; i < 17; ++i) {  // a message past 16 MiB in pieces of 1 MiB
    fragments += frame(i == 0 ? 0x02 : 0x00, std::string(1 << 20, 'x'));
  }
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a frame declaring 1 TiB", frame(0x82, "", true, uint64_t(1) << 40)},
      {"a length with the top bit set", frame(0x82, "", true, uint64_t(1) << 63)},
      {"a message past the limit in fragments", fragments},
      {"an unmasked frame", frame(0x82, "hello", false)},
      {"reserved bits", frame(0xF2, "hello")},
      {"an unknown opcode", frame(0x83, "hello")},
      {"a control frame of 200 bytes", frame(0x89, std::string(200, 'p'))},
      {"a fragmented ping", frame(0x09, "p")},
      {"a continuation without a start", frame(0x80, "hello")},
      {"text that is not UTF-8", frame(0x81, "\xc3\x28")},
      {"a close with an invalid code", frame(0x88, std::string("\x03\xe7", 2))},
      {"a length not in its shortest form", frame(0x82, "hi", true, uint64_t(2))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw ws(gw_->port());
    ASSERT_TRUE(ws.send(upgradeRequest()));
    std::string answer;
    ASSERT_TRUE(ws.readUntil("\r\n\r\n", answer)) << answer;
    ASSERT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
    ws.send(c.bytes);  // the gateway may end the connection before it took everything
    EXPECT_TRUE(ws.endedByPeer()) << "the connection stays open";
    std::string left;
    EXPECT_TRUE(eventually([&] { return (left = TunnelRig::leftovers(*gw_)).empty(); }, 10s)) << left;
  }
  expectGoodClientsServed("broken frames");
  EXPECT_TRUE(gw_->proc().running());
}

// A thousand connections that never finish a request: good clients are served while they are
// open, and the gateway gives their descriptors back once their time is up.
TEST_F(Hostile, ThousandHalfOpenConnections) {
  constexpr size_t kCrowd = 1000;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlim_t need = kCrowd + 256;  // the crowd, and what the test and its helpers hold
  if (lim.rlim_cur < need) {
    if (lim.rlim_max < need) {
      GTEST_SKIP() << "this process may open " << lim.rlim_max << " descriptors, the test needs " << need;
    }
    rlimit raised{need, lim.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  const size_t baseline = openDescriptors(gw_->proc().pid());
  std::vector<Raw> crowd;
  crowd.reserve(kCrowd);
  for (size_t i = 0; i < kCrowd; ++i) {
    crowd.emplace_back(gw_->port());
    ASSERT_TRUE(crowd.back().connected()) << "connection " << i;
    if (i % 2) {
      crowd.back().send("GET /agent HTT");  // half a request line; the others say nothing
    }
  }
  ASSERT_TRUE(eventually([&] { return openDescriptors(gw_->proc().pid()) >= baseline + kCrowd * 9 / 10; }, 20s))
      << "the gateway holds " << openDescriptors(gw_->proc().pid()) << " descriptors";
  expectGoodClientsServed("a thousand half-open connections");
  EXPECT_TRUE(eventually([&] { return openDescriptors(gw_->proc().pid()) < baseline + 50; }, kHeaderTimeout + 20s))
      << "the gateway still holds " << openDescriptors(gw_->proc().pid()) << " descriptors";
  // The last few may still be closing when the count drops below the bound.
  size_t ended = 0;
  EXPECT_TRUE(eventually([&] {
    ended = 0;
    for (Raw& r : crowd) {
      ended += r.endedNow();
    }
    return ended == kCrowd;
  }, 10s)) << ended << " of " << kCrowd << " connections ended";
}

}  // namespace
