#include "net/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>

namespace bn::net::tls_detail {
namespace asio = boost::asio;

// The BIO under every engine's SSL object: reads take the received ciphertext in place, writes
// append records to the output. It never blocks and never refuses a write.
struct BioAccess {
  static Engine& engine(BIO* b) { return *static_cast<Engine*>(BIO_get_data(b)); }

  static int write(BIO* b, const char* data, size_t n, size_t* written) {
    auto& out = engine(b).out_;
    out.insert(out.end(), reinterpret_cast<const unsigned char*>(data),
               reinterpret_cast<const unsigned char*>(data) + n);
    *written = n;
    return 1;
  }

  static int read(BIO* b, char* data, size_t n, size_t* readBytes) {
    BIO_clear_retry_flags(b);
    Engine& e = engine(b);
    const size_t ready = e.inEnd_ - e.inBegin_;
    *readBytes = 0;
    if (ready == 0) {
      if (!e.inEof_) {
        BIO_set_retry_read(b);
      }
      return 0;
    }
    const size_t k = std::min(n, ready);
    std::memcpy(data, e.in_.get() + e.inBegin_, k);
    e.inBegin_ += k;
    *readBytes = k;
    return 1;
  }

  static long ctrl(BIO* b, int cmd, long, void*) {
    Engine& e = engine(b);
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_PENDING:
        return static_cast<long>(e.inEnd_ - e.inBegin_);
      case BIO_CTRL_EOF:
        return e.inEof_ && e.inEnd_ == e.inBegin_ ? 1 : 0;
      default:
        return 0;
    }
  }

  static int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static const BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "bn tls buffers");
      BIO_meth_set_write_ex(made, &BioAccess::write);
      BIO_meth_set_read_ex(made, &BioAccess::read);
      BIO_meth_set_ctrl(made, &BioAccess::ctrl);
      BIO_meth_set_create(made, &BioAccess::create);
      return made;
    }();
    return m;
  }
};

namespace {

boost::system::error_code sslError(unsigned long code) {
  return {static_cast<int>(code), asio::error::get_ssl_category()};
}

}  // namespace

Engine::Engine(asio::ssl::context& ctx) {
  ssl_ = SSL_new(ctx.native_handle());
  BIO* bio = ssl_ ? BIO_new(BioAccess::method()) : nullptr;
  if (!bio) {
    const auto ec = sslError(ERR_get_error());
    SSL_free(ssl_);
    throw boost::system::system_error(ec, "tls");
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  // As asio's stream: an idle connection holds no record buffers.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
}

Engine::~Engine() { SSL_free(ssl_); }

Engine::Step Engine::result(int ret, std::size_t bytes) {
  Step step;
  const int kind = SSL_get_error(ssl_, ret);
  switch (kind) {
    case SSL_ERROR_NONE:
      step.bytes = bytes;
      break;
    case SSL_ERROR_WANT_READ:
      step.wantInput = true;
      break;
    case SSL_ERROR_ZERO_RETURN:
      step.ec = asio::error::eof;
      break;
    case SSL_ERROR_SSL:
    case SSL_ERROR_SYSCALL:
      if (inEof_ && !(SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN)) {
        // The connection ended without the peer's close_notify: the data may have been cut.
        step.ec = asio::ssl::error::stream_truncated;
      } else if (unsigned long code = ERR_get_error()) {
        step.ec = sslError(code);
      } else {
        step.ec = asio::ssl::error::unspecified_system_error;
      }
      if (!fatal_) {
        fatal_ = step.ec;
      }
      break;
    default:  // WANT_WRITE and the rest cannot happen over these buffers
      step.ec = asio::ssl::error::unexpected_result;
      break;
  }
  ERR_clear_error();
  return step;
}

Engine::Step Engine::handshake(asio::ssl::stream_base::handshake_type type) {
  if (!started_) {
    started_ = true;
    type == asio::ssl::stream_base::client ? SSL_set_connect_state(ssl_) : SSL_set_accept_state(ssl_);
  }
  ERR_clear_error();
  return result(SSL_do_handshake(ssl_), 0);
}

Engine::Step Engine::write(const void* data, std::size_t size) {
  if (fatal_) {
    return {fatal_};
  }
  ERR_clear_error();
  std::size_t written = 0;
  const int ret = SSL_write_ex(ssl_, data, size, &written);
  return result(ret, written);
}

Engine::Step Engine::read(void* dst, std::size_t size) {
  if (fatal_) {
    return {fatal_};
  }
  ERR_clear_error();
  std::size_t got = 0;
  const int ret = SSL_read_ex(ssl_, dst, size, &got);
  return result(ret, got);
}

void Engine::sendClose() {
  if (fatal_ || !SSL_is_init_finished(ssl_) || (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN)) {
    return;
  }
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

Engine::Step Engine::awaitClose() {
  unsigned char sink[4096];
  for (;;) {
    if (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) {
      return {};
    }
    auto step = read(sink, sizeof sink);
    if (step.ec == asio::error::eof) {
      return {};
    }
    if (step.ec || step.wantInput) {
      return step;
    }
  }
}

// What is left of the input (a record's start at most) moves to the front of a room of the size
// the flow asks for: the large one while reads fill their room, else the small one, so that a
// connection waiting for its peer holds no more than asio's own stream did.
asio::mutable_buffer Engine::inputSpace() {
  const std::size_t left = inEnd_ - inBegin_;
  const std::size_t cap = flowing_ || left >= kTlsIdleInput ? kTlsReadChunk : kTlsIdleInput;
  if (cap != inCap_) {
    std::unique_ptr<unsigned char[]> room(new unsigned char[cap]);
    if (left > 0) {
      std::memcpy(room.get(), in_.get() + inBegin_, left);
    }
    in_ = std::move(room);
    inCap_ = cap;
  } else if (inBegin_ > 0 && left > 0) {
    std::memmove(in_.get(), in_.get() + inBegin_, left);
  }
  inBegin_ = 0;
  inEnd_ = left;
  return asio::buffer(in_.get() + inEnd_, inCap_ - inEnd_);
}

asio::const_buffer Engine::takeOutput() {
  sending_.swap(out_);
  out_.clear();
  return asio::buffer(sending_);
}

// The records of a large write leave in one socket write; their room is not kept afterwards, so a
// quiet connection holds none.
void Engine::sent() {
  sending_.clear();
  if (sending_.capacity() > kTlsIdleInput) {
    std::vector<unsigned char>().swap(sending_);
  }
}

void Engine::reserveOutput(std::size_t size) {
  // A record adds its header, its type and its tag: 22 bytes in TLS 1.3, at most 29 in TLS 1.2.
  const std::size_t records = (size + kTlsRecord - 1) / kTlsRecord;
  out_.reserve(out_.size() + size + records * 32);
}

unsigned char* Engine::staging(std::size_t size) {
  if (staging_.size() < size) {
    staging_.resize(size);
  }
  return staging_.data();
}

}  // namespace bn::net::tls_detail
