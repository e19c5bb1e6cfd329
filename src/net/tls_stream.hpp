#pragma once
// A TLS stream that moves whole messages per system call. OpenSSL encrypts into and decrypts from
// buffers of our own: a write sends every record of the caller's buffers in one socket write, and a
// read receives up to kTlsReadChunk bytes and hands over as many decrypted bytes as are ready.
// One read and one write may be outstanding at once; both must run on the stream's executor.
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/record_aead.hpp"

namespace bn::net {

// Ciphertext received per socket read, at most: a connection in full flow reads this much at a
// time, one waiting for its peer holds room for one record only (kTlsIdleInput).
inline constexpr std::size_t kTlsReadChunk = 128 * 1024;
inline constexpr std::size_t kTlsIdleInput = 17 * 1024;
// Plaintext encrypted per write, at most (the rest is the caller's next write).
inline constexpr std::size_t kTlsWriteBound = 256 * 1024;
// The plaintext of a full record.
inline constexpr std::size_t kTlsRecord = 16 * 1024;

namespace tls_detail {

// Bytes of our own that grow without being cleared first (a record is written over them at once).
class Bytes {
 public:
  unsigned char* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  void truncate(std::size_t size) { size_ = std::min(size, size_); }
  void reserve(std::size_t cap);
  // n more bytes at the end, to be written by the caller.
  unsigned char* grow(std::size_t n) {
    if (size_ + n > cap_) {
      reserve(std::max(size_ + n, 2 * cap_));
    }
    size_ += n;
    return data_.get() + size_ - n;
  }
  void release() {
    data_.reset();
    size_ = cap_ = 0;
  }
  void swap(Bytes& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(cap_, other.cap_);
  }

 private:
  std::unique_ptr<unsigned char[]> data_;
  std::size_t size_ = 0, cap_ = 0;
};

// One direction's record protection under TLS 1.3 once the handshake is done: the traffic secret,
// the AEAD keyed from it and the next record's sequence number.
struct Protection {
  Protection() = default;
  Protection(const Protection&) = delete;
  Protection& operator=(const Protection&) = delete;
  ~Protection();
  RecordAead aead;
  unsigned char secret[EVP_MAX_MD_SIZE] = {};
  std::size_t secretLen = 0;
  unsigned char iv[RecordAead::kNonce] = {};
  std::uint64_t seq = 0;
};

// The OpenSSL side, free of any socket: an SSL object whose BIO reads from our input buffer and
// appends to our output buffer. OpenSSL runs the handshake; after a TLS 1.3 handshake the engine
// protects the records itself with the handshake's traffic secrets, sealing the caller's bytes
// straight into the output and opening records straight into the caller's buffer (no copies to and
// from OpenSSL's own record buffers, no per-record library bookkeeping). TLS 1.2 stays with OpenSSL.
class Engine {
 public:
  explicit Engine(boost::asio::ssl::context& ctx);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  SSL* ssl() const { return ssl_; }
  // The records are protected here, not by OpenSSL.
  bool ownRecords() const { return own_; }

  // What a step of OpenSSL asks for next.
  struct Step {
    boost::system::error_code ec;
    std::size_t bytes = 0;
    bool wantInput = false;  // more ciphertext is needed first
  };
  Step handshake(boost::asio::ssl::stream_base::handshake_type type);
  // Encrypts the bytes of pieces (one record's worth at most, kTlsRecord) into the output.
  Step write(const boost::asio::const_buffer* pieces, std::size_t count);
  // Decrypts into dst as much as the input holds.
  Step read(void* dst, std::size_t size);
  // Queues our close_notify (once).
  void sendClose();
  // Reads (and drops) whatever comes until the peer's close_notify.
  Step awaitClose();

  // Input: free room to receive into, then how much arrived (or the peer's end of stream). A read
  // that filled its room asks for the large room next; one that did not, for the small one.
  boost::asio::mutable_buffer inputSpace();
  void received(std::size_t n) {
    inEnd_ += n;
    flowing_ = inEnd_ == inCap_;
  }
  void receivedEof() { inEof_ = true; }
  bool inputEof() const { return inEof_; }

  // Output: records waiting to leave. takeOutput moves them aside for one socket write, kept until
  // sent(); records made meanwhile wait for the next. reserveOutput makes room for the records of
  // size bytes of plaintext at once.
  bool hasOutput() const { return !out_.empty(); }
  boost::asio::const_buffer takeOutput();
  void sent();
  void reserveOutput(std::size_t size);

  // One protected record of the given inner content type (exposed for the fuzz target).
  Step seal(unsigned char type, const boost::asio::const_buffer* pieces, std::size_t count);

 private:
  friend struct BioAccess;
  friend struct KeyLog;
  Step result(int ret, std::size_t bytes);
  void appendOutput(const unsigned char* data, std::size_t n);
  void takeOver();
  bool keyed(Protection& p, const unsigned char* secret, std::size_t len);
  Step openRecords(unsigned char* dst, std::size_t size);
  Step openOne(unsigned char* dst, std::size_t room, std::size_t& got);
  bool updated(Protection& p);
  Step control(unsigned char type, const unsigned char* body, std::size_t n);
  Step fail(boost::system::error_code ec);

  SSL* ssl_ = nullptr;
  bool started_ = false, server_ = false;
  boost::system::error_code fatal_;  // the first failure, which every later step repeats
  std::unique_ptr<unsigned char[]> in_;
  std::size_t inCap_ = 0, inBegin_ = 0, inEnd_ = 0;
  bool flowing_ = false;  // the last read filled its room
  bool inEof_ = false;
  Bytes out_, sending_, staging_;  // staging_: a record of pieces, for OpenSSL

  // Records protected here: the traffic secrets as the handshake derives them, how many records
  // OpenSSL wrote under our write secret before handing over (a server's session tickets), the
  // two directions, opened plaintext the caller had no room for, handshake messages in pieces.
  bool own_ = false, closeSent_ = false, closeReceived_ = false;
  const EVP_MD* md_ = nullptr;
  int suite_ = 0;  // the AEAD's NID
  std::vector<unsigned char> clientSecret_, serverSecret_;
  bool counting_ = false;
  std::uint64_t writtenAfterSecret_ = 0;
  std::size_t recordLeft_ = 0;  // of the record being counted
  unsigned char header_[5] = {};
  std::size_t headerHave_ = 0;
  Protection rx_, tx_;
  Bytes spill_;
  std::size_t spillBegin_ = 0;
  std::vector<unsigned char> messages_;
  int keyUpdatesInARow_ = 0;
};

// What the operations share besides the engine: who is using the socket.
template <class Executor>
struct State {
  State(boost::asio::ssl::context& ctx, const Executor& ex) : engine(ctx), wake(ex) {}
  Engine engine;
  bool writeOp = false;        // a caller's write is outstanding
  bool socketWriting = false;  // a socket write is in flight (the write's or a read's flush)
  // Wakes a write waiting for a read's flush to finish.
  boost::asio::basic_waitable_timer<std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>,
                                    Executor>
      wake;
};

}  // namespace tls_detail

template <class NextLayer>
class TlsStream {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;

  template <class Arg>
  TlsStream(Arg&& next, boost::asio::ssl::context& ctx)
      : next_(std::forward<Arg>(next)),
        state_(std::make_unique<tls_detail::State<executor_type>>(ctx, next_.get_executor())) {}
  // Carries on other's TLS session over next, the same connection below with another executor (a
  // connection moved to another thread). Nothing of other may be outstanding; other is left empty.
  template <class Arg, class OtherLayer>
  TlsStream(Arg&& next, TlsStream<OtherLayer>&& other)
      : next_(std::forward<Arg>(next)), state_(std::move(other.state_)) {
    state_->wake = decltype(state_->wake)(next_.get_executor());
  }
  TlsStream(TlsStream&&) = default;
  TlsStream& operator=(TlsStream&&) = default;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() { return next_; }
  const NextLayer& next_layer() const { return next_; }
  SSL* native_handle() { return state_->engine.ssl(); }
  // After a TLS 1.3 handshake the stream protects its records itself (see tls_detail::Engine).
  bool ownRecords() const { return state_->engine.ownRecords(); }

  // The peer's certificate must name host (a DNS name or an IP address); with the verify mode of
  // the context, a handshake with any other peer fails.
  bool set_host_name_check(const std::string& host) { return SSL_set1_host(native_handle(), host.c_str()) == 1; }

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(HandshakeOp{*this, type, Wait::Start, {}},
                                                                              token, next_);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBuffers>{*this, buffers, Wait::Start, 0, {}}, token, next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteOp<ConstBuffers>{*this, buffers, Wait::Start, 0, {}}, token, next_);
  }

  // Sends our close_notify and waits for the peer's: success, or eof/stream_truncated when the
  // connection ends first.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(ShutdownOp{*this, Wait::Start, {}}, token,
                                                                              next_);
  }

  // Sends our close_notify without waiting for the peer's (the WebSocket ending).
  template <class Token>
  auto async_send_close(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(CloseOp{*this, Wait::Start}, token,
                                                                              next_);
  }

 private:
  using Engine = tls_detail::Engine;
  Engine& engine() { return state_->engine; }

  // The op runs no operation of its own before completing: the handler must not run inside the
  // initiating call.
  template <class Self>
  static void postSelf(Self& self) {
    auto ex = self.get_io_executor();
    boost::asio::post(ex, std::move(self));
  }

  // States shared by the operations below: each op is a loop with one pending operation at a time.
  enum class Wait { None, Start, Input, Output, Wake, Posted };

  // Sends what the engine has in one socket write; false when another write holds the socket.
  template <class Self>
  bool startFlush(Self& self) {
    if (state_->socketWriting) {
      return false;
    }
    state_->socketWriting = true;
    boost::asio::async_write(next_, engine().takeOutput(), wholeWrites, std::move(self));
    return true;
  }
  // async_write's own conditions hand the socket 64 KiB per call at most.
  static std::size_t wholeWrites(const boost::system::error_code& ec, std::size_t) {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
  void flushed() {
    state_->socketWriting = false;
    engine().sent();
    state_->wake.cancel();
  }
  // Sends the engine's output, or, while another write holds the socket, waits to be woken when
  // that one ends.
  template <class Self>
  void flushOrAwaitWake(Self& self, Wait& wait) {
    wait = Wait::Output;
    if (startFlush(self)) {
      return;
    }
    wait = Wait::Wake;
    state_->wake.expires_at(std::chrono::steady_clock::time_point::max());
    state_->wake.async_wait(std::move(self));
  }
  // An op that has waited on the socket completes at once; one that has not posts its completion
  // (never inside its initiating call): a post costs the loop a turn (and here a system call).
  template <class Self, class Complete>
  static void completeOrPost(Self& self, Wait& wait, bool resumed, Complete&& complete) {
    if (resumed) {
      complete();
      return;
    }
    wait = Wait::Posted;
    postSelf(self);
  }
  // The last step of an op's turn: it completes when done, else it waits for input.
  template <class Self, class Complete>
  void completeOrReceive(Self& self, Wait& wait, bool resumed, bool done, Complete&& complete) {
    if (done) {
      completeOrPost(self, wait, resumed, std::forward<Complete>(complete));
      return;
    }
    wait = Wait::Input;
    startReceive(self);
  }
  template <class Self>
  void startReceive(Self& self) {
    next_.async_read_some(engine().inputSpace(), std::move(self));
  }
  // Takes a socket read's result; false (with ec kept) for a failure other than the end of stream.
  bool receivedFrom(boost::system::error_code& ec, std::size_t n) {
    engine().received(n);
    if (ec == boost::asio::error::eof) {
      engine().receivedEof();
      ec = {};
    }
    return !ec;
  }

  struct HandshakeOp {
    TlsStream& s;
    boost::asio::ssl::stream_base::handshake_type type;
    Wait wait = Wait::Start;
    boost::system::error_code failed;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      const bool resumed = wait != Wait::Start;  // every turn after the first follows a wait
      switch (std::exchange(wait, Wait::None)) {
        case Wait::Input:
          if (!s.receivedFrom(ec, n)) {
            self.complete(ec);
            return;
          }
          break;
        case Wait::Output:
          s.flushed();
          if (ec || failed) {
            self.complete(failed ? failed : ec);
            return;
          }
          break;
        case Wait::Posted:
          self.complete(failed);
          return;
        default:
          break;
      }
      auto step = s.engine().handshake(type);
      failed = step.ec;
      if (s.engine().hasOutput()) {  // our flight, or the alert of a failure
        wait = Wait::Output;
        s.startFlush(self);  // nothing else runs during a handshake
        return;
      }
      s.completeOrReceive(self, wait, resumed, failed || !step.wantInput, [&] { self.complete(failed); });
    }
  };

  template <class MutableBuffers>
  struct ReadOp {
    TlsStream& s;
    MutableBuffers buffers;
    Wait wait = Wait::Start;
    std::size_t got = 0;
    boost::system::error_code failed;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      const bool resumed = wait != Wait::Start;  // every turn after the first follows a wait
      switch (std::exchange(wait, Wait::None)) {
        case Wait::Input:
          if (!s.receivedFrom(ec, n)) {
            self.complete(ec, 0);
            return;
          }
          break;
        case Wait::Output:
          s.flushed();  // a failed flush shows in the next write
          if (got > 0 || failed) {
            self.complete(failed, got);
            return;
          }
          break;
        case Wait::Posted:
          self.complete(failed, got);
          return;
        default:
          if (boost::asio::buffer_size(buffers) == 0) {
            wait = Wait::Posted;
            postSelf(self);
            return;
          }
          break;
      }
      bool wantInput = false;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        boost::asio::mutable_buffer b = *it;
        while (b.size() > 0 && !failed && !wantInput) {
          auto step = s.engine().read(b.data(), b.size());
          got += step.bytes;
          b += step.bytes;
          wantInput = step.wantInput;
          if (got == 0) {
            failed = step.ec;  // else the bytes first, the ending on the next read
          } else if (step.ec) {
            wantInput = true;  // stops here without asking for input: got > 0
          }
        }
        if (failed || wantInput) {
          break;
        }
      }
      // Output made while reading (post-handshake messages, alerts) leaves now unless a write is
      // outstanding, which sends it after its own.
      if (s.engine().hasOutput() && !s.state_->writeOp && !s.state_->socketWriting) {
        wait = Wait::Output;
        s.startFlush(self);
        return;
      }
      s.completeOrReceive(self, wait, resumed, got > 0 || failed || !wantInput, [&] { self.complete(failed, got); });
    }
  };

  template <class ConstBuffers>
  struct WriteOp {
    TlsStream& s;
    ConstBuffers buffers;
    Wait wait = Wait::Start;
    std::size_t consumed = 0;
    boost::system::error_code failed;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
      const bool resumed = wait != Wait::Start;  // every turn after the first follows a wait
      switch (std::exchange(wait, Wait::None)) {
        case Wait::Start:
          s.state_->writeOp = true;
          encrypt();
          break;
        case Wait::Output:
          s.flushed();
          if (ec || failed) {  // after a failure the flush carried its alert, best effort
            finish(self, failed ? failed : ec, 0);
            return;
          }
          break;
        case Wait::Posted:
          if (!s.engine().hasOutput() || failed) {
            finish(self, failed, consumed);
            return;
          }
          break;  // a read made output meanwhile: it leaves with this write
        default:  // Wake: a read's flush ended (or the wait was cancelled: look again)
          break;
      }
      if (!s.engine().hasOutput()) {
        completeOrPost(self, wait, resumed, [&] { finish(self, failed, consumed); });
        return;
      }
      s.flushOrAwaitWake(self, wait);
    }

    // Cuts the buffers into full records; a record that spans buffers (a frame header and the
    // start of its payload) is handed over as its pieces.
    void encrypt() {
      std::size_t left = std::min(boost::asio::buffer_size(buffers), kTlsWriteBound);
      s.engine().reserveOutput(left);
      auto it = boost::asio::buffer_sequence_begin(buffers);
      std::size_t at = 0;  // within *it
      std::array<boost::asio::const_buffer, 16> pieces;
      while (left > 0) {
        const std::size_t want = std::min(kTlsRecord, left);
        std::size_t got = 0, count = 0;
        while (got < want && count < pieces.size()) {  // (a record of many tiny pieces ends early)
          boost::asio::const_buffer rest = boost::asio::const_buffer(*it) + at;
          if (rest.size() == 0) {
            ++it;
            at = 0;
            continue;
          }
          const std::size_t k = std::min(want - got, rest.size());
          pieces[count++] = boost::asio::buffer(rest.data(), k);
          got += k;
          at += k;
        }
        auto step = s.engine().write(pieces.data(), count);
        if (step.ec) {
          failed = step.ec;
          return;
        }
        consumed += got;
        left -= got;
      }
    }

    template <class Self>
    void finish(Self& self, boost::system::error_code ec, std::size_t n) {
      s.state_->writeOp = false;
      self.complete(ec, n);
    }
  };

  struct ShutdownOp {
    TlsStream& s;
    Wait wait = Wait::Start;
    boost::system::error_code failed;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      const bool resumed = wait != Wait::Start;  // every turn after the first follows a wait
      switch (std::exchange(wait, Wait::None)) {
        case Wait::Start:
          s.engine().sendClose();
          break;
        case Wait::Input:
          if (!s.receivedFrom(ec, n)) {
            self.complete(ec);
            return;
          }
          break;
        case Wait::Output:
          s.flushed();
          if (ec) {
            self.complete(ec);
            return;
          }
          break;
        case Wait::Posted:
          self.complete(failed);
          return;
        default:
          break;
      }
      if (s.engine().hasOutput()) {
        s.flushOrAwaitWake(self, wait);
        return;
      }
      auto step = s.engine().awaitClose();
      failed = step.ec;
      s.completeOrReceive(self, wait, resumed, failed || !step.wantInput, [&] { self.complete(failed); });
    }
  };

  struct CloseOp {
    TlsStream& s;
    Wait wait = Wait::Start;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
      switch (std::exchange(wait, Wait::None)) {
        case Wait::Start:
          s.engine().sendClose();
          wait = Wait::Output;
          if (s.engine().hasOutput() && s.startFlush(self)) {
            return;
          }
          wait = Wait::Posted;  // nothing to send, or another write holds the socket
          postSelf(self);
          return;
        case Wait::Output:
          s.flushed();
          self.complete(ec);
          return;
        default:
          self.complete({});
          return;
      }
    }
  };

  template <class>
  friend class TlsStream;

  NextLayer next_;
  std::unique_ptr<tls_detail::State<executor_type>> state_;
};

namespace tls_detail {

template <class NextLayer>
struct TeardownOp {
  TlsStream<NextLayer>& s;
  boost::beast::role_type role;
  bool closeSent = false, tornDown = false;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}) {
    if (!std::exchange(closeSent, true)) {
      s.async_send_close(std::move(self));
      return;
    }
    if (!std::exchange(tornDown, true)) {
      using boost::beast::websocket::async_teardown;
      async_teardown(role, s.next_layer(), std::move(self));
      return;
    }
    self.complete(ec);
  }
};

}  // namespace tls_detail

// The WebSocket ending over TLS: our close_notify when the socket is free (not waiting for the
// peer's), then the ending of the layer below.
template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, TlsStream<NextLayer>& stream, TeardownHandler&& handler) {
  boost::asio::async_compose<TeardownHandler, void(boost::system::error_code)>(
      tls_detail::TeardownOp<NextLayer>{stream, role, false, false}, handler, stream);
}

}  // namespace bn::net
