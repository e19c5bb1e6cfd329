/*
 * Encrypts or decrypts records with an AEAD cipher through one of two engines, chosen when the key
 * is set. key() fills either fast_ (multi-buffer library) or evp_ (OpenSSL), and the other methods
 * go by whichever is set. Each record then needs begin, its update calls, and sealTag or openTag,
 * in that order, as the cipher state between them lives in the object. One object therefore works
 * on one record at a time and in one direction.
 */
#include "net/record_aead.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <climits>

#ifdef BN_HAVE_IPSEC_MB
#include <intel-ipsec-mb.h>
#endif

namespace bn::net {

#ifdef BN_HAVE_IPSEC_MB
namespace {

// The library's manager, set up once for the process; only its table of functions is used, which
// is never written after set-up, so every thread shares it. Null unless its AVX-512 code with VAES
// and VPCLMULQDQ runs here: on older processors its GCM is no faster than OpenSSL's.
IMB_MGR* multiBuffer() {
  // The static initializer runs once even when threads race to it, and a null result is remembered
  // too. A manager that passes is kept for the life of the process, since Fast objects copy
  // function pointers out of it.
  static IMB_MGR* const mgr = [] {
    IMB_MGR* m = alloc_mb_mgr(0);
    if (!m) {
      return static_cast<IMB_MGR*>(nullptr);
    }
    IMB_ARCH arch = IMB_ARCH_NONE;
    init_mb_mgr_auto(m, &arch);
    const std::uint64_t needed = IMB_FEATURE_VAES | IMB_FEATURE_VPCLMULQDQ;
    // Comparing the masked bits with needed demands both features; a plain non-zero test would
    // accept either one.
    if (imb_get_errno(m) != 0 || arch != IMB_ARCH_AVX512 || (m->features & needed) != needed) {
      free_mb_mgr(m);
      return static_cast<IMB_MGR*>(nullptr);
    }
    return m;
  }();
  return mgr;
}

}  // namespace

// Holds the state of one key along with the three functions picked for its suite and direction, so
// the calls per record need not choose again.
struct RecordAead::Fast {
  gcm_key_data key;  // the round keys and the powers of the hash key
  gcm_context_data ctx;
  aes_gcm_init_t init;
  aes_gcm_enc_dec_update_t update;
  aes_gcm_enc_dec_finalize_t finalize;
  ~Fast() {
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory about to be
    // freed.
    OPENSSL_cleanse(&key, sizeof key);
    OPENSSL_cleanse(&ctx, sizeof ctx);
  }
};
#else
// The type must be complete for unique_ptr to delete it, even in a build where fast_ stays null.
struct RecordAead::Fast {};
#endif

RecordAead::RecordAead() = default;

// Defined here, not in the header, because Fast is incomplete there.
RecordAead::~RecordAead() { clear(); }

// Runs from key() as well as the destructor, so evp_ is set to null to avoid a second free.
// Freeing a null context does nothing.
void RecordAead::clear() {
  fast_.reset();
  EVP_CIPHER_CTX_free(evp_);
  evp_ = nullptr;
}

std::size_t RecordAead::keyLength(int suite) {
  switch (suite) {
    case NID_aes_128_gcm:
      return 16;
    case NID_aes_256_gcm:
    case NID_chacha20_poly1305:
      return 32;
    default:
      return 0;
  }
}

bool RecordAead::multiBufferAvailable() {
#ifdef BN_HAVE_IPSEC_MB
  return multiBuffer() != nullptr;
#else
  return false;
#endif
}

bool RecordAead::key(int suite, const unsigned char* key, bool seal, Code code) {
  // Drops the previous key first, so at most one engine is set and a failed call leaves the object
  // unkeyed.
  clear();
#ifdef BN_HAVE_IPSEC_MB
  IMB_MGR* mgr = code == Code::fastest ? multiBuffer() : nullptr;
  // ChaCha20-Poly1305 goes on to EVP even when the library is available.
  if (mgr && (suite == NID_aes_128_gcm || suite == NID_aes_256_gcm)) {
    fast_ = std::make_unique<Fast>();
    if (suite == NID_aes_128_gcm) {
      IMB_AES128_GCM_PRE(mgr, key, &fast_->key);
      fast_->init = mgr->gcm128_init;
      fast_->update = seal ? mgr->gcm128_enc_update : mgr->gcm128_dec_update;
      fast_->finalize = seal ? mgr->gcm128_enc_finalize : mgr->gcm128_dec_finalize;
    } else {
      IMB_AES256_GCM_PRE(mgr, key, &fast_->key);
      fast_->init = mgr->gcm256_init;
      fast_->update = seal ? mgr->gcm256_enc_update : mgr->gcm256_dec_update;
      fast_->finalize = seal ? mgr->gcm256_enc_finalize : mgr->gcm256_dec_finalize;
    }
    return true;
  }
#else
  (void)code;
#endif
  const EVP_CIPHER* cipher = suite == NID_aes_128_gcm   ? EVP_aes_128_gcm()
                             : suite == NID_aes_256_gcm ? EVP_aes_256_gcm()
                             : suite == NID_chacha20_poly1305 ? EVP_chacha20_poly1305()
                                                              : nullptr;
  evp_ = cipher ? EVP_CIPHER_CTX_new() : nullptr;
  // Sets cipher, key and direction but no nonce, which begin supplies for each record. This way
  // the key schedule is built once.
  if (!evp_ || EVP_CipherInit_ex(evp_, cipher, nullptr, key, nullptr, seal ? 1 : 0) != 1) {
    // Leftover entries in the thread's error queue could make a later SSL_get_error misjudge an
    // unrelated call.
    ERR_clear_error();
    clear();
    return false;
  }
  return true;
}

// The nonce is kNonce bytes and must not repeat under one key when sealing, or AEAD protection is
// lost.
bool RecordAead::begin(const unsigned char* nonce, const unsigned char* aad, std::size_t aadLen) {
#ifdef BN_HAVE_IPSEC_MB
  if (fast_) {
    fast_->init(&fast_->key, &fast_->ctx, nonce, aad, aadLen);
    return true;
  }
#endif
  int n = 0;
  // Null cipher and key with direction -1 keep what key() set and change only the nonce. The null
  // output pointer marks the input as additional data. Lengths are checked because EVP takes an
  // int.
  return evp_ && aadLen <= INT_MAX && EVP_CipherInit_ex(evp_, nullptr, nullptr, nullptr, nonce, -1) == 1 &&
         EVP_CipherUpdate(evp_, nullptr, &n, aad, static_cast<int>(aadLen)) == 1;
}

bool RecordAead::update(unsigned char* out, const unsigned char* in, std::size_t n) {
  if (n == 0) {
    return true;
  }
#ifdef BN_HAVE_IPSEC_MB
  if (fast_) {
    fast_->update(&fast_->key, &fast_->ctx, out, in, n);
    return true;
  }
#endif
  int done = 0;
  // These ciphers hold nothing back, so 5 bytes in must give 5 bytes out; any other count is a
  // failure.
  return evp_ && n <= INT_MAX && EVP_CipherUpdate(evp_, out, &done, in, static_cast<int>(n)) == 1 &&
         static_cast<std::size_t>(done) == n;
}

bool RecordAead::sealTag(unsigned char* tag) {
#ifdef BN_HAVE_IPSEC_MB
  if (fast_) {
    fast_->finalize(&fast_->key, &fast_->ctx, tag, kTag);
    return true;
  }
#endif
  unsigned char none[EVP_MAX_BLOCK_LENGTH];
  int n = 0;
  // EVP has the tag ready only after the final step, which adds no output for these ciphers, hence
  // n == 0.
  return evp_ && EVP_CipherFinal_ex(evp_, none, &n) == 1 && n == 0 &&
         EVP_CIPHER_CTX_ctrl(evp_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTag), tag) == 1;
}

bool RecordAead::openTag(const unsigned char* tag) {
#ifdef BN_HAVE_IPSEC_MB
  if (fast_) {
    unsigned char made[kTag];
    fast_->finalize(&fast_->key, &fast_->ctx, made, kTag);
    // The library only computes a tag, so the comparison is done here, in constant time.
    return CRYPTO_memcmp(made, tag, kTag) == 0;
  }
#endif
  unsigned char none[EVP_MAX_BLOCK_LENGTH];
  int n = 0;
  // EVP needs the expected tag before the final step, which does the comparison itself. The
  // const_cast is there because the control call takes a non-const pointer.
  const bool good = evp_ &&
                    EVP_CIPHER_CTX_ctrl(evp_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTag),
                                        const_cast<unsigned char*>(tag)) == 1 &&
                    EVP_CipherFinal_ex(evp_, none, &n) == 1 && n == 0;
  // A mismatch is an ordinary result, so it must not leave errors queued for later OpenSSL calls
  // on this thread.
  ERR_clear_error();
  return good;
}

}  // namespace bn::net
