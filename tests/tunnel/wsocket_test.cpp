// A real acceptor and dialer on loopback.
#include "tunnel/wsocket.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "tunnel/control.hpp"
#include "tunnel/peer.hpp"
#include "tunnel/role.hpp"
#include "net/http_server.hpp"
#include "util/event_queue.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"
#include "support/process.hpp"
#include "support/standin.hpp"

namespace asio = boost::asio;
using namespace bn;
using namespace bn::tunnel;
using namespace std::chrono_literals;

namespace {

// An acceptor on a loopback port whose accepted sockets are handed to the test.
class Loopback : public testing::Test {
 protected:
  void SetUp() override {
    rt_.start();
    router_.handle("/agent", [this](net::HttpExchange& ex) -> Task<void> {
      int level = std::stoi(std::string(ex.req["x-level"].empty() ? "0" : ex.req["x-level"]));
      auto ws = co_await AcceptWebSocket(ex, level, rt_.next().get_executor());
      if (ws) {
        accepted_.set_value(*ws);
      }
    });
    auto acc = net::Listen(rt_.io().get_executor(), "127.0.0.1:0");
    ASSERT_TRUE(acc);
    port_ = acc->local_endpoint().port();
    util::spawnTask(rt_.io().get_executor(), net::Serve(std::move(*acc), router_));
    util::SetConsoleSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      logs_.emplace_back(l);
    });
  }
  void TearDown() override {
    util::SetConsoleSink(nullptr);
    rt_.stop();
  }

  template <class T>
  T run(Task<T> t) {
    return asio::co_spawn(rt_.io(), std::move(t), asio::use_future).get();
  }

  Result<WSocketPtr> dial(int level, HandshakeRefusal* refusal = nullptr) {
    DialOptions o;
    o.compressionLevel = level;
    o.headers["x-level"] = std::to_string(level);
    return run(DialWebSocket(rt_.io().get_executor(), "ws://127.0.0.1:" + std::to_string(port_) + "/agent", o, refusal));
  }

  WSocketPtr server() {
    auto f = accepted_.get_future();
    if (f.wait_for(5s) != std::future_status::ready) {
      return nullptr;
    }
    return f.get();
  }

  std::vector<std::string> logs() {
    std::lock_guard lk(mu_);
    return logs_;
  }

  // Reads on ws in the background until the read fails; returns the failure text.
  std::future<std::string> readUntilFailure(WSocketPtr ws) {
    return asio::co_spawn(
        ws->executor(), [ws]() -> Task<std::string> { co_return (co_await ws->Drain()).text; }, asio::use_future);
  }

  util::Runtime rt_{2};
  net::Router router_;
  std::promise<WSocketPtr> accepted_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(Loopback, ControlMessagesReachThePeersHandlerAsTheSameMap) {
  auto client = dial(0);
  ASSERT_TRUE(client) << client.error().msg;
  auto srv = server();
  ASSERT_TRUE(srv);
  // The server's control messages go to a queue, decoded, in arrival order.
  auto queue = std::make_shared<util::EventQueue<ControlMessage>>(srv->executor());
  HandleControl(*srv, [queue](ControlMessage m) { queue->push(std::move(m)); });
  auto next = [&] {
    return asio::co_spawn(srv->executor(), queue->next(), asio::use_future);
  };
  // Every ping is answered with a pong carrying its payload: the client notes each one.
  (*client)->WatchPongs("server", 1h);
  auto srvReads = readUntilFailure(srv);
  auto cliReads = readUntilFailure(*client);

  // Not JSON: one error line, no dispatch.
  ASSERT_TRUE(run((*client)->WriteMessage(MessageType::Ping, std::string_view("not json"))));
  std::string msg = ComposeControl({{"a1", "b4"}, {"a2", "Ab3dE6gH9j"}, {"a4", "client-1"}, {"a5", "gw:x0"}});
  EXPECT_EQ(msg, R"({"a1":"b4","a2":"Ab3dE6gH9j","a4":"client-1","a5":"gw:x0"})");
  ASSERT_TRUE(run(SendControl(**client, msg)));
  auto f = next();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  ControlMessage m = *f.get();
  EXPECT_EQ(m["a1"], "b4");
  EXPECT_EQ(m["a2"], "Ab3dE6gH9j");
  EXPECT_EQ(m["a4"], "client-1");
  EXPECT_EQ(m["a5"], "gw:x0");
  EXPECT_EQ(m["a6"], "");
  int errors = 0;
  for (const auto& l : logs()) {
    errors += l.find("invalid character in control message") != std::string::npos;
  }
  EXPECT_EQ(errors, 1);

  // An empty ping is answered with a pong and never reaches the queue.
  const auto before = (*client)->LastPong();
  ASSERT_TRUE(run((*client)->WriteMessage(MessageType::Ping, std::string_view())));
  EXPECT_TRUE(bn::test::eventually([&] { return (*client)->LastPong() != before; }, 5s));

  // 126 bytes: refused by the sender with an error line; the peer never sees it.
  std::string longMsg = ComposeControl({{"a1", "b5"}, {"a6", std::string(126 - 19, 'x')}});
  ASSERT_EQ(longMsg.size(), 126u);
  auto r = run(SendControl(**client, longMsg));
  EXPECT_FALSE(r);
  bool logged = false;
  for (const auto& l : logs()) {
    logged |= l.find("failed to send the control message: websocket: invalid control frame") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  // 125 bytes still go.
  std::string max = ComposeControl({{"a1", "b5"}, {"a6", std::string(125 - 19, 'y')}});
  EXPECT_TRUE(run(SendControl(**client, max)));
  auto last = next();
  ASSERT_EQ(last.wait_for(5s), std::future_status::ready);
  EXPECT_EQ((*last.get())["a6"], std::string(125 - 19, 'y')) << "the queue holds exactly the two good messages";

  // Queued from another thread, behind a large write in progress: the good ones arrive in order,
  // the one too long is logged and skipped, and a sent line is logged once its message is out.
  auto big = std::make_shared<std::string>(4 << 20, 'z');
  auto bigWrite = asio::co_spawn(
      (*client)->executor(), [c = *client, big]() { return c->WriteMessage(MessageType::Binary, std::string_view(*big)); },
      asio::use_future);
  for (int i = 0; i < 5; ++i) {
    (*client)->PostControl(ComposeControl({{"a1", "b" + std::to_string(i)}}), i == 4 ? "the last one is out" : "");
    if (i == 2) {
      (*client)->PostControl(longMsg);
    }
  }
  for (int i = 0; i < 5; ++i) {
    auto got = next();
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    EXPECT_EQ((*got.get())["a1"], "b" + std::to_string(i));
  }
  ASSERT_EQ(bigWrite.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(bigWrite.get());
  EXPECT_TRUE(bn::test::eventually(
      [&] {
        int invalid = 0, sentLine = 0;
        for (const auto& l : logs()) {
          invalid += l.find("failed to send the control message: websocket: invalid control frame") != std::string::npos;
          sentLine += l.find("the last one is out") != std::string::npos;
        }
        return invalid == 2 && sentLine == 1;
      },
      5s));
  (*client)->Close();
  EXPECT_EQ(srvReads.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(cliReads.wait_for(5s), std::future_status::ready);
}

// A control message longer than a ping travels only where no data flows, as text.
TEST(ControlCarrier, APingWhenItFitsTextOnlyWhereNoDataFlows) {
  struct Case {
    size_t size;
    bool controlOnly;
    std::optional<MessageType> carrier;
  };
  const Case cases[] = {
      {0, false, MessageType::Ping},    {125, false, MessageType::Ping}, {125, true, MessageType::Ping},
      {126, false, std::nullopt},       {126, true, MessageType::Text},  {4096, true, MessageType::Text},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ControlCarrier(c.size, c.controlOnly), c.carrier) << c.size << " " << c.controlOnly;
  }
  // Read back: only a text message that could not have been a ping is a control message.
  EXPECT_TRUE(IsLongControl(MessageType::Text, 126));
  EXPECT_FALSE(IsLongControl(MessageType::Text, 125));
  EXPECT_FALSE(IsLongControl(MessageType::Binary, 126));
}

TEST_F(Loopback, ALongControlMessageOnASuperConnectionArrivesAsTheSameMessage) {
  auto client = dial(0);
  ASSERT_TRUE(client) << client.error().msg;
  auto srv = server();
  ASSERT_TRUE(srv);
  (*client)->CarryControlOnly();
  auto queue = std::make_shared<util::EventQueue<ControlMessage>>(srv->executor());
  HandleControl(*srv, [queue](ControlMessage m) { queue->push(std::move(m)); });
  auto next = [&] {
    auto f = asio::co_spawn(srv->executor(), queue->next(), asio::use_future);
    return f.wait_for(5s) == std::future_status::ready ? f.get() : std::nullopt;
  };
  auto srvReads = readUntilFailure(srv);
  auto cliReads = readUntilFailure(*client);

  const std::string uuid(36, 'u');
  const std::string desc = "S1234567|" + uuid + "|B123456789|" + uuid + ":x0|127.0.0.1:5432";
  const std::string b5 = ComposeControl({{"a1", "b5"}, {"a6", desc}});
  ASSERT_GT(b5.size(), MAX_CONTROL_PAYLOAD);
  auto expect = [&](std::initializer_list<const char*> codes) {
    for (const char* code : codes) {
      auto m = next();
      ASSERT_TRUE(m) << code;
      EXPECT_EQ((*m)["a1"], code);
      if (std::string(code) == "b5") {
        EXPECT_EQ((*m)["a6"], desc);
      }
    }
  };
  // Queued and written directly, it arrives whole; a short one queued behind it stays a ping.
  (*client)->PostControl(b5, "b5 is out");
  (*client)->PostControl(ComposeControl({{"a1", "b6"}, {"a2", "B"}}));
  expect({"b5", "b6"});
  ASSERT_TRUE(run(SendControl(**client, b5)));
  // Text that fits a ping is no control message: dropped, like any data on this connection.
  ASSERT_TRUE(run((*client)->WriteMessage(MessageType::Text, std::string_view(R"({"a1":"b4"})"))));
  ASSERT_TRUE(run(SendControl(**client, ComposeControl({{"a1", "b7"}}))));
  expect({"b5", "b7"});
  EXPECT_TRUE(bn::test::eventually(
      [&] {
        for (const auto& l : logs()) {
          if (l.find("b5 is out") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      5s));
  (*client)->Close();
  EXPECT_EQ(srvReads.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(cliReads.wait_for(5s), std::future_status::ready);
}

TEST_F(Loopback, BinaryMessagesArriveWholeAtEveryCompressionLevel) {
  for (int level : {-2, 0, 9}) {
    accepted_ = std::promise<WSocketPtr>();
    auto client = dial(level);
    ASSERT_TRUE(client) << level << client.error().msg;
    auto srv = server();
    ASSERT_TRUE(srv);
    std::string payload(200000, '\0');
    for (size_t i = 0; i < payload.size(); ++i) {
      payload[i] = static_cast<char>(i * 7 % 251);
    }
    ASSERT_TRUE(run((*client)->WriteMessage(MessageType::Binary, std::string_view(payload))));
    auto got = run([srv]() -> Task<std::string> {
      auto r = co_await srv->ReadMessage();
      co_return r ? std::string(*r) : std::string("failed");
    }());
    EXPECT_EQ(got.size(), payload.size()) << level;
    EXPECT_TRUE(got == payload) << level;
    (*client)->Close();
    srv->Close();
  }
}

TEST_F(Loopback, CompressionLevelsOutsideTheRangeAreRefused) {
  for (int bad : {10, -3}) {
    EXPECT_EQ(dial(bad).error().msg, "websocket: invalid compression level");
    EXPECT_EQ(ValidCompressionLevel(bad).error().msg, "websocket: invalid compression level");
  }
  for (int good : {-2, -1, 0, 9}) {
    EXPECT_TRUE(ValidCompressionLevel(good));
  }
  auto client = dial(3);
  ASSERT_TRUE(client);
  EXPECT_FALSE((*client)->SetCompressionLevel(10));
  EXPECT_EQ((*client)->CompressionLevel(), 3);
  EXPECT_TRUE((*client)->SetCompressionLevel(-2));
  (*client)->Close();
}

TEST_F(Loopback, RefusedHandshakeReportsStatusAndBody) {
  router_.handle("/refuse", [](net::HttpExchange& ex) -> Task<void> {
    net::Reply(ex.res, net::http::status::unauthorized, "go away");
    co_return;
  });
  HandshakeRefusal refusal;
  DialOptions o;
  auto r = run(DialWebSocket(rt_.io().get_executor(), "ws://127.0.0.1:" + std::to_string(port_) + "/refuse", o, &refusal));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "websocket: bad handshake");
  EXPECT_EQ(refusal.status, 401);
  EXPECT_EQ(refusal.body, "go away");
}

TEST_F(Loopback, SilentPeerLosesItsConnectionAfterThePongTimeout) {
  auto client = dial(0);
  ASSERT_TRUE(client);
  auto srv = server();
  ASSERT_TRUE(srv);
  auto agent = std::make_shared<Agent>();
  agent->Id = "peer";
  agent->Conn = srv;
  settings::Timing timing;
  timing.KEEPALIVE_DUR = 50ms;
  timing.PONG_TIMEOUT = 400ms;
  auto keepAlive = asio::co_spawn(srv->executor(), KeepAlive(agent, timing), asio::use_future);
  auto srvReads = readUntilFailure(srv);
  // The peer reads (and so answers every ping) until it receives "stop".
  WSocketPtr peer = *client;
  auto peerReads = asio::co_spawn(
      peer->executor(),
      [peer]() -> Task<void> {
        for (;;) {
          auto r = co_await peer->ReadMessage();
          if (!r || *r == "stop") {
            co_return;
          }
        }
      },
      asio::use_future);
  EXPECT_EQ(srvReads.wait_for(1500ms), std::future_status::timeout) << "a peer that answers pings stays";
  EXPECT_NE(srv->LastPong(), std::chrono::system_clock::time_point{});
  ASSERT_TRUE(run(srv->WriteMessage(MessageType::Binary, std::string_view("stop"))));
  ASSERT_EQ(peerReads.wait_for(5s), std::future_status::ready);
  auto silentSince = std::chrono::steady_clock::now();
  ASSERT_EQ(srvReads.wait_for(5s), std::future_status::ready);
  auto waited = std::chrono::steady_clock::now() - silentSince;
  EXPECT_NE(srvReads.get().find("i/o timeout"), std::string::npos);
  EXPECT_GE(waited, 250ms);  // the deadline runs from the last pong, not from the silence
  // The keep-alive ends by itself: its next ping fails on the closed connection.
  EXPECT_EQ(keepAlive.wait_for(5s), std::future_status::ready);
  peer->Close();
}

// The silence watch, as each side uses it: a connection on which nothing arrives ends after the
// limit, counted from its start; an agent's probe that a live peer answers keeps it open; one that
// nobody answers does not.
TEST_F(Loopback, SilenceEndsAConnectionUnlessAProbeIsAnswered) {
  struct Case {
    const char* name;
    bool peerReads;     // the other side reads (and so answers pings)
    bool agentProbes;   // the watching side probes after 150 ms
    bool stays;         // still open after three limits
  };
  const Case cases[] = {
      {"a probe the peer answers", true, true, true},
      {"a probe nobody answers", false, true, false},
      {"no probe, nothing heard", true, false, false},
  };
  for (const Case& c : cases) {
    accepted_ = {};
    auto watcher = dial(0);
    ASSERT_TRUE(watcher) << c.name;
    auto peer = server();
    ASSERT_TRUE(peer) << c.name;
    std::future<std::string> peerReads;
    if (c.peerReads) {
      peerReads = readUntilFailure(peer);
    }
    const auto t0 = std::chrono::steady_clock::now();
    (*watcher)->WatchSilence(400ms, c.agentProbes ? 150ms : 0ms);
    auto reads = readUntilFailure(*watcher);
    if (c.stays) {
      EXPECT_EQ(reads.wait_for(1200ms), std::future_status::timeout) << c.name;
      EXPECT_LT((*watcher)->SilentFor(), 400ms) << c.name;
    } else {
      ASSERT_EQ(reads.wait_for(2s), std::future_status::ready) << c.name;
      EXPECT_NE(reads.get().find("i/o timeout"), std::string::npos) << c.name;
      const auto took = std::chrono::steady_clock::now() - t0;
      EXPECT_GE(took, 350ms) << c.name;
      EXPECT_LT(took, 1500ms) << c.name;
    }
    (*watcher)->Close();
    peer->Close();
    if (peerReads.valid()) {
      EXPECT_EQ(peerReads.wait_for(2s), std::future_status::ready) << c.name;
    }
  }
}

// A peer that negotiates compression and then declares a frame of 2^55 bytes: the read fails and
// ends that connection; nothing is allocated for the declared size.
// One side ends a connection right after its last pings and data; the other, slow to read, answers
// the pings only after that end. Its answers must not cost it the data queued before the end.
TEST_F(Loopback, DataSentBeforeAnEndArrivesWhenThePeerAnswersPingsLate) {
  auto client = dial(0);
  ASSERT_TRUE(client) << client.error().msg;
  auto srv = server();
  ASSERT_TRUE(srv);
  ASSERT_TRUE(run(srv->WriteMessage(MessageType::Ping, std::string_view("first"))));
  ASSERT_TRUE(run(srv->WriteMessage(MessageType::Ping, std::string_view("second"))));
  ASSERT_TRUE(run(srv->WriteMessage(MessageType::Binary, std::string_view("the data"))));
  srv->Close();
  std::this_thread::sleep_for(200ms);  // the end has arrived before the client reads
  auto read = run([c = *client]() -> Task<std::string> {
    auto r = co_await c->ReadMessage();
    if (!r) {
      co_return "failed: " + r.error().text;
    }
    std::string data(*r);
    auto end = co_await c->ReadMessage();
    co_return data + ", then " + (end ? std::string("more") : end.error().text);
  }());
  EXPECT_EQ(read, "the data, then unexpected EOF");
}

TEST_F(Loopback, AHugeDeclaredCompressedFrameFailsTheReadOnly) {
  namespace beast = boost::beast;
  using tcp = asio::ip::tcp;
  asio::io_context peerIo;
  tcp::acceptor acceptor(peerIo, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = acceptor.local_endpoint().port();
  std::thread peer([&] {
    beast::websocket::stream<tcp::socket> ws(peerIo);
    acceptor.accept(ws.next_layer());
    beast::websocket::permessage_deflate pmd;
    pmd.server_enable = true;
    ws.set_option(pmd);
    boost::system::error_code ec;
    ws.accept(ec);
    ASSERT_FALSE(ec) << ec.message();
    // FIN, RSV1 (compressed), binary; unmasked 64-bit length 0x0080000000000000; then a deflate
    // block of 64 KiB of 'a', so the reader has more output than its first buffer holds.
    std::vector<unsigned char> frame = {0xc2, 0x7f, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0xec, 0xc1, 0x81, 0x00, 0x00,
                                        0x00, 0x00, 0x80, 0x20, 0xd6, 0xfd, 0x25, 0x16, 0xa9, 0x0a};
    frame.resize(frame.size() + 63, 0x00);
    frame.insert(frame.end(), {0x6a, 0x00, 0x00, 0x00, 0xff, 0xff});
    asio::write(ws.next_layer(), asio::buffer(frame), ec);
    char c;
    ws.next_layer().read_some(asio::buffer(&c, 1), ec);  // until the reader gives up
  });
  DialOptions o;
  o.compressionLevel = 1;  // offers compression
  auto ws = run(DialWebSocket(rt_.io().get_executor(), "ws://127.0.0.1:" + std::to_string(port) + "/agent", o));
  ASSERT_TRUE(ws) << ws.error().msg;
  WSocketPtr conn = *ws;
  auto read = run([conn]() -> Task<std::string> {
    auto r = co_await conn->ReadMessage();
    co_return r ? std::string("a message") : r.error().text;
  }());
  EXPECT_EQ(read, "The WebSocket operation caused a dynamic buffer overflow");
  conn->Close();
  peer.join();
}

}  // namespace

namespace {

// A wss listener whose certificate is issued by the test root, which no system store holds.
class TlsLoopback : public testing::Test {
 protected:
  void SetUp() override {
    rt_.start();
    const auto& files = test::testTlsFiles();
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->use_certificate_chain_file(files.cert);
    tls->use_private_key_file(files.key, asio::ssl::context::pem);
    // The answer of the upgrade request proves the TLS connection was made and verified; the
    // WebSocket upgrade itself is the plain fixture's matter.
    router_.handle("/agent", [](net::HttpExchange& ex) -> Task<void> {
      net::Reply(ex.res, net::http::status::ok, "verified");
      co_return;
    });
    auto acc = net::Listen(rt_.io().get_executor(), "127.0.0.1:0");
    ASSERT_TRUE(acc);
    url_ = "wss://127.0.0.1:" + std::to_string(acc->local_endpoint().port()) + "/agent";
    util::spawnTask(rt_.io().get_executor(), net::Serve(std::move(*acc), router_, tls));
  }
  void TearDown() override {
    ::unsetenv("BN_CA_FILE");
    ::unsetenv("BN_ROOT_CA_FILE");
    rt_.stop();
  }

  util::Runtime rt_{2};
  net::Router router_;
  std::string url_;
};

TEST_F(TlsLoopback, AWssDialTrustsTheExtraCaFileAndTheRootOnlyWhenAskedAndNamesABadFile) {
  test::TempDir dir;
  dir.write("bad.pem", "not a certificate\n");
  const std::string root = test::testTlsFiles().root, bad = dir.file("bad.pem"), gone = dir.file("gone.pem");
  const struct {
    const char* name;
    const char* caFile;    // BN_CA_FILE; nullptr: unset
    const char* rootFile;  // BN_ROOT_CA_FILE; nullptr: unset
    bool deploymentRoot;
    const char* failure;  // nullptr: the dial succeeds
  } cases[] = {
      {"the test root in no store", nullptr, nullptr, false, "tls: "},
      {"the test root as the extra CA file", root.c_str(), nullptr, false, nullptr},
      {"a CA file that holds no certificate", bad.c_str(), nullptr, false,
       "no PEM certificate in the CA file of BN_CA_FILE"},
      {"a missing CA file", gone.c_str(), nullptr, false, "cannot read the CA file of BN_CA_FILE"},
      {"the test root as the deployment root, not trusted", nullptr, root.c_str(), false, "tls: "},
      {"the test root as the deployment root, trusted", nullptr, root.c_str(), true, nullptr},
      {"the deployment root trusted but unset", nullptr, nullptr, true, "BN_ROOT_CA_FILE is not set"},
  };
  for (const auto& c : cases) {
    c.caFile ? ::setenv("BN_CA_FILE", c.caFile, 1) : ::unsetenv("BN_CA_FILE");
    c.rootFile ? ::setenv("BN_ROOT_CA_FILE", c.rootFile, 1) : ::unsetenv("BN_ROOT_CA_FILE");
    DialOptions o;
    o.trustDeploymentRoot = c.deploymentRoot;
    HandshakeRefusal answer;
    auto r =
        asio::co_spawn(rt_.io(), DialWebSocket(rt_.io().get_executor(), url_, o, &answer), asio::use_future).get();
    ASSERT_FALSE(r) << c.name;
    if (!c.failure) {
      EXPECT_EQ(r.error().msg, "websocket: bad handshake") << c.name;
      EXPECT_EQ(answer.status, 200) << c.name;
      EXPECT_EQ(answer.body, "verified") << c.name;
      continue;
    }
    EXPECT_NE(r.error().msg.find(c.failure), std::string::npos) << c.name << ": " << r.error().msg;
    EXPECT_EQ(answer.status, 0) << c.name;
  }
}

// A role's TLS listener hands its connections to the I/O threads in turn; a wss upgrade either
// stays where it was accepted or moves, TLS session and all, to the thread of the connections it
// will work with (a bind connection joins its client's), and relays there: the path of every TLS
// WebSocket a role serves.
TEST(RoleTls, WssUpgradesStayOrMoveToTheirPartnersThreadAndRelay) {
  const auto& files = test::testTlsFiles();
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  tls->use_certificate_chain_file(files.cert);
  tls->use_private_key_file(files.key, asio::ssl::context::pem);
  ::setenv("BN_CA_FILE", files.root.c_str(), 1);
  for (const bool move : {false, true}) {
    SCOPED_TRACE(move ? "moved onto one thread" : "where accepted");
    util::Runtime rt(2);
    rt.start();
    const Executor partner = rt.next().get_executor();
    auto ctx = std::make_shared<RoleContext>(std::make_shared<settings::Config>(), settings::Timing{}, rt);
    std::mutex mu;
    std::set<std::thread::id> accepted, relayed;  // where the upgrades arrived, where they relayed
    ctx->router().handle("/agent", [&](net::HttpExchange& ex) -> Task<void> {
      const auto here = co_await asio::this_coro::executor;
      {
        std::lock_guard lk(mu);
        accepted.insert(std::this_thread::get_id());
      }
      auto ws = co_await AcceptWebSocket(ex, 0, move ? partner : *here.target<Executor>());
      if (!ws) {
        co_return;
      }
      auto echo = [&mu, &relayed](WSocketPtr c) -> Task<void> {
        {
          std::lock_guard lk(mu);
          relayed.insert(std::this_thread::get_id());
        }
        auto m = co_await c->ReadMessage();
        if (m) {
          const std::string answer = "echo " + std::string(*m);
          (void)co_await c->WriteMessage(MessageType::Binary, std::string_view(answer));
        }
        (void)co_await c->Drain();
      };
      co_await asio::co_spawn((*ws)->executor(), echo(*ws), asio::use_awaitable);
    });
    auto port = ctx->serve("127.0.0.1:0", tls);
    ASSERT_TRUE(port) << port.error().msg;
    for (int i = 0; i < 4; ++i) {
      auto ws = asio::co_spawn(rt.io(),
                               DialWebSocket(rt.io().get_executor(),
                                             "wss://127.0.0.1:" + std::to_string(*port) + "/agent", DialOptions{}),
                               asio::use_future)
                    .get();
      ASSERT_TRUE(ws) << ws.error().msg;
      auto got = asio::co_spawn(
                     (*ws)->executor(),
                     [c = *ws, i]() -> Task<std::string> {
                       const std::string hello = "hello " + std::to_string(i);
                       if (!co_await c->WriteMessage(MessageType::Binary, std::string_view(hello))) {
                         co_return "write failed";
                       }
                       auto r = co_await c->ReadMessage();
                       co_return r ? std::string(*r) : r.error().text;
                     },
                     asio::use_future)
                     .get();
      EXPECT_EQ(got, "echo hello " + std::to_string(i));
      (*ws)->Close();
    }
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(accepted.size(), 2u) << "the connections were accepted on both I/O threads";
      EXPECT_EQ(relayed.size(), move ? 1u : 2u);
    }
    ctx->stop();
    rt.stop();
  }
  ::unsetenv("BN_CA_FILE");
}

}  // namespace
