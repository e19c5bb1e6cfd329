// Issuing: key pairs and requests, self-signed, signed and renewed certificates, and their files.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <utility>

#include "crypto/cert.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/netinfo.hpp"

namespace bn::crypto {
namespace {

// Frees the extensions together with the stack, so an extension pushed onto an ExtStackPtr must
// not be freed separately.
struct ExtStackFree {
  void operator()(STACK_OF(X509_EXTENSION) * s) const { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
};
using ExtStackPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), ExtStackFree>;

// Runs an issuing step; an unexpected failure is logged where it was caught and becomes an error.
template <class F>
auto guarded(const char* where, F&& f) -> decltype(f()) {
  // The step must return a Result, since the error below is converted to its return type. Guarded
  // steps nest, as when CSRSigning calls CreateSignedCert: the innermost one catches and logs, and
  // the outer one sees an ordinary error.
  try {
    return f();
  } catch (...) {
    util::PanicRecovery(std::current_exception(), where);
    return err(std::string(where) + ": unexpected failure");
  }
}

// Returns null for an unknown name; GenerateCSR turns that into "option not found." before it
// creates anything.
const EVP_MD* digestByName(std::string_view alg) {
  if (alg == "SHA256WithRSA") {
    return EVP_sha256();
  }
  if (alg == "SHA384WithRSA") {
    return EVP_sha384();
  }
  if (alg == "SHA512WithRSA") {
    return EVP_sha512();
  }
  return nullptr;
}

// The hash of an RSA signature algorithm (of a request or a certificate).
Result<const EVP_MD*> digestBySignature(int sigNid) {
  int md = NID_undef;
  int pk = NID_undef;
  // The signature NID is split into its hash and its key type. sha256WithRSAEncryption yields
  // SHA-256 and rsaEncryption and passes; ecdsa-with-SHA256 yields another key type and is
  // refused.
  if (!OBJ_find_sigid_algs(sigNid, &md, &pk) || pk != NID_rsaEncryption) {
    return err("unsupported signature algorithm " + std::string(OBJ_nid2sn(sigNid)));
  }
  const EVP_MD* d = EVP_get_digestbynid(md);
  if (!d) {
    return err("unsupported signature algorithm " + std::string(OBJ_nid2sn(sigNid)));
  }
  return d;
}

// PrintableString when every character allows it, UTF8String otherwise.
int stringType(std::string_view s) {
  // One character outside the set decides for the whole value: "Orlando" becomes a
  // PrintableString, "a@b" a UTF8String because of the "@". The unsigned type makes bytes above
  // 127 fail every range, so non-ASCII text also becomes UTF-8.
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view(" '()+,-./:=?*&").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) {
      return V_ASN1_UTF8STRING;
    }
  }
  return V_ASN1_PRINTABLESTRING;
}

// An empty value adds nothing, so unanswered questions leave no blank attribute in the subject. A
// loc of -1 appends the entry; any other value inserts it at that index, which CSRSigning uses to
// keep the position of a replaced serialNumber.
Result<> addName(X509_NAME* name, int nid, std::string_view value, int loc = -1) {
  if (value.empty()) {
    return ok();
  }
  if (X509_NAME_add_entry_by_NID(name, nid, stringType(value), reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), loc, 0) != 1) {
    return err(util::osslError());
  }
  return ok();
}

// The 4 or 16 bytes of an address text; "" for anything else.
std::string ipBytes(const std::string& text) {
  unsigned char buf[16];
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1) {
    return std::string(reinterpret_cast<char*>(buf), 4);
  }
  if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    return std::string(reinterpret_cast<char*>(buf), 16);
  }
  return {};
}

Result<> pushName(GENERAL_NAMES* names, int type, std::string_view value) {
  if (value.empty()) {
    return ok();
  }
  GENERAL_NAME* g = GENERAL_NAME_new();
  // An IP address is stored as raw octets, whereas DNS names and e-mail addresses are IA5 text, so
  // value must already be the output of ipBytes for GEN_IPADD.
  ASN1_STRING* s = type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
  if (!g || !s || ASN1_STRING_set(s, value.data(), static_cast<int>(value.size())) != 1) {
    // Until the value is attached, both objects are owned here and must be freed separately;
    // either may be null. After GENERAL_NAME_set0_value the name owns the string, and after the
    // push the list owns the name.
    GENERAL_NAME_free(g);
    ASN1_STRING_free(s);
    return err(util::osslError());
  }
  GENERAL_NAME_set0_value(g, type, s);
  sk_GENERAL_NAME_push(names, g);
  return ok();
}

// The DNS names, e-mail addresses and IP addresses of a name list (other kinds are not carried over).
util::GenNamesPtr carriedNames(const GENERAL_NAMES* from) {
  // A null source, meaning no alternative names, gives an empty list rather than null, so the loop
  // and the callers need no special case.
  util::GenNamesPtr out(sk_GENERAL_NAME_new_null());
  for (int i = 0; from && i < sk_GENERAL_NAME_num(from); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(from, i);
    if (g->type == GEN_DNS || g->type == GEN_EMAIL || g->type == GEN_IPADD) {
      // The entry is duplicated because requestNames and certNames free the source list when they
      // return.
      sk_GENERAL_NAME_push(out.get(), GENERAL_NAME_dup(g));
    }
  }
  return out;
}

// A request carries its alternative names inside an extension-request attribute, so the extensions
// are unpacked first and the names decoded from them. If either step yields nothing, the result is
// an empty list.
util::GenNamesPtr requestNames(X509_REQ* req) {
  ExtStackPtr exts(X509_REQ_get_extensions(req));
  util::GenNamesPtr names;
  if (exts) {
    names.reset(static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts.get(), NID_subject_alt_name, nullptr, nullptr)));
  }
  return carriedNames(names.get());
}

util::GenNamesPtr certNames(X509* x) {
  util::GenNamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)));
  return carriedNames(names.get());
}

// Returns the bytes of the first serialNumber attribute as they are stored, or "" when the subject
// has none. The issuing methods use it as the stem of the .cer file name.
std::string subjectSerial(X509_NAME* n) {
  int i = X509_NAME_get_index_by_NID(n, NID_serialNumber, -1);
  if (i < 0) {
    return {};
  }
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

std::string derOf(X509* x) {
  // With a null buffer pointer i2d_X509 allocates the output itself, which is why it is released
  // with OPENSSL_free after the copy. An encoding failure gives "".
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  if (n <= 0) {
    return {};
  }
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// Everything build needs to know about a certificate. The raw pointers are borrowed from the
// request, the old certificate, the signer or a local name list, so those must stay alive until
// build returns. sourceTemplate fills the common part; the caller adds the CA flags, key
// identifiers and verifyWith.
struct Template {
  X509_NAME* subject = nullptr;
  X509_NAME* issuer = nullptr;  // none: the subject (self-signed)
  EVP_PKEY* publicKey = nullptr;
  int days = 0;
  bool ca = false;
  bool certSign = false;
  GENERAL_NAMES* names = nullptr;
  std::string subjectKeyId;
  std::optional<std::string> authorityKeyId;
  const EVP_MD* md = nullptr;
  std::vector<std::pair<const char*, std::string>> extra;  // private extensions, in order
  EVP_PKEY* verifyWith = nullptr;                          // the issuer's public key
};

Result<> addConfExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The value is in OpenSSL's configuration syntax, where a leading "critical," marks the
  // extension critical. The context has no configuration database and no issuer, which is enough
  // for the fixed usage and constraint texts that build passes.
  X509V3_set_ctx(&ctx, nullptr, x, nullptr, nullptr, 0);
  util::X509ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) {
    return err(util::osslError());
  }
  return ok();
}

// The two key identifiers differ in shape. The subject's is a bare octet string, while the
// authority's is a structure in which only the key id is filled. Every nid other than the
// subject's takes the authority branch.
Result<> addOctets(X509* x, int nid, const std::string& bytes) {
  util::Asn1OctetPtr o(ASN1_OCTET_STRING_new());
  if (!o || ASN1_OCTET_STRING_set(o.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size())) != 1) {
    return err(util::osslError());
  }
  if (nid == NID_subject_key_identifier) {
    if (X509_add1_ext_i2d(x, nid, o.get(), 0, X509V3_ADD_DEFAULT) != 1) {
      return err(util::osslError());
    }
    return ok();
  }
  AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
  // Ownership of the octets moves into akid, so AUTHORITY_KEYID_free releases them; using get()
  // instead of release() would free them twice.
  akid->keyid = o.release();
  int rc = X509_add1_ext_i2d(x, NID_authority_key_identifier, akid, 0, X509V3_ADD_DEFAULT);
  AUTHORITY_KEYID_free(akid);
  if (rc != 1) {
    return err(util::osslError());
  }
  return ok();
}

// The text becomes the extension value directly, without an inner ASN.1 string around it, so a
// reader must take the bytes as they are. The 1 passed to OBJ_txt2obj accepts dotted numbers only,
// and the 0 given on creation makes the extension non-critical.
Result<> addPrivateExt(X509* x, const char* oid, const std::string& text) {
  util::Asn1ObjectPtr obj(OBJ_txt2obj(oid, 1));
  util::Asn1OctetPtr value(ASN1_OCTET_STRING_new());
  if (!obj || !value ||
      ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size())) != 1) {
    return err(util::osslError());
  }
  util::X509ExtPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), 0, value.get()));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) {
    return err(util::osslError());
  }
  return ok();
}

// Fills a new certificate in a fixed order: serial and names, validity and key, extensions,
// signature, then a check of that signature. Nothing may be changed after signing, since the
// signature covers all the earlier parts.
Result<util::X509Ptr> build(const Template& t, EVP_PKEY* signKey) {
  util::X509Ptr x(X509_new());
  util::BnPtr serial(BN_new());
  util::BnPtr limit(BN_new());
  // Setting bit 128 makes the limit 2^128, and BN_rand_range draws from 0 up to one below it, so
  // the number fits in 16 bytes. This is the certificate's own serial number, unrelated to the
  // serialNumber attribute of the subject that carries the device id.
  if (!x || !serial || !limit || X509_set_version(x.get(), X509_VERSION_3) != 1 || BN_set_bit(limit.get(), 128) != 1 ||
      BN_rand_range(serial.get(), limit.get()) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get()))) {
    return err(util::osslError());
  }
  std::time_t now = std::chrono::system_clock::to_time_t(util::Now());
  // The setters copy the names, so the template's pointers stay with their owners. Both dates
  // start from the same now: with 30 days, notAfter lies exactly 2,592,000 seconds after
  // notBefore.
  if (X509_set_subject_name(x.get(), t.subject) != 1 ||
      X509_set_issuer_name(x.get(), t.issuer ? t.issuer : t.subject) != 1 ||
      !ASN1_TIME_set(X509_getm_notBefore(x.get()), now) ||
      !ASN1_TIME_adj(X509_getm_notAfter(x.get()), now, t.days, 0) || X509_set_pubkey(x.get(), t.publicKey) != 1) {
    return err(util::osslError());
  }
  std::string usage = "critical,digitalSignature,keyEncipherment";
  if (t.certSign) {
    usage += ",keyCertSign";
  }
  // From here r holds the first failure. Every later step runs only while r is good, so an early
  // error reaches the return below instead of being overwritten.
  Result<> r = addConfExt(x.get(), NID_key_usage, usage.c_str());
  if (r) {
    r = addConfExt(x.get(), NID_ext_key_usage, "serverAuth,clientAuth");
  }
  if (r) {
    r = addConfExt(x.get(), NID_basic_constraints, t.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  }
  if (r) {
    r = addOctets(x.get(), NID_subject_key_identifier, t.subjectKeyId);
  }
  // The authority key id is left out when the signer has no subject key id, which skiOf reports as
  // an empty string.
  if (r && t.authorityKeyId && !t.authorityKeyId->empty()) {
    r = addOctets(x.get(), NID_authority_key_identifier, *t.authorityKeyId);
  }
  // An empty name list writes no extension at all.
  if (r && t.names && sk_GENERAL_NAME_num(t.names) > 0 &&
      X509_add1_ext_i2d(x.get(), NID_subject_alt_name, t.names, 0, X509V3_ADD_DEFAULT) != 1) {
    r = err(util::osslError());
  }
  for (const auto& [oid, text] : t.extra) {
    if (r) {
      r = addPrivateExt(x.get(), oid, text);
    }
  }
  if (!r) {
    return r.error();
  }
  // X509_sign returns the signature size, not 1, on success, hence the comparison with zero.
  if (X509_sign(x.get(), signKey, t.md) <= 0) {
    return err(util::osslError());
  }
  // A key that does not belong to the issuer would yield a chain nobody can verify.
  if (X509_verify(x.get(), t.verifyWith) != 1) {
    // The failed check leaves entries in OpenSSL's error queue. They are dropped so that a later
    // osslError does not report this failure for another call.
    ERR_clear_error();
    return err("the signing key does not belong to the issuer's certificate.");
  }
  return x;
}

// What every issued certificate takes from its source (a request, or the certificate renewed).
// The names stay owned by the caller.
Result<Template> sourceTemplate(X509_NAME* subject, EVP_PKEY* publicKey, GENERAL_NAMES* names, int sigNid, int days) {
  // The new certificate is hashed like its source was: a request signed with SHA-384 gives a
  // SHA-384 certificate. A source whose signature is not RSA is refused here.
  auto md = digestBySignature(sigNid);
  if (!md) {
    return md.error();
  }
  // OpenSSL hands back null for a public key it cannot decode, so this must be tested before the
  // template is used.
  if (!publicKey) {
    return err("the source holds no readable public key");
  }
  Template t;
  t.subject = subject;
  t.publicKey = publicKey;
  t.days = days;
  t.names = names;
  t.md = *md;
  return t;
}

Result<util::X509ReqPtr> readRequestFile(const std::string& path) {
  auto csr = util::ReadFile(path);
  if (!csr) {
    return csr.error();
  }
  return Cert::ParseCSR(*csr);
}

// A signer counts as root only when its full DER encoding equals that of a configured root. A
// certificate with the same subject or key but any other differing byte is treated as an
// intermediate.
Result<bool> isRoot(X509* signer) {
  auto roots = RootCertificates();
  if (!roots) {
    return roots.error();
  }
  std::string der = derOf(signer);
  for (const util::X509Ptr& r : *roots) {
    if (derOf(r.get()) == der) {
      return true;
    }
  }
  return false;
}

Result<std::string> skiOf(X509* x) {
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x);
  // A signer without this extension is a normal case here, so whatever the lookup left in the
  // error queue is cleared and "" is returned.
  ERR_clear_error();
  if (!ski) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)),
                     static_cast<size_t>(ASN1_STRING_length(ski)));
}

Result<util::PkeyPtr> readKeyFile(const std::string& path, std::string_view passphrase) {
  auto pem = util::ReadFile(path);
  if (!pem) {
    return pem.error();
  }
  return Cert::parsePvtKey(*pem, passphrase);
}

struct Signer {
  util::X509Ptr cert;
  util::PkeyPtr key;
};
// The signer's chain (verified against the root) and its key file.
Result<Signer> readSigner(const std::string& chainPath, const std::string& keyPath, std::string_view passphrase) {
  // The chain is verified before the key file is opened, so one that does not lead to the root
  // ends the work without any key being decrypted. Whether the key fits the certificate is not
  // tested here; build finds out by verifying the new signature.
  auto pem = util::ReadFile(chainPath);
  if (!pem) {
    return pem.error();
  }
  auto cert = Cert::AgentCertVerify(*pem);
  if (!cert) {
    return cert.error();
  }
  auto key = readKeyFile(keyPath, passphrase);
  if (!key) {
    return key.error();
  }
  return Signer{std::move(*cert), std::move(*key)};
}

// Signs for a signer certificate: an intermediate when the signer is the root, a leaf otherwise.
Result<util::X509Ptr> signAndWrite(EVP_PKEY* key, X509* signer, Template t, const std::string& fname,
                             const std::string& scope, const std::string& role) {
  // This answer decides the kind of certificate. Signed by a root, it gets CA:TRUE and keyCertSign
  // and can issue in turn; signed by an intermediate, it gets CA:FALSE and no keyCertSign.
  auto root = isRoot(signer);
  if (!root) {
    return root.error();
  }
  // skiOf has no path that returns an error, which the unchecked *aki below relies on. If one is
  // added, it must be tested here.
  auto aki = skiOf(signer);
  t.issuer = X509_get_subject_name(signer);
  t.ca = *root;
  t.certSign = *root;
  // The key identifier is the text of a new UUID, not a hash of the key, so renewing a certificate
  // changes it although the key stays the same. Certificates issued under this one copy these
  // bytes as their authority key id.
  t.subjectKeyId = NewUUID();
  t.authorityKeyId = *aki;
  // The scope parameter holds the environment chosen in the dialogue and goes under OID_ENV;
  // OID_SCOPE and OID_MODE get constants.
  t.extra = {{OID_ROLE, role}, {OID_ENV, scope}, {OID_SCOPE, CERT_SCOPE}, {OID_MODE, CERT_MODE}};
  t.verifyWith = X509_get0_pubkey(signer);
  auto x = build(t, key);
  if (!x) {
    return x.error();
  }
  // GenerateCRTFile appends the roots itself, so a root signer is passed as empty; otherwise it
  // would stand in the file twice. An intermediate signer gives the order leaf, intermediate,
  // root.
  if (auto w = Cert::GenerateCRTFile(fname, derOf(x->get()), *root ? "" : derOf(signer)); !w) {
    return w.error();
  }
  return x;
}

}  // namespace

Result<> Cert::GenerateCSRFile(const std::string& fname, std::string_view der) {
  if (auto r = util::SaveToFile(fname, util::pemEncode("CERTIFICATE REQUEST", der)); !r) {
    return r.error();
  }
  util::InfoLog("CSR file \"" + fname + "\" generated.");
  return ok();
}

Result<std::string> Cert::GenerateCRTFile(const std::string& fname, std::string_view der, std::string_view signerDer) {
  auto roots = RootCertificates();
  if (!roots) {
    return roots.error();
  }
  // The order matters: the issued certificate comes first, then its signer, then the roots, which
  // is the layout AgentCertVerify reads back when the file serves as a signer chain.
  std::string chain = util::pemEncode("CERTIFICATE", der);
  if (!signerDer.empty()) {
    chain += util::pemEncode("CERTIFICATE", signerDer);
  }
  // The roots are written re-encoded, so text around them in the setting cannot spoil the chain.
  for (const util::X509Ptr& r : *roots) {
    chain += util::pemEncode("CERTIFICATE", derOf(r.get()));
  }
  if (auto r = util::SaveToFile(fname, chain); !r) {
    return r.error();
  }
  util::InfoLog("Certificate file \"" + fname + "\" generated.");
  return chain;
}

Result<> Cert::GeneratePVKFile(const std::string& fname, std::string_view passphrase, EVP_PKEY* key) {
  // Without this test an empty passphrase would reach the PEM writer, so it is refused before any
  // output is made.
  if (passphrase.empty()) {
    return err("a private key file needs a passphrase.");
  }
  util::BioPtr bio(BIO_new(BIO_s_mem()));
  std::string pass(passphrase);
  // The traditional form writes a PKCS#1 "RSA PRIVATE KEY" block, encrypted with AES-256-CBC under
  // the passphrase, rather than PKCS#8.
  int rc = PEM_write_bio_PrivateKey_traditional(bio.get(), key, EVP_aes_256_cbc(),
                                                reinterpret_cast<unsigned char*>(pass.data()),
                                                static_cast<int>(pass.size()), nullptr, nullptr);
  // Only the local copy is wiped, whether or not the write succeeded; the caller's buffer remains
  // the caller's to wipe, as Cert::Request does.
  OPENSSL_cleanse(pass.data(), pass.size());
  if (rc != 1) {
    return err(util::osslError());
  }
  if (auto r = util::SaveToFile(fname, util::bioText(bio.get())); !r) {
    return r.error();
  }
  util::InfoLog("Private Key file \"" + fname + "\" generated.");
  return ok();
}

Result<std::string> Cert::GenerateCSR(std::string_view passphrase, const CertReqInfo& info) {
  // Collects subject and alternative names, makes the key, signs the request, then writes the .csr
  // and the .key file. The request is signed with its own new key, which proves that the requester
  // holds it.
  return guarded("GenerateCSR", [&]() -> Result<std::string> {
    const EVP_MD* md = digestByName(info.SignatureAlgorithm);
    if (!md) {
      return err("option not found.");
    }
    util::X509ReqPtr req(X509_REQ_new());
    if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) {
      return err(util::osslError());
    }
    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    for (const auto& [nid, field] : SubjectAttrs()) {
      if (auto r = addName(name, nid, info.*field); !r) {
        return r.error();
      }
    }
    util::GenNamesPtr names(sk_GENERAL_NAME_new_null());
    Result<> r = pushName(names.get(), GEN_DNS, info.DNSName);
    if (r) {
      r = pushName(names.get(), GEN_EMAIL, info.EmailAddress);
    }
    // The addresses this machine has at the time of the request become alternative names, next to
    // the DNS name and e-mail address. Text that is not a plain address turns into "" in ipBytes
    // and is skipped.
    for (const std::string& ip : util::GetCurrentIPAddrs()) {
      if (r) {
        r = pushName(names.get(), GEN_IPADD, ipBytes(ip));
      }
    }
    if (!r) {
      return r.error();
    }
    if (sk_GENERAL_NAME_num(names.get()) > 0) {
      ExtStackPtr exts(sk_X509_EXTENSION_new_null());
      X509_EXTENSION* san = X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
      if (!san) {
        return err(util::osslError());
      }
      // The stack now owns san and frees it on leaving the block; the request holds its own
      // encoded copy by then.
      sk_X509_EXTENSION_push(exts.get(), san);
      if (X509_REQ_add_extensions(req.get(), exts.get()) != 1) {
        return err(util::osslError());
      }
    }
    unsigned bits = 0;
    // The whole text must be a plain unsigned number, so "2048" passes and "2048 bits" does not.
    // The dialogue offers only 2048 and 3072, but this method itself sets no such list.
    auto [end, ec] = std::from_chars(info.Size.data(), info.Size.data() + info.Size.size(), bits);
    if (ec != std::errc() || end != info.Size.data() + info.Size.size() || info.Size.empty()) {
      return err("strconv.Atoi: parsing \"" + info.Size + "\": invalid syntax");
    }
    util::PkeyPtr key(EVP_RSA_gen(bits));
    if (!key) {
      return err(util::osslError("RSA key generation failed"));
    }
    // The public key goes in before signing because the signature covers it, just as it covers the
    // subject and the extensions added above.
    if (X509_REQ_set_pubkey(req.get(), key.get()) != 1 || X509_REQ_sign(req.get(), key.get(), md) <= 0) {
      return err(util::osslError());
    }
    unsigned char* buf = nullptr;
    int n = i2d_X509_REQ(req.get(), &buf);
    if (n <= 0) {
      return err(util::osslError());
    }
    std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    OPENSSL_free(buf);
    if (auto w = GenerateCSRFile(info.SerialNumber + ".csr", der); !w) {
      return w.error();
    }
    {
      // The lock covers only the swap of the member, not the key generation or the file writes.
      // The member gets a duplicate because key is freed when this step returns.
      std::lock_guard lk(mu_);
      privateKey_ = util::sharePkey(EVP_PKEY_dup(key.get()));
    }
    if (auto w = GeneratePVKFile(info.SerialNumber + ".key", passphrase, key.get()); !w) {
      return w.error();
    }
    return util::pemEncode("CERTIFICATE REQUEST", der);
  });
}

Result<util::X509Ptr> Cert::CreateSelfSignedCert(EVP_PKEY* key, X509_REQ* request, int exp) {
  return guarded("CreateSelfSignedCert", [&]() -> Result<util::X509Ptr> {
    util::GenNamesPtr names = requestNames(request);
    auto t = sourceTemplate(X509_REQ_get_subject_name(request), X509_REQ_get0_pubkey(request), names.get(),
                            X509_REQ_get_signature_nid(request), exp);
    if (!t) {
      return t.error();
    }
    // A self-signed certificate is its own authority: both key ids are equal, the issuer is left
    // unset so that build uses the subject, and the check runs against the request's public key.
    // The signing key must therefore be the one that made the request.
    t->ca = true;
    t->certSign = true;
    t->subjectKeyId = NewUUID();
    t->authorityKeyId = t->subjectKeyId;
    t->verifyWith = t->publicKey;
    auto x = build(*t, key);
    if (!x) {
      return x.error();
    }
    if (auto w = GenerateCRTFile(subjectSerial(t->subject) + ".cer", derOf(x->get()), ""); !w) {
      return w.error();
    }
    return x;
  });
}

Result<util::X509Ptr> Cert::CreateSignedCert(EVP_PKEY* key, X509_REQ* request, int exp, X509* signer,
                                       const std::string& scope, const std::string& role) {
  return guarded("CreateSignedCert", [&]() -> Result<util::X509Ptr> {
    util::GenNamesPtr names = requestNames(request);
    auto t = sourceTemplate(X509_REQ_get_subject_name(request), X509_REQ_get0_pubkey(request), names.get(),
                            X509_REQ_get_signature_nid(request), exp);
    if (!t) {
      return t.error();
    }
    // The file name comes from the subject as it is now, so a user id put in by CSRSigning names
    // the file: "abc" gives "abc.cer".
    return signAndWrite(key, signer, *t, subjectSerial(t->subject) + ".cer", scope, role);
  });
}

Result<util::X509Ptr> Cert::RenewSignedCert(EVP_PKEY* key, X509* signer, X509* old, int exp, const std::string& scope,
                                      const std::string& role) {
  return guarded("RenewSignedCert", [&]() -> Result<util::X509Ptr> {
    // Subject, public key and alternative names come from the old certificate, while serial
    // number, key identifier and validity are new, the latter counted from now and not from the
    // old expiry. Role and environment are not carried over but written from the arguments.
    util::GenNamesPtr names = certNames(old);
    auto t = sourceTemplate(X509_get_subject_name(old), X509_get0_pubkey(old), names.get(), X509_get_signature_nid(old),
                            exp);
    if (!t) {
      return t.error();
    }
    // The prefix keeps the renewed file apart from the first one: "abc.cer" stays and "re_abc.cer"
    // is written.
    return signAndWrite(key, signer, *t, "re_" + subjectSerial(t->subject) + ".cer", scope, role);
  });
}

Result<util::X509Ptr> Cert::CSRSelfSigning(const std::string& pcsr, const std::string& ppvk, std::string_view ppwd, int exp) {
  return guarded("CSRSelfSigning", [&]() -> Result<util::X509Ptr> {
    auto req = readRequestFile(pcsr);
    if (!req) {
      return req.error();
    }
    auto key = readKeyFile(ppvk, ppwd);
    if (!key) {
      return key.error();
    }
    // The request and key are held by locals of this step, so they outlive the call that borrows
    // them.
    return CreateSelfSignedCert(key->get(), req->get(), exp);
  });
}

Result<util::X509Ptr> Cert::CSRSigning(const std::string& uid, const std::string& pcsr, const std::string& ppvk,
                                 std::string_view ppwd, const std::string& cert, const std::string& scp,
                                 const std::string& rle, int exp) {
  return guarded("CSRSigning", [&]() -> Result<util::X509Ptr> {
    auto req = readRequestFile(pcsr);
    if (!req) {
      return req.error();
    }
    // The user id replaces the request's serialNumber, in its place; an empty one keeps it.
    X509_NAME* name = X509_REQ_get_subject_name(req->get());
    if (!uid.empty()) {
      // When the subject has no serialNumber the index is -1, which addName takes as "append".
      // Otherwise the old entry is removed and the new one inserted at the same index, so the
      // order of the subject is kept.
      int at = X509_NAME_get_index_by_NID(name, NID_serialNumber, -1);
      if (at >= 0) {
        // X509_NAME_delete_entry only detaches the entry and hands it back, so it has to be freed
        // here.
        X509_NAME_ENTRY_free(X509_NAME_delete_entry(name, at));
      }
      if (auto r = addName(name, NID_serialNumber, uid, at); !r) {
        return r.error();
      }
    }
    auto signer = readSigner(cert, ppvk, ppwd);
    if (!signer) {
      return signer.error();
    }
    // The request was changed in memory only; its file keeps the old serialNumber.
    return CreateSignedCert(signer->key.get(), req->get(), exp, signer->cert.get(), scp, rle);
  });
}

Result<util::X509Ptr> Cert::CRTRenewing(const std::string& crtToRenew, const std::string& ppvk, std::string_view ppwd,
                                  const std::string& cert, const std::string& scp, const std::string& rle, int exp) {
  return guarded("CRTRenewing", [&]() -> Result<util::X509Ptr> {
    auto pem = util::ReadFile(crtToRenew);
    if (!pem) {
      return pem.error();
    }
    auto old = ParseCRT(*pem);
    if (!old) {
      return old.error();
    }
    // The old certificate is read and parsed first, so a wrong path or unreadable file fails
    // before the signer's key is decrypted.
    auto signer = readSigner(cert, ppvk, ppwd);
    if (!signer) {
      return signer.error();
    }
    return RenewSignedCert(signer->key.get(), signer->cert.get(), old->get(), exp, scp, rle);
  });
}

}  // namespace bn::crypto
