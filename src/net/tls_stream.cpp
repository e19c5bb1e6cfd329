#include "net/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <mutex>
#include <string_view>

#include "util/hex.hpp"

namespace bn::net::tls_detail {
namespace asio = boost::asio;

// The BIO under every engine's SSL object: reads take the received ciphertext in place, writes
// append records to the output. It never blocks and never refuses a write.
struct BioAccess {
  static Engine& engine(BIO* b) { return *static_cast<Engine*>(BIO_get_data(b)); }

  static int write(BIO* b, const char* data, size_t n, size_t* written) {
    engine(b).appendOutput(reinterpret_cast<const unsigned char*>(data), n);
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

boost::system::error_code sslReason(int reason) { return sslError(ERR_PACK(ERR_LIB_SSL, 0, reason)); }

// TLS 1.3 record layout: a 5-byte header (type, legacy version, length), the sealed inner plaintext
// (content, its real type, no padding of ours) and a 16-byte tag.
constexpr std::size_t kHeader = 5, kTag = RecordAead::kTag;
constexpr std::size_t kMaxSealed = kTlsRecord + 256;  // the largest length a peer may announce
constexpr unsigned char kApplicationData = 23, kHandshake = 22, kAlert = 21;
constexpr unsigned char kNewSessionTicket = 4, kKeyUpdate = 24;
// As OpenSSL: key updates in a row with no data between them end the connection.
constexpr int kMaxKeyUpdatesInARow = 32;

// HKDF-Expand-Label of TLS 1.3 for outputs no longer than the hash: one HMAC block.
bool expandLabel(const EVP_MD* md, const unsigned char* secret, std::size_t secretLen, std::string_view label,
                 unsigned char* out, std::size_t outLen) {
  unsigned char info[2 + 1 + 6 + 32 + 1 + 1];
  std::size_t n = 0;
  info[n++] = static_cast<unsigned char>(outLen >> 8);
  info[n++] = static_cast<unsigned char>(outLen);
  info[n++] = static_cast<unsigned char>(6 + label.size());
  std::memcpy(info + n, "tls13 ", 6);
  n += 6;
  std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  info[n++] = 0;  // no context
  info[n++] = 1;  // the block counter
  unsigned char block[EVP_MAX_MD_SIZE];
  unsigned int blockLen = 0;
  const bool done = HMAC(md, secret, static_cast<int>(secretLen), info, n, block, &blockLen) != nullptr &&
                    outLen <= blockLen;
  if (done) {
    std::memcpy(out, block, outLen);
  }
  OPENSSL_cleanse(block, sizeof block);
  return done;
}

// Forgets a secret and leaves no copy of it in memory.
void wipe(std::vector<unsigned char>& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

void nonceOf(const Protection& p, unsigned char (&nonce)[RecordAead::kNonce]) {
  std::memcpy(nonce, p.iv, sizeof nonce);
  for (int i = 0; i < 8; ++i) {
    nonce[RecordAead::kNonce - 1 - i] ^= static_cast<unsigned char>(p.seq >> (8 * i));
  }
}

}  // namespace

// The traffic secrets reach us the one way OpenSSL hands them out: its key log callback, which
// passes each secret as it is derived. They are kept in the engine's memory only, never written.
struct KeyLog {
  static int index() {
    static const int i = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return i;
  }

  static void callback(const SSL* ssl, const char* line) {
    auto* e = static_cast<Engine*>(SSL_get_ex_data(ssl, index()));
    if (!e) {
      return;  // a connection of another stream sharing the context
    }
    const std::string_view l(line);
    constexpr std::string_view kClient = "CLIENT_TRAFFIC_SECRET_0 ", kServer = "SERVER_TRAFFIC_SECRET_0 ";
    const bool client = l.substr(0, kClient.size()) == kClient;
    if (!client && l.substr(0, kServer.size()) != kServer) {
      return;
    }
    const std::string_view hex = l.substr(l.rfind(' ') + 1);
    std::vector<unsigned char>& secret = client ? e->clientSecret_ : e->serverSecret_;
    wipe(secret);
    if (hex.size() % 2 != 0 || hex.size() / 2 > EVP_MAX_MD_SIZE) {
      return;
    }
    secret.reserve(EVP_MAX_MD_SIZE);  // (no copy left behind by a reallocation)
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      const int hi = util::HexDigit(hex[i]), lo = util::HexDigit(hex[i + 1]);
      if (hi < 0 || lo < 0) {
        wipe(secret);
        return;
      }
      secret.push_back(static_cast<unsigned char>(hi << 4 | lo));
    }
    if (client != e->server_) {
      // Our own write secret: every record OpenSSL writes from now on is sealed under it and
      // takes a sequence number; they are counted so that ours go on from there.
      e->counting_ = true;
      e->writtenAfterSecret_ = 0;
      e->recordLeft_ = 0;
      e->headerHave_ = 0;
    }
  }

  // Once per context; a context that already logs its keys elsewhere keeps its callback (and its
  // connections keep OpenSSL's records).
  static void install(SSL_CTX* ctx) {
    static std::mutex mu;
    std::lock_guard lk(mu);
    if (!SSL_CTX_get_keylog_callback(ctx)) {
      SSL_CTX_set_keylog_callback(ctx, &callback);
    }
  }
};

void Bytes::reserve(std::size_t cap) {
  if (cap <= cap_) {
    return;
  }
  std::unique_ptr<unsigned char[]> room(new unsigned char[cap]);
  if (size_ > 0) {
    std::memcpy(room.get(), data_.get(), size_);
  }
  data_ = std::move(room);
  cap_ = cap;
}

Protection::~Protection() {
  OPENSSL_cleanse(secret, sizeof secret);
  OPENSSL_cleanse(iv, sizeof iv);
}

Engine::Engine(asio::ssl::context& ctx) {
  KeyLog::install(ctx.native_handle());
  ssl_ = SSL_new(ctx.native_handle());
  BIO* bio = ssl_ ? BIO_new(BioAccess::method()) : nullptr;
  if (!bio) {
    const auto ec = sslError(ERR_get_error());
    SSL_free(ssl_);
    throw boost::system::system_error(ec, "tls");
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_ex_data(ssl_, KeyLog::index(), this);
  // As asio's stream: an idle connection holds no record buffers.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
}

Engine::~Engine() {
  SSL_free(ssl_);
  wipe(clientSecret_);
  wipe(serverSecret_);
}

Engine::Step Engine::fail(boost::system::error_code ec) {
  if (!fatal_) {
    fatal_ = ec;
  }
  return {fatal_};
}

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
    server_ = type == asio::ssl::stream_base::server;
    server_ ? SSL_set_accept_state(ssl_) : SSL_set_connect_state(ssl_);
  }
  ERR_clear_error();
  const int ret = SSL_do_handshake(ssl_);
  auto step = result(ret, 0);
  if (ret == 1) {
    takeOver();
  }
  return step;
}

// After a TLS 1.3 handshake, with both traffic secrets known and nothing read ahead by OpenSSL, the
// records are ours: our write sequence goes on after the records OpenSSL sealed under our secret
// (a server's session tickets), the peer's starts at zero (OpenSSL read nothing past its Finished).
// Anything else (TLS 1.2, a suite not known here) stays with OpenSSL.
void Engine::takeOver() {
  counting_ = false;
  const SSL_CIPHER* suite = SSL_get_current_cipher(ssl_);
  if (own_ || SSL_version(ssl_) != TLS1_3_VERSION || !suite || SSL_has_pending(ssl_) || recordLeft_ != 0 ||
      headerHave_ != 0) {
    return;
  }
  suite_ = SSL_CIPHER_get_cipher_nid(suite);
  if (RecordAead::keyLength(suite_) == 0) {
    return;
  }
  md_ = SSL_CIPHER_get_handshake_digest(suite);
  const auto& ours = server_ ? serverSecret_ : clientSecret_;
  const auto& theirs = server_ ? clientSecret_ : serverSecret_;
  const int hashLen = md_ ? EVP_MD_get_size(md_) : 0;
  if (hashLen <= 0 || ours.size() != static_cast<std::size_t>(hashLen) ||
      theirs.size() != static_cast<std::size_t>(hashLen) || !keyed(tx_, ours.data(), ours.size()) ||
      !keyed(rx_, theirs.data(), theirs.size())) {
    return;
  }
  tx_.seq = writtenAfterSecret_;
  rx_.seq = 0;
  own_ = true;
  wipe(clientSecret_);
  wipe(serverSecret_);
}

// Keys p from a traffic secret (the handshake's or an update's); its records count from zero.
bool Engine::keyed(Protection& p, const unsigned char* secret, std::size_t len) {
  std::memcpy(p.secret, secret, len);
  p.secretLen = len;
  unsigned char key[EVP_MAX_KEY_LENGTH];
  const std::size_t keyLen = RecordAead::keyLength(suite_);
  const bool done = keyLen > 0 && keyLen <= sizeof key &&
                    expandLabel(md_, p.secret, p.secretLen, "key", key, keyLen) &&
                    expandLabel(md_, p.secret, p.secretLen, "iv", p.iv, sizeof p.iv) &&
                    p.aead.key(suite_, key, &p == &tx_);
  OPENSSL_cleanse(key, sizeof key);
  p.seq = 0;
  return done;
}

void Engine::appendOutput(const unsigned char* data, std::size_t n) {
  std::memcpy(out_.grow(n), data, n);
  // Counts the records that follow our write secret's derivation by their headers.
  while (counting_ && n > 0) {
    if (recordLeft_ > 0) {
      const std::size_t k = std::min(recordLeft_, n);
      recordLeft_ -= k;
      data += k;
      n -= k;
      continue;
    }
    const std::size_t k = std::min(kHeader - headerHave_, n);
    std::memcpy(header_ + headerHave_, data, k);
    headerHave_ += k;
    data += k;
    n -= k;
    if (headerHave_ == kHeader) {
      headerHave_ = 0;
      recordLeft_ = std::size_t{header_[3]} << 8 | header_[4];
      ++writtenAfterSecret_;
    }
  }
}

Engine::Step Engine::seal(unsigned char type, const asio::const_buffer* pieces, std::size_t count) {
  if (fatal_) {
    return {fatal_};
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    total += pieces[i].size();
  }
  if (total > kTlsRecord || tx_.seq == UINT64_MAX) {
    return fail(sslReason(SSL_R_DATA_LENGTH_TOO_LONG));
  }
  const std::size_t sealed = total + 1 + kTag;
  const std::size_t start = out_.size();
  unsigned char* rec = out_.grow(kHeader + sealed);
  rec[0] = kApplicationData;
  rec[1] = 3;
  rec[2] = 3;
  rec[3] = static_cast<unsigned char>(sealed >> 8);
  rec[4] = static_cast<unsigned char>(sealed);
  unsigned char nonce[RecordAead::kNonce];
  nonceOf(tx_, nonce);
  RecordAead& aead = tx_.aead;
  unsigned char* at = rec + kHeader;
  bool done = aead.begin(nonce, rec, kHeader);
  for (std::size_t i = 0; done && i < count; ++i) {
    done = aead.update(at, static_cast<const unsigned char*>(pieces[i].data()), pieces[i].size());
    at += pieces[i].size();
  }
  done = done && aead.update(at, &type, 1) && aead.sealTag(at + 1);
  if (!done) {
    out_.truncate(start);
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    return fail(code ? sslError(code) : asio::ssl::error::unexpected_result);
  }
  ++tx_.seq;
  return {{}, total};
}

Engine::Step Engine::write(const asio::const_buffer* pieces, std::size_t count) {
  if (own_) {
    if (closeSent_ && !fatal_) {
      return {sslReason(SSL_R_PROTOCOL_IS_SHUTDOWN)};
    }
    return seal(kApplicationData, pieces, count);
  }
  if (fatal_) {
    return {fatal_};
  }
  const void* data = count > 0 ? pieces[0].data() : nullptr;
  std::size_t size = count > 0 ? pieces[0].size() : 0;
  if (count > 1) {  // OpenSSL takes one buffer
    staging_.clear();
    for (std::size_t i = 0; i < count; ++i) {
      std::memcpy(staging_.grow(pieces[i].size()), pieces[i].data(), pieces[i].size());
    }
    data = staging_.data();
    size = staging_.size();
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
  if (own_) {
    return openRecords(static_cast<unsigned char*>(dst), size);
  }
  ERR_clear_error();
  std::size_t got = 0;
  const int ret = SSL_read_ex(ssl_, dst, size, &got);
  return result(ret, got);
}

// Application data from the records received: first what an earlier record left over, then whole
// records, each opened straight into dst when it fits.
Engine::Step Engine::openRecords(unsigned char* dst, std::size_t size) {
  std::size_t total = 0;
  bool wantInput = false;
  while (total < size && !closeReceived_) {
    if (spillBegin_ < spill_.size()) {
      const std::size_t k = std::min(size - total, spill_.size() - spillBegin_);
      std::memcpy(dst + total, spill_.data() + spillBegin_, k);
      spillBegin_ += k;
      total += k;
      continue;
    }
    std::size_t got = 0;
    auto step = openOne(dst + total, size - total, got);
    total += got;
    if (step.ec) {
      return total > 0 ? Step{{}, total} : step;  // the failure (kept) comes with the next read
    }
    if (step.wantInput) {
      wantInput = true;
      break;
    }
  }
  if (total > 0) {
    return {{}, total, wantInput};
  }
  if (closeReceived_) {
    return {asio::error::eof};
  }
  if (inEof_) {
    // The connection ended without the peer's close_notify: the data may have been cut.
    return fail(asio::ssl::error::stream_truncated);
  }
  return {{}, 0, true};
}

// Opens the next whole record of the input, if there is one. Application data lands in dst when
// the record fits in room, else in the spill; other records are taken here.
Engine::Step Engine::openOne(unsigned char* dst, std::size_t room, std::size_t& got) {
  const std::size_t ready = inEnd_ - inBegin_;
  if (ready < kHeader) {
    return {{}, 0, true};
  }
  const unsigned char* rec = in_.get() + inBegin_;
  const std::size_t sealed = std::size_t{rec[3]} << 8 | rec[4];
  if (rec[0] != kApplicationData) {
    return fail(sslReason(SSL_R_UNEXPECTED_RECORD));
  }
  if (sealed > kMaxSealed) {
    return fail(sslReason(SSL_R_ENCRYPTED_LENGTH_TOO_LONG));
  }
  if (sealed < 1 + kTag) {
    return fail(sslReason(SSL_R_RECORD_TOO_SMALL));
  }
  if (ready < kHeader + sealed) {
    return {{}, 0, true};
  }
  const std::size_t inner = sealed - kTag;
  unsigned char* plain = dst;
  if (room < inner) {
    spill_.clear();
    spillBegin_ = 0;
    plain = spill_.grow(inner);
  }
  unsigned char nonce[RecordAead::kNonce];
  nonceOf(rx_, nonce);
  RecordAead& aead = rx_.aead;
  const bool opened = aead.begin(nonce, rec, kHeader) && aead.update(plain, rec + kHeader, inner) &&
                      aead.openTag(rec + kHeader + inner);
  // A record refused after opening leaves nothing in the spill.
  auto refuse = [&](int reason) {
    spill_.clear();
    return fail(sslReason(reason));
  };
  if (!opened) {
    ERR_clear_error();
    return refuse(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
  }
  inBegin_ += kHeader + sealed;
  ++rx_.seq;
  // The inner type is the last byte that is not padding.
  std::size_t end = inner;
  while (end > 0 && plain[end - 1] == 0) {
    --end;
  }
  if (end == 0) {
    return refuse(SSL_R_UNEXPECTED_MESSAGE);
  }
  const unsigned char type = plain[end - 1];
  const std::size_t content = end - 1;
  if (content > kTlsRecord) {
    return refuse(SSL_R_DATA_LENGTH_TOO_LONG);
  }
  if (type != kHandshake && !messages_.empty()) {  // nothing comes between the pieces of a message
    return refuse(SSL_R_UNEXPECTED_MESSAGE);
  }
  if (type == kApplicationData) {
    keyUpdatesInARow_ = 0;
    if (plain == dst) {
      got = content;
    } else {
      spill_.truncate(content);
    }
    return {};
  }
  auto step = control(type, plain, content);
  spill_.clear();
  return step;
}

// An alert or post-handshake messages, sealed like data: the peer's close_notify ends its side, a
// session ticket is dropped (sessions are not resumed), a key update re-keys the peer's records and,
// when asked, ours.
Engine::Step Engine::control(unsigned char type, const unsigned char* body, std::size_t n) {
  if (type == kAlert) {
    if (n != 2) {
      return fail(sslReason(SSL_R_INVALID_ALERT));
    }
    if (body[1] == SSL_AD_CLOSE_NOTIFY) {
      closeReceived_ = true;
      return {};
    }
    if (body[1] == SSL_AD_USER_CANCELLED) {
      return {};
    }
    return fail(sslReason(SSL_AD_REASON_OFFSET + body[1]));
  }
  if (type != kHandshake || n == 0) {
    return fail(sslReason(SSL_R_UNEXPECTED_RECORD));
  }
  if (messages_.size() + n > 64 * 1024) {
    return fail(sslReason(SSL_R_LENGTH_TOO_LONG));
  }
  messages_.insert(messages_.end(), body, body + n);
  std::size_t at = 0;
  while (messages_.size() - at >= 4) {
    const unsigned char* m = messages_.data() + at;
    const std::size_t len = std::size_t{m[1]} << 16 | std::size_t{m[2]} << 8 | m[3];
    if (messages_.size() - at - 4 < len) {
      break;
    }
    at += 4 + len;
    if (m[0] == kNewSessionTicket && !server_) {
      continue;
    }
    if (m[0] != kKeyUpdate) {
      return fail(sslReason(SSL_R_UNEXPECTED_MESSAGE));
    }
    if (len != 1 || m[4] > 1) {
      return fail(sslReason(SSL_R_BAD_KEY_UPDATE));
    }
    if (at != messages_.size()) {  // a key change ends its record
      return fail(sslReason(SSL_R_NOT_ON_RECORD_BOUNDARY));
    }
    if (++keyUpdatesInARow_ > kMaxKeyUpdatesInARow) {
      return fail(sslReason(SSL_R_TOO_MANY_KEY_UPDATES));
    }
    if (!updated(rx_)) {
      return fail(asio::ssl::error::unexpected_result);
    }
    if (m[4] == 1 && !closeSent_) {
      // Ours: the update goes out under the old key, what follows under the new one.
      const unsigned char update[5] = {kKeyUpdate, 0, 0, 1, 0};
      const asio::const_buffer piece(update, sizeof update);
      if (auto sent = seal(kHandshake, &piece, 1); sent.ec) {
        return sent;
      }
      if (!updated(tx_)) {
        return fail(asio::ssl::error::unexpected_result);
      }
    }
  }
  messages_.erase(messages_.begin(), messages_.begin() + static_cast<std::ptrdiff_t>(at));
  return {};
}

// A key update: the next traffic secret of p's direction, and p keyed from it.
bool Engine::updated(Protection& p) {
  unsigned char next[EVP_MAX_MD_SIZE];
  const bool done = expandLabel(md_, p.secret, p.secretLen, "traffic upd", next, p.secretLen) &&
                    keyed(p, next, p.secretLen);
  OPENSSL_cleanse(next, sizeof next);
  return done;
}

void Engine::sendClose() {
  if (own_) {
    if (!fatal_ && !closeSent_) {
      const unsigned char alert[2] = {SSL3_AL_WARNING, SSL_AD_CLOSE_NOTIFY};
      const asio::const_buffer piece(alert, sizeof alert);
      seal(kAlert, &piece, 1);
      closeSent_ = true;
    }
    return;
  }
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
    if (own_ ? closeReceived_ : (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0) {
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
// connection waiting for its peer holds no more than asio's own stream did (nor any spill).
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
  if (cap == kTlsIdleInput && spillBegin_ == spill_.size()) {
    spill_.release();
    spillBegin_ = 0;
  }
  return asio::buffer(in_.get() + inEnd_, inCap_ - inEnd_);
}

asio::const_buffer Engine::takeOutput() {
  sending_.swap(out_);
  out_.clear();
  return asio::buffer(sending_.data(), sending_.size());
}

// The records of a large write leave in one socket write; their room is not kept afterwards, so a
// quiet connection holds none.
void Engine::sent() {
  sending_.clear();
  if (sending_.capacity() > kTlsIdleInput) {
    sending_.release();
  }
}

void Engine::reserveOutput(std::size_t size) {
  // A record adds its header, its type and its tag: 22 bytes in TLS 1.3, at most 29 in TLS 1.2.
  const std::size_t records = (size + kTlsRecord - 1) / kTlsRecord;
  out_.reserve(out_.size() + size + records * 32);
}

}  // namespace bn::net::tls_detail
