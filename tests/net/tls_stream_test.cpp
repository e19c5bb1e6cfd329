#include "net/tls_stream.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "support/process.hpp"
#include "support/standin.hpp"
#include "support/tls_engines.hpp"

namespace bn::net {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Ours = TlsStream<tcp::socket>;
using Theirs = ssl::stream<tcp::socket>;
using boost::system::error_code;

constexpr size_t kBytes = 8 * 1024 * 1024;

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937_64 g(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = g();
    std::memcpy(&s[i], &v, std::min<size_t>(8, n - i));
  }
  return s;
}

std::shared_ptr<ssl::context> serverContext() {
  const auto& files = test::testTlsFiles();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain_file(files.cert);
  ctx->use_private_key_file(files.key, ssl::context::pem);
  return ctx;
}

std::shared_ptr<ssl::context> clientContext(bool trustRoot = true) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_peer);
  if (trustRoot) {
    ctx->load_verify_file(test::testTlsFiles().root);
  }
  return ctx;
}

// The client's checks of the server's name, as each stream type takes them.
void expectHost(Ours& s, const std::string& host) {
  SSL_set_tlsext_host_name(s.native_handle(), host.c_str());
  ASSERT_TRUE(s.set_host_name_check(host));
}
void expectHost(Theirs& s, const std::string& host) {
  SSL_set_tlsext_host_name(s.native_handle(), host.c_str());
  s.set_verify_callback(ssl::host_name_verification(host));
}

// Writes data the way the WebSocket layer does: a short header buffer in front of each payload, of
// varied sizes up to beyond one write's bound.
template <class Stream>
asio::awaitable<void> sendAll(Stream& s, const std::string& data) {
  size_t at = 0;
  for (size_t i = 0; at < data.size(); ++i) {
    const size_t n = std::min(data.size() - at, 1 + (i * 104729) % (320 * 1024));
    const size_t h = std::min<size_t>(n, 10);
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(data.data() + at, h),
                                                 asio::buffer(data.data() + at + h, n - h)};
    co_await asio::async_write(s, bufs, use_awaitable);
    at += n;
  }
}

template <class Stream>
asio::awaitable<std::string> receive(Stream& s, size_t n) {
  std::string got(n, '\0');
  co_await asio::async_read(s, asio::buffer(got), use_awaitable);
  co_return got;
}

// Sends and receives at the same time: one read and one write outstanding throughout.
template <class Stream>
asio::awaitable<std::string> exchange(Stream& s, const std::string& out, size_t in) {
  co_return co_await (sendAll(s, out) && receive(s, in));
}

// An io_context on a thread of its own; results are awaited with a deadline, so a hang fails.
class Loop {
 public:
  Loop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Loop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }
  tcp::acceptor listen() { return tcp::acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0}); }
  template <class T>
  std::future<T> spawn(asio::awaitable<T> a) {
    return asio::co_spawn(io_, std::move(a), asio::use_future);
  }
  // A coroutine lambda is kept alive (with its captures) until it ends.
  template <class F>
  auto spawn(F f) {
    return asio::co_spawn(io_, std::move(f), asio::use_future);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

template <class T>
T await(std::future<T>& f, std::chrono::seconds limit = 60s) {
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no result within " << limit.count() << " s";
    throw std::runtime_error("hang");
  }
  return f.get();
}

template <class Stream>
asio::awaitable<error_code> handshake(Stream& s, ssl::stream_base::handshake_type type) {
  auto [ec] = co_await s.async_handshake(type, asio::as_tuple(use_awaitable));
  co_return ec;
}

TEST(TlsStream, CarriesBothWaysAtOnceByteForByteAgainstOtherImplementations) {
  const std::string toPeer = randomBytes(kBytes, 1), fromPeer = randomBytes(kBytes, 2);
  const auto& files = test::testTlsFiles();
  const struct {
    const char* name;
    bool weAreClient;
    bool openssl;    // the peer is the openssl command line, else asio's stream
    bool keyUpdate;  // the asio peer asks for a key update first: we answer while reading
  } cases[] = {
      {"our client, asio's server", true, false, true},
      {"our server, asio's client", false, false, true},
      {"our client, openssl s_server", true, true, false},
      {"our server, openssl s_client", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    auto sctx = serverContext();
    auto cctx = clientContext();
    std::unique_ptr<test::Child> tool;
    test::TempDir dir;
    if (c.openssl) {
      dir.write("in", fromPeer);
    }
    auto viaShell = [&](const std::string& cmd) {
      // The input stays open afterwards: an end of input would end the tool's connection.
      return std::make_unique<test::Child>(
          std::vector<std::string>{"bash", "-c", "{ cat " + dir.file("in") + "; sleep 120; } | exec " + cmd});
    };

    std::future<std::string> ours, theirs;
    tcp::endpoint at;
    std::optional<tcp::acceptor> acc;
    if (c.weAreClient) {
      if (c.openssl) {
        const int port = test::freePort();
        at = {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)};
        tool = viaShell("openssl s_server -quiet -naccept 1 -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
                        files.cert + " -key " + files.key);
      } else {
        acc.emplace(loop.listen());
        at = acc->local_endpoint();
        theirs = loop.spawn([&]() -> asio::awaitable<std::string> {
          Theirs s(co_await acc->async_accept(use_awaitable), *sctx);
          co_await s.async_handshake(ssl::stream_base::server, use_awaitable);
          if (c.keyUpdate) {
            SSL_key_update(s.native_handle(), SSL_KEY_UPDATE_REQUESTED);
          }
          co_return co_await exchange(s, fromPeer, kBytes);
        });
      }
      ours = loop.spawn([&]() -> asio::awaitable<std::string> {
        tcp::socket sock(loop.io());
        // (s_server needs a moment to listen)
        for (int tries = 0;; ++tries) {
          auto [ec] = co_await sock.async_connect(at, asio::as_tuple(use_awaitable));
          if (!ec || tries == 100) {
            break;
          }
          sock.close();
          co_await asio::steady_timer(loop.io(), 100ms).async_wait(use_awaitable);
        }
        Ours s(std::move(sock), *cctx);
        expectHost(s, "localhost");
        co_await s.async_handshake(ssl::stream_base::client, use_awaitable);
        EXPECT_TRUE(s.ownRecords());
        co_return co_await exchange(s, toPeer, kBytes);
      });
    } else {
      auto listener = std::make_shared<tcp::acceptor>(loop.listen());
      const auto port = listener->local_endpoint().port();
      ours = loop.spawn([&, listener]() -> asio::awaitable<std::string> {
        Ours s(co_await listener->async_accept(use_awaitable), *sctx);
        co_await s.async_handshake(ssl::stream_base::server, use_awaitable);
        EXPECT_TRUE(s.ownRecords());
        co_return co_await exchange(s, toPeer, kBytes);
      });
      if (c.openssl) {
        tool = viaShell("openssl s_client -quiet -nocommands -verify_return_error -CAfile " + files.root +
                        " -servername localhost -verify_hostname localhost -connect 127.0.0.1:" + std::to_string(port));
      } else {
        theirs = loop.spawn([&, port]() -> asio::awaitable<std::string> {  // (port: this block's)
          tcp::socket sock(loop.io());
          co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_awaitable);
          Theirs s(std::move(sock), *cctx);
          expectHost(s, "localhost");
          co_await s.async_handshake(ssl::stream_base::client, use_awaitable);
          if (c.keyUpdate) {
            SSL_key_update(s.native_handle(), SSL_KEY_UPDATE_REQUESTED);
          }
          co_return co_await exchange(s, fromPeer, kBytes);
        });
      }
    }
    const std::string weGot = await(ours);
    EXPECT_TRUE(weGot == fromPeer) << "our side received different bytes";
    if (c.openssl) {
      EXPECT_TRUE(test::eventually([&] { return tool->out().size() >= kBytes; }, 30s)) << tool->err();
      EXPECT_TRUE(tool->out() == toPeer) << "the tool received different bytes: " << tool->err();
    } else {
      EXPECT_TRUE(await(theirs) == toPeer) << "the peer received different bytes";
    }
  }
}

// A socket that counts the system calls the stream above it asks for.
struct CountedSocket {
  tcp::socket sock;
  std::vector<size_t> reads, writes;  // the room of each read, the size of each write

  using executor_type = tcp::socket::executor_type;
  executor_type get_executor() { return sock.get_executor(); }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    reads.push_back(asio::buffer_size(b));
    return sock.async_read_some(b, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    writes.push_back(asio::buffer_size(b));
    return sock.async_write_some(b, std::forward<Token>(token));
  }
};

// What the stream exists for: a WebSocket message (a frame header and its payload in two buffers)
// leaves in one socket write of full-size records, and the records of a message that has arrived
// come out of two reads: one record's room, as a connection waiting for its peer holds, and then,
// the flow going on, all the rest at once. Waiting again, the connection holds the small room.
TEST(TlsStream, AMessageLeavesInOneSocketWriteAndArrivesInOneRead) {
  Loop loop;
  auto sctx = serverContext(), cctx = clientContext();
  auto acc = loop.listen();
  const std::string header(10, 'h'), payload = randomBytes(64 * 1024, 4), answer = randomBytes(64 * 1024, 5);
  bool answered = false;  // on the loop's thread
  auto peer = loop.spawn([&]() -> asio::awaitable<std::string> {
    Theirs s(co_await acc.async_accept(use_awaitable), *sctx);
    s.next_layer().set_option(tcp::no_delay(true));  // every record leaves at once
    co_await s.async_handshake(ssl::stream_base::server, use_awaitable);
    std::string got = co_await receive(s, header.size() + payload.size());
    co_await asio::async_write(s, asio::buffer(answer), use_awaitable);
    answered = true;  // (loopback: the kernel has passed every byte to the other socket)
    co_await asio::steady_timer(s.get_executor(), 50ms).async_wait(use_awaitable);
    co_await asio::async_write(s, asio::buffer(std::string("later")), use_awaitable);
    co_return got;
  });
  struct Seen {
    size_t written = 0;
    std::vector<size_t> writes, reads, callerReads;
    std::string got;
  };
  auto ours = loop.spawn([&]() -> asio::awaitable<Seen> {
    tcp::socket sock(loop.io());
    sock.open(tcp::v4());
    // Room in the kernel for a whole message, so that a socket call is never cut short.
    sock.set_option(asio::socket_base::send_buffer_size(1 << 20));
    sock.set_option(asio::socket_base::receive_buffer_size(1 << 20));
    co_await sock.async_connect(acc.local_endpoint(), use_awaitable);
    TlsStream<CountedSocket> s(CountedSocket{std::move(sock), {}, {}}, *cctx);
    EXPECT_TRUE(s.set_host_name_check("localhost"));
    co_await s.async_handshake(ssl::stream_base::client, use_awaitable);
    auto& counted = s.next_layer();
    counted.writes.clear();
    Seen seen;
    const std::array<asio::const_buffer, 2> message{asio::buffer(header), asio::buffer(payload)};
    seen.written = co_await s.async_write_some(message, use_awaitable);
    seen.writes = counted.writes;
    // The peer answers once it has the whole message; our read starts when all of it is here.
    std::string got(1 << 20, '\0');
    while (!answered) {
      co_await asio::steady_timer(loop.io(), 10ms).async_wait(use_awaitable);
    }
    counted.reads.clear();
    while (seen.got.size() < answer.size() + 5) {
      const size_t n = co_await s.async_read_some(asio::buffer(got), use_awaitable);
      seen.callerReads.push_back(n);
      seen.got += got.substr(0, n);
    }
    seen.reads = counted.reads;
    co_return seen;
  });
  const Seen seen = await(ours);
  const size_t message = header.size() + payload.size();
  EXPECT_EQ(seen.written, message);
  // Five records (four full ones, the last with the rest), each with TLS 1.3's 22 bytes around it.
  const size_t records = (message + kTlsRecord - 1) / kTlsRecord;
  EXPECT_EQ(seen.writes, std::vector<size_t>{message + records * 22});
  EXPECT_TRUE(await(peer) == header + payload);
  EXPECT_TRUE(seen.got == answer + "later");
  EXPECT_EQ(seen.callerReads, (std::vector<size_t>{kTlsRecord, answer.size() - kTlsRecord, 5}));
  ASSERT_EQ(seen.reads.size(), 3u) << testing::PrintToString(seen.reads);
  EXPECT_EQ(seen.reads[0], kTlsIdleInput);
  EXPECT_GT(seen.reads[1], answer.size());
  EXPECT_LE(seen.reads[2], kTlsIdleInput);
}

// A connected pair: ours on one side, asio's on the other, handshake done.
struct Pair {
  Loop loop;
  std::shared_ptr<ssl::context> sctx = serverContext(), cctx = clientContext();
  std::unique_ptr<Ours> ours;
  std::unique_ptr<Theirs> theirs;

  Pair() {
    auto acc = loop.listen();
    auto accepted = loop.spawn([&]() -> asio::awaitable<void> {
      ours = std::make_unique<Ours>(co_await acc.async_accept(use_awaitable), *sctx);
      co_await ours->async_handshake(ssl::stream_base::server, use_awaitable);
    });
    auto dialed = loop.spawn([&]() -> asio::awaitable<void> {
      tcp::socket sock(loop.io());
      co_await sock.async_connect(acc.local_endpoint(), use_awaitable);
      theirs = std::make_unique<Theirs>(std::move(sock), *cctx);
      co_await theirs->async_handshake(ssl::stream_base::client, use_awaitable);
    });
    await(accepted);
    await(dialed);
  }
  ~Pair() {
    // The streams go on the loop's thread, where their operations ran.
    asio::co_spawn(
        loop.io(),
        [this]() -> asio::awaitable<void> {
          ours.reset();
          theirs.reset();
          co_return;
        },
        asio::use_future)
        .wait();
  }
};

template <class Stream>
asio::awaitable<std::pair<std::string, error_code>> readToEnd(Stream& s) {
  std::string got;
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    got.append(buf.data(), n);
    if (ec) {
      co_return std::pair{got, ec};
    }
  }
}

TEST(TlsStream, EndsWithEofAfterCloseNotifyAndTruncatedWithout) {
  const struct {
    const char* name;
    bool peerCloses;  // the peer sends "bye" and ends; else we do
    bool closeNotify;
    error_code expected;  // on the reading side
  } cases[] = {
      {"the peer's close_notify", true, true, asio::error::eof},
      {"the peer's socket closes without one", true, false, ssl::error::stream_truncated},
      {"our close_notify", false, true, asio::error::eof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::future<std::pair<std::string, error_code>> read;
    std::future<error_code> shut;
    if (c.peerCloses) {
      read = p.loop.spawn(readToEnd(*p.ours));
      shut = p.loop.spawn([&]() -> asio::awaitable<error_code> {
        co_await asio::async_write(*p.theirs, asio::buffer(std::string_view("bye")), use_awaitable);
        if (!c.closeNotify) {
          p.theirs->next_layer().shutdown(tcp::socket::shutdown_send);
          co_return error_code{};
        }
        auto [ec] = co_await p.theirs->async_shutdown(asio::as_tuple(use_awaitable));
        co_return ec;
      });
    } else {
      read = p.loop.spawn(readToEnd(*p.theirs));
      shut = p.loop.spawn([&]() -> asio::awaitable<error_code> {
        co_await asio::async_write(*p.ours, asio::buffer(std::string_view("bye")), use_awaitable);
        auto [ec] = co_await p.ours->async_shutdown(asio::as_tuple(use_awaitable));
        co_return ec;
      });
    }
    auto [got, ec] = await(read);
    EXPECT_EQ(got, "bye");
    EXPECT_EQ(ec, c.expected) << ec.message();
    if (c.closeNotify) {
      // The reader answers with its own close_notify: the closing side's shutdown then completes.
      auto answered = p.loop.spawn([&]() -> asio::awaitable<error_code> {
        auto [sec] = c.peerCloses ? co_await p.ours->async_shutdown(asio::as_tuple(use_awaitable))
                                  : co_await p.theirs->async_shutdown(asio::as_tuple(use_awaitable));
        co_return sec;
      });
      const error_code closing = await(shut);
      EXPECT_FALSE(closing) << closing.message();
      await(answered);
    } else {
      await(shut);
    }
  }
}

TEST(TlsStream, AWrongHostNameOrAnUntrustedChainFailsTheHandshakeAsAsiosStreamDoes) {
  const struct {
    const char* name;
    bool trustRoot;
    const char* host;
    long verifyResult;  // what the verification found
  } cases[] = {
      {"trusted and named", true, "localhost", X509_V_OK},
      {"the address named", true, "127.0.0.1", X509_V_OK},
      {"another host name", true, "other.test", X509_V_ERR_HOSTNAME_MISMATCH},
      {"an untrusted chain", false, "localhost", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same dial with each client stream: ours must fail where and as asio's does.
    error_code results[2];
    long verified[2] = {-1, -1};
    for (int which = 0; which < 2; ++which) {
      Loop loop;
      auto sctx = serverContext();
      auto cctx = clientContext(c.trustRoot);
      auto acc = loop.listen();
      auto server = loop.spawn([&]() -> asio::awaitable<error_code> {
        Ours s(co_await acc.async_accept(use_awaitable), *sctx);
        co_return co_await handshake(s, ssl::stream_base::server);
      });
      auto client = loop.spawn([&]() -> asio::awaitable<error_code> {
        tcp::socket sock(loop.io());
        co_await sock.async_connect(acc.local_endpoint(), use_awaitable);
        if (which == 0) {
          Ours s(std::move(sock), *cctx);
          expectHost(s, c.host);
          auto ec = co_await handshake(s, ssl::stream_base::client);
          verified[which] = SSL_get_verify_result(s.native_handle());
          co_return ec;
        }
        Theirs s(std::move(sock), *cctx);
        expectHost(s, c.host);
        auto ec = co_await handshake(s, ssl::stream_base::client);
        verified[which] = SSL_get_verify_result(s.native_handle());
        co_return ec;
      });
      results[which] = await(client);
      const error_code serverSaw = await(server);
      EXPECT_EQ(!!serverSaw, c.verifyResult != X509_V_OK) << serverSaw.message();
    }
    EXPECT_EQ(verified[0], c.verifyResult);
    EXPECT_EQ(results[0], results[1]) << results[0].message() << " / " << results[1].message();
    EXPECT_EQ(results[0].message(), results[1].message());
    if (c.verifyResult != X509_V_OK) {
      EXPECT_EQ(&results[0].category(), &asio::error::get_ssl_category());
      EXPECT_NE(results[0].message().find("certificate verify failed"), std::string::npos) << results[0].message();
    } else {
      EXPECT_FALSE(results[0]) << results[0].message();
    }
  }
}

// After a TLS 1.3 handshake the stream seals and opens the records itself: what a peer may send
// then, each case on a fresh pair of engines joined in memory. The client's records are made by
// its engine (a valid seal of any inner type), then altered on the way where the case says.
TEST(TlsRecords, WhatArrivesAfterTheHandshakeIsDataOrAClearFailure) {
  using Engine = tls_detail::Engine;
  using Bytes = std::basic_string<unsigned char>;
  auto sealed = [](Engine& e, unsigned char type, std::string_view body) {
    const asio::const_buffer piece(body.data(), body.size());
    EXPECT_FALSE(e.seal(type, &piece, 1).ec);
    auto out = e.takeOutput();
    Bytes bytes(static_cast<const unsigned char*>(out.data()), out.size());
    e.sent();
    return bytes;
  };
  const std::string hello = "hello", big = randomBytes(16 * 1024, 6);
  const struct {
    const char* name;
    std::function<Bytes(Engine&)> send;  // what the client sends, from its engine
    std::size_t chunk;                   // arriving in pieces of this size
    bool thenEnd;                        // the connection ends after it
    std::string data;                    // what the server reads
    std::string failure;                 // and how reading ends ("" while waiting for more)
  } cases[] = {
      {"data, a byte at a time", [&](Engine& e) { return sealed(e, 23, hello); }, 1, false, hello, ""},
      {"a full record, then its peer's close_notify",
       [&](Engine& e) {
         auto data = sealed(e, 23, big);
         return data + sealed(e, 21, std::string("\1\0", 2));
       },
       SIZE_MAX, false, big,
       "End of file"},
      {"a record cut by the end of the connection",
       [&](Engine& e) {
         auto r = sealed(e, 23, hello);
         return r.substr(0, r.size() - 1);
       },
       SIZE_MAX, true, "", "stream truncated"},
      {"a flipped bit in a sealed record",
       [&](Engine& e) {
         auto r = sealed(e, 23, hello);
         r[7] ^= 1;
         return r;
       },
       SIZE_MAX, false, "", "decryption failed or bad record mac"},
      {"data, then a record sealed under the wrong sequence number",
       [&](Engine& e) {
         auto first = sealed(e, 23, hello);
         sealed(e, 23, hello);  // never sent
         return first + sealed(e, 23, hello);
       },
       SIZE_MAX, false, hello, "decryption failed or bad record mac"},
      {"a length beyond any TLS 1.3 record",
       [](Engine&) {
         return Bytes{23, 3, 3, 0x41, 0x01};
       },
       SIZE_MAX, false, "", "encrypted length too long"},
      {"a plaintext change_cipher_spec after the handshake",
       [](Engine&) {
         return Bytes{20, 3, 3, 0, 1, 1};
       },
       SIZE_MAX, false, "", "unexpected record"},
      {"an alert other than close_notify", [&](Engine& e) { return sealed(e, 21, std::string("\2\x28", 2)); },
       SIZE_MAX, false, "", "handshake failure"},
      {"a handshake message that has no place after the handshake",
       [&](Engine& e) { return sealed(e, 22, std::string("\x14\0\0\0", 4)); }, SIZE_MAX, false, "",
       "unexpected message"},
      {"a key update with an illegal request",
       [&](Engine& e) { return sealed(e, 22, std::string("\x18\0\0\1\2", 5)); }, SIZE_MAX, false, "",
       "bad key update"},
      {"a record with no inner type", [&](Engine& e) { return sealed(e, 0, ""); }, SIZE_MAX, false, "",
       "unexpected message"},
      {"data between the pieces of a key update",
       [&](Engine& e) {
         auto start = sealed(e, 22, std::string("\x18\0", 2));
         return start + sealed(e, 23, hello);
       },
       SIZE_MAX, false, "", "unexpected message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TlsEngines pair;
    ASSERT_TRUE(pair.handshake());
    ASSERT_TRUE(pair.client->ownRecords());
    ASSERT_TRUE(pair.server->ownRecords());
    const Bytes wire = c.send(*pair.client);
    std::string got;
    Engine::Step last;
    for (std::size_t at = 0; at < wire.size();) {
      at += test::TlsEngines::feed(*pair.server, wire.data() + at, wire.size() - at, c.chunk);
      last = test::TlsEngines::readAll(*pair.server, got);
    }
    if (c.thenEnd) {
      pair.server->receivedEof();
      last = test::TlsEngines::readAll(*pair.server, got);
    }
    EXPECT_TRUE(got == c.data) << got.size() << " bytes read";
    if (c.failure.empty()) {
      EXPECT_FALSE(last.ec) << last.ec.message();
      EXPECT_TRUE(last.wantInput);
    } else {
      EXPECT_NE(last.ec.message().find(c.failure), std::string::npos) << last.ec.message();
    }
  }
}

// Session tickets, sealed by OpenSSL, take the server's first sequence numbers: ours go on after
// them whatever their number. Every TLS 1.3 suite is protected here, whichever code runs its AEAD
// (the multi-buffer library's AES-GCM, OpenSSL's ChaCha20-Poly1305). A TLS 1.2 session stays with
// OpenSSL. (Key updates and tickets from other implementations: the interoperability table above.)
TEST(TlsRecords, SequenceAndKeysStayInStepWithOpenSsl) {
  const struct {
    const char* name;
    int maxVersion;
    int tickets;
    bool ownRecords;
    const char* suite = nullptr;  // OpenSSL's choice when null
  } cases[] = {
      {"TLS 1.3, no tickets", TLS1_3_VERSION, 0, true},
      {"TLS 1.3, two tickets", TLS1_3_VERSION, 2, true},
      {"TLS 1.3, five tickets", TLS1_3_VERSION, 5, true},
      {"TLS 1.3 AES-128-GCM", TLS1_3_VERSION, 1, true, "TLS_AES_128_GCM_SHA256"},
      {"TLS 1.3 AES-256-GCM", TLS1_3_VERSION, 1, true, "TLS_AES_256_GCM_SHA384"},
      {"TLS 1.3 ChaCha20-Poly1305", TLS1_3_VERSION, 1, true, "TLS_CHACHA20_POLY1305_SHA256"},
      {"TLS 1.2", TLS1_2_VERSION, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TlsEngines pair(c.maxVersion, c.tickets, c.suite);
    ASSERT_TRUE(pair.handshake());
    if (c.suite) {
      EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(pair.client->ssl())), c.suite);
    }
    EXPECT_EQ(pair.client->ownRecords(), c.ownRecords);
    EXPECT_EQ(pair.server->ownRecords(), c.ownRecords);
    const std::string a = randomBytes(40000, 7), b = randomBytes(30000, 8);
    auto send = [](tls_detail::Engine& e, const std::string& data) {
      for (std::size_t at = 0; at < data.size(); at += kTlsRecord) {
        const asio::const_buffer piece(data.data() + at, std::min(kTlsRecord, data.size() - at));
        ASSERT_FALSE(e.write(&piece, 1).ec);
      }
    };
    for (int round = 0; round < 2; ++round) {
      send(*pair.server, b);
      send(*pair.client, a);
      test::TlsEngines::pump(*pair.server, *pair.client);
      test::TlsEngines::pump(*pair.client, *pair.server);
      std::string atServer, atClient;
      EXPECT_FALSE(test::TlsEngines::readAll(*pair.server, atServer).ec);
      EXPECT_FALSE(test::TlsEngines::readAll(*pair.client, atClient).ec);
      EXPECT_TRUE(atServer == a) << atServer.size();
      EXPECT_TRUE(atClient == b) << atClient.size();
    }
  }
}

// Writes garbage, then holds the connection open until the other side ends it: only the stream's
// own verdict can end the exchange.
asio::awaitable<void> garbageFrom(tcp::socket& raw, const std::string& garbage) {
  co_await asio::async_write(raw, asio::buffer(garbage), asio::as_tuple(use_awaitable));
  std::array<char, 4096> sink;
  for (;;) {
    auto [ec, n] = co_await raw.async_read_some(asio::buffer(sink), asio::as_tuple(use_awaitable));
    if (ec) {
      co_return;
    }
  }
}

TEST(TlsStream, APeerSendingGarbageEndsWithAnErrorNotAHang) {
  const std::string garbage = "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + randomBytes(64 * 1024, 3);
  const struct {
    const char* name;
    bool weAreClient;
    bool afterHandshake;
  } cases[] = {
      {"a client's garbage instead of a handshake", false, false},
      {"a server's garbage instead of a handshake", true, false},
      {"garbage after the handshake", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Pair> pair;
    std::optional<Loop> ownLoop;
    std::future<error_code> ours;
    std::future<void> peer;
    tcp::socket* raw = nullptr;
    std::optional<tcp::socket> rawSocket;
    if (c.afterHandshake) {
      pair.emplace();
      raw = &pair->theirs->next_layer();
      peer = pair->loop.spawn(garbageFrom(*raw, garbage));
      ours = pair->loop.spawn([&]() -> asio::awaitable<error_code> {
        auto [got, ec] = co_await readToEnd(*pair->ours);
        co_return ec;
      });
    } else {
      Loop& loop = ownLoop.emplace();
      auto sctx = serverContext();
      auto cctx = clientContext();
      auto acc = std::make_shared<tcp::acceptor>(loop.listen());
      rawSocket.emplace(loop.io());
      if (c.weAreClient) {
        peer = loop.spawn([&, acc]() -> asio::awaitable<void> {
          *rawSocket = co_await acc->async_accept(use_awaitable);
          co_await garbageFrom(*rawSocket, garbage);
        });
        ours = loop.spawn([&, acc, cctx]() -> asio::awaitable<error_code> {
          tcp::socket sock(loop.io());
          co_await sock.async_connect(acc->local_endpoint(), use_awaitable);
          Ours s(std::move(sock), *cctx);
          co_return co_await handshake(s, ssl::stream_base::client);
        });
      } else {
        ours = loop.spawn([&, acc, sctx]() -> asio::awaitable<error_code> {
          Ours s(co_await acc->async_accept(use_awaitable), *sctx);
          co_return co_await handshake(s, ssl::stream_base::server);
        });
        peer = loop.spawn([&, acc]() -> asio::awaitable<void> {
          co_await rawSocket->async_connect(acc->local_endpoint(), use_awaitable);
          co_await garbageFrom(*rawSocket, garbage);
        });
      }
    }
    const error_code ec = await(ours, 20s);
    EXPECT_EQ(&ec.category(), &asio::error::get_ssl_category()) << ec.message();
    EXPECT_NE(ec.message(), "asio.ssl error");  // OpenSSL's reason, readable
    if (c.afterHandshake) {
      pair->ours.reset();  // (on this thread: the loop is idle now) the peer sees the end
    }
    await(peer, 20s);
  }
}

}  // namespace
}  // namespace bn::net
