// Loading and inspecting the identity: chains, keys, details, extensions, scopes.
#include "crypto/cert.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "util/base64.hpp"
#include "crypto/cipher.hpp"
#include "util/clock.hpp"
#include "crypto/deployment.hpp"
#include "util/helpers.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace bn::crypto {
namespace {

// OpenSSL calls this for the passphrase; u is the string_view that decryptPemBlock passes by
// address. The return value is the length, so no terminator is written. A passphrase longer than
// the buffer gives -1, which fails the decryption instead of trying a truncated passphrase.
int passCallback(char* buf, int size, int, void* u) {
  auto* pass = static_cast<std::string_view*>(u);
  if (pass->size() > static_cast<size_t>(size)) {
    return -1;
  }
  std::copy(pass->begin(), pass->end(), buf);
  return static_cast<int>(pass->size());
}

// Decrypts a legacy encrypted PEM body (Proc-Type/DEK-Info headers).
Result<std::string> decryptPemBlock(const util::PemBlock& b, std::string_view pass) {
  EVP_CIPHER_INFO info{};
  // The header parser takes a mutable char*, so it gets a copy and the caller's block stays as it
  // was.
  std::string headers = b.headers;
  // The cipher test is needed beside the return value: OpenSSL also reports success for a header
  // that names no encryption, and then leaves the cipher null.
  if (headers.empty() || PEM_get_EVP_CIPHER_INFO(headers.data(), &info) != 1 || info.cipher == nullptr) {
    ERR_clear_error();
    return err("no DEK-Info header in block");
  }
  std::string data = b.bytes;
  long len = static_cast<long>(data.size());
  // Decrypts in place: len goes in as the ciphertext size and comes out as the plaintext size
  // without padding. With 1200 bytes in and 8 bytes of padding, len becomes 1192 and the resize
  // below cuts the string to that.
  if (PEM_do_header(&info, reinterpret_cast<unsigned char*>(data.data()), &len, passCallback, &pass) != 1) {
    // A failed attempt may already have written plaintext into the buffer, so it is wiped before
    // it is freed.
    OPENSSL_cleanse(data.data(), data.size());
    return err(util::osslError("decryption password incorrect"));
  }
  data.resize(static_cast<size_t>(len));
  return data;
}

// d2i advances p, not der, so the caller can still wipe the whole buffer afterwards. Bytes that
// follow the key structure are not looked at.
Result<util::PkeyPtr> parsePKCS1(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  util::PkeyPtr k(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  if (!k) {
    return err(util::osslError("malformed PKCS#1 private key"));
  }
  return k;
}

// Returns the first entry of the given kind as UTF-8, whatever string type the certificate used. A
// name without the entry and an entry that cannot be converted both give an empty string.
std::string subjectText(X509_NAME* name, int nid) {
  int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) {
    return {};
  }
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) {
    ERR_clear_error();
    return {};
  }
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  // ASN1_STRING_to_UTF8 allocates its result, so it is copied into out and released here.
  OPENSSL_free(utf8);
  return out;
}

// Usable only for name types whose value is an ASN1_STRING, such as GEN_DNS and GEN_EMAIL; the
// cast below would be wrong for a match on, say, a directory name. Without the extension or a
// matching name the result is empty.
std::string firstAltName(X509* x, int type) {
  util::GenNamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) {
    return {};
  }
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
    int t = 0;
    auto* s = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(g, &t));
    if (t == type) {
      // The value still belongs to names, which is freed on return, hence the copy.
      return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<size_t>(ASN1_STRING_length(s)));
    }
  }
  return {};
}

// Returns the octets of the extension value as they are, without unwrapping an inner ASN.1 type. A
// value stored as plain a|b gives those three characters; the same text stored as a UTF8String
// would carry its two tag and length bytes in front. The oid must be in dotted form, since the 1
// turns off lookup by name.
std::string extensionText(X509* x, const char* oid) {
  util::Asn1ObjectPtr obj(OBJ_txt2obj(oid, 1));
  int i = obj ? X509_get_ext_by_OBJ(x, obj.get(), -1) : -1;
  if (i < 0) {
    return {};
  }
  ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(X509_get_ext(x, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                     static_cast<size_t>(ASN1_STRING_length(v)));
}

// Tells a missing extension from one with an empty value, which extensionText returns alike.
bool hasExtension(X509* x, const char* oid) {
  util::Asn1ObjectPtr obj(OBJ_txt2obj(oid, 1));
  return obj && X509_get_ext_by_OBJ(x, obj.get(), -1) >= 0;
}

// Splits concatenated DER by letting d2i_X509 move p past each certificate: for sizes 900 and
// 1100, p stands at 0, 900 and 2000, where the loop ends. One malformed certificate fails the
// whole sequence; empty input succeeds with an empty vector, which the caller has to check.
Result<std::vector<util::X509Ptr>> parseDerSequence(const std::string& der) {
  std::vector<util::X509Ptr> out;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  while (p < end) {
    util::X509Ptr x(d2i_X509(nullptr, &p, end - p));
    if (!x) {
      return err(util::osslError("malformed certificate"));
    }
    out.push_back(std::move(x));
  }
  return out;
}

}  // namespace

// Builds a random (version 4) UUID. Failing randomness throws instead of returning a Result, so
// callers never get a predictable id.
std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    throw Failure("no random bytes for a UUID");
  }
  // The high nibble of byte 6 becomes the version and the top two bits of byte 8 the variant: 0xAB
  // turns into 0x4B, and 0xFF into 0xBF.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string hex = util::HexEncode(std::string_view(reinterpret_cast<char*>(b), sizeof b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Pairs each subject attribute with the field that holds it. GetCertDetail walks this table, so a
// new row is filled there without further code, while toJSON names its keys by hand and needs its
// own line.
const std::vector<SubjectAttr>& SubjectAttrs() {
  using S = SubjectFields;
  static const std::vector<SubjectAttr> attrs = {
      {NID_countryName, &S::Country},
      {NID_stateOrProvinceName, &S::Province},
      {NID_localityName, &S::Locality},
      {NID_streetAddress, &S::StreetAddress},
      {NID_postalCode, &S::PostalCode},
      {NID_organizationName, &S::Organization},
      {NID_organizationalUnitName, &S::OrganizationalUnit},
      {NID_commonName, &S::CommonName},
      {NID_serialNumber, &S::SerialNumber},
  };
  return attrs;
}

std::string CertDetail::toJSON() const {
  nlohmann::ordered_json j;
  j["commonName"] = CommonName;
  j["country"] = Country;
  j["dnsName"] = DNSName;
  j["emailAddress"] = EmailAddress;
  j["locality"] = Locality;
  j["organization"] = Organization;
  j["organizationalUnit"] = OrganizationalUnit;
  j["postalCode"] = PostalCode;
  j["province"] = Province;
  j["streetAddress"] = StreetAddress;
  j["serialNumber"] = SerialNumber;
  j["exts"] = nlohmann::ordered_json{{"role", Extensions.Role}, {"env", Extensions.Env}, {"scope", Extensions.Scope}};
  // Alternative names and extensions are raw bytes that need not be valid UTF-8. The replace
  // handler substitutes such bytes, where the default one would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Skips blocks of other types and certificates that do not parse; it is an error only when no root
// remains.
Result<std::vector<util::X509Ptr>> RootCertificates() {
  auto pem = RootCaPem();
  if (!pem) {
    return pem.error();
  }
  std::vector<util::X509Ptr> roots;
  std::string_view rest = *pem;
  while (auto b = util::pemDecode(rest, &rest)) {
    if (b->type != "CERTIFICATE") {
      continue;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(b->bytes.data());
    if (util::X509Ptr x{d2i_X509(nullptr, &p, static_cast<long>(b->bytes.size()))}) {
      roots.push_back(std::move(x));
    }
    // Clears what a skipped certificate left in OpenSSL's error queue, so that a later failure is
    // not reported with it.
    ERR_clear_error();
  }
  if (roots.empty()) {
    return err("failed to parse root certificate");
  }
  return roots;
}

// Expects PEM with the agent's certificate first and its issuer second. Certificates after the
// second must parse but take no part in building the chain. Returns the first one, owned by the
// caller.
Result<util::X509Ptr> Cert::AgentCertVerify(std::string_view bytes) {
  auto roots = RootCertificates();
  if (!roots) {
    return roots.error();
  }
  util::X509StorePtr store(X509_STORE_new());
  for (const util::X509Ptr& r : *roots) {
    X509_STORE_add_cert(store.get(), r.get());
  }
  std::string der;
  std::string_view rest = bytes;
  // The whole input has to be consumed: a remainder in which no block is found fails the call. The
  // DER of all blocks is joined and split again by parseDerSequence.
  while (!rest.empty()) {
    auto b = util::pemDecode(rest, &rest);
    if (!b) {
      return err("failed to parse PEM block containing the cert der.");
    }
    der += b->bytes;
  }
  auto certs = parseDerSequence(der);
  if (!certs) {
    return err("failed to parse DER encoded certificate: " + certs.error().msg);
  }
  if (certs->empty()) {
    return err("failed to parse DER encoded certificate: no certificate");
  }
  struct StackFree {
    // Frees only the stack, because certs still owns the certificates in it; freeing the elements
    // too would release them twice.
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
  };
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  if (certs->size() >= 2) {
    // The issuer goes in as untrusted: it may link the leaf to a root, but only the certificates
    // in store can end the chain.
    sk_X509_push(untrusted.get(), (*certs)[1].get());
  }
  util::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), (*certs)[0].get(), untrusted.get()) != 1) {
    return err(util::osslError());
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  // Validity dates are checked against util::Now() instead of the time OpenSSL would read itself.
  X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), std::chrono::system_clock::to_time_t(util::Now()));
  if (X509_verify_cert(ctx.get()) != 1) {
    std::string cause = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
    ERR_clear_error();
    return err((certs->size() == 1 ? "failed to verify the CA: " : "failed to verify the root issuer: ") + cause);
  }
  return std::move((*certs)[0]);
}

// Decodes and verifies before taking the lock, so a rejected certificate leaves the current one in
// place. The raw text is kept in its Base64 form, as LoadSavedKeypair feeds it back in here.
Result<std::shared_ptr<X509>> Cert::LoadPublicCrt(std::string_view pubRaw) {
  auto pem = util::Base64Decode(pubRaw);
  if (!pem) {
    return pem.error();
  }
  auto leaf = AgentCertVerify(*pem);
  if (!leaf) {
    return leaf.error();
  }
  std::shared_ptr<X509> shared = util::shareX509(leaf->release());
  std::lock_guard lk(mu_);
  cert_ = shared;
  rawPublicCrt_ = std::string(pubRaw);
  return shared;
}

// Tries the passphrase as given, then the pbkdf2Hash of it, on the same block. The caller keeps
// ownership of the passphrase and wipes it.
Result<util::PkeyPtr> Cert::parsePvtKey(std::string_view pem, std::string_view passphrase) {
  auto block = util::pemDecode(pem);
  if (!block) {
    return err("no key found");
  }
  auto der = decryptPemBlock(*block, passphrase);
  if (der) {
    // A wrong passphrase may still unpad cleanly; only a parsable key proves it right.
    if (auto k = parsePKCS1(*der)) {
      OPENSSL_cleanse(der->data(), der->size());
      return k;
    }
    OPENSSL_cleanse(der->data(), der->size());
    // Puts the parse failure into der, so that a failed decryption and an unparsable result share
    // the log line and the second try below.
    der = err("parse private key failed. " + util::osslError("malformed PKCS#1 private key"));
  }
  util::DbgLog("decrypt with plaintext failed(err:" + der.error().msg + "). continue validation hash");
  auto digest = pbkdf2Hash(passphrase);
  if (!digest) {
    return digest.error();
  }
  der = decryptPemBlock(*block, *digest);
  // Wiped before the result is looked at, so the failing path leaves no digest behind either.
  OPENSSL_cleanse(digest->data(), digest->size());
  if (!der) {
    return err("passphrase validation failed. err:" + der.error().msg);
  }
  // Here too a wrong digest unpads cleanly about once in 256 tries: what it yields is no key.
  auto k = parsePKCS1(*der);
  OPENSSL_cleanse(der->data(), der->size());
  if (!k) {
    return err("passphrase validation failed. err:" + k.error().msg);
  }
  return k;
}

// Makes up to three attempts, each with a newly fetched passphrase; a failed fetch uses up an
// attempt too. The members change only on success, and the lock is taken only after the decryption
// is done.
Result<> Cert::LoadPrivateKey(std::string_view prvRaw) {
  auto pem = util::Base64Decode(prvRaw);
  if (!pem) {
    return pem.error();
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto pass = fetchPassphrase();
    if (!pass) {
      util::ErrLog(pass.error());
      continue;
    }
    auto k = parsePvtKey(*pem, *pass);
    OPENSSL_cleanse(pass->data(), pass->size());
    if (!k) {
      util::ErrLog("passphrase invalid.", k.error());
      continue;
    }
    std::lock_guard lk(mu_);
    privateKey_ = util::sharePkey(k->release());
    rawPrivateKey_ = std::string(prvRaw);
    return ok();
  }
  return err("faild in passphrase decryption.");
}

// Leaves rawPrivateKey_ alone, so LoadSavedKeypair does not see a key loaded this way. An
// encrypted block fails in parsePKCS1, as its bytes are taken as DER directly.
Result<> Cert::LoadUnencryptedPrivateKey(std::string_view prvRaw) {
  auto pem = util::Base64Decode(prvRaw);
  if (!pem) {
    return pem.error();
  }
  auto block = util::pemDecode(*pem);
  if (!block) {
    return err("invalid key format");
  }
  auto k = parsePKCS1(block->bytes);
  if (!k) {
    return err("parse private key failed. " + k.error().msg);
  }
  std::lock_guard lk(mu_);
  privateKey_ = util::sharePkey(k->release());
  return ok();
}

// Stores the certificate, then the key, then tests them with a round trip. A failure in a later
// step does not undo what the earlier ones stored.
Result<> Cert::LoadKeypair(std::string_view pubRaw, std::string_view prvRaw) {
  if (auto r = LoadPublicCrt(pubRaw); !r) {
    return r.error();
  }
  if (auto r = LoadPrivateKey(prvRaw); !r) {
    return r.error();
  }
  // GetDevID reads the subject of the certificate just loaded, so this has to follow
  // LoadPublicCrt.
  auto d = Decrypt(EncryptV2(GetDevID()));
  if (!d) {
    return d.error();
  }
  return ok();
}

Result<> Cert::LoadSavedKeypair() {
  // Works on copies: the loaders lock mu_ themselves and assign these members, so views into them
  // must not be passed.
  std::string pub = rawPublicCrt();
  std::string prv = rawPrivateKey();
  if (pub.empty()) {
    return err("invalid public cert.");
  }
  if (prv.empty()) {
    return err("invalid private key.");
  }
  return LoadKeypair(pub, prv);
}

// Stores the text only; the key in use stays the same until LoadSavedKeypair decrypts this one.
void Cert::SetRawPrivateKey(std::string pkey) {
  std::lock_guard lk(mu_);
  rawPrivateKey_ = std::move(pkey);
}

// The returned pointer shares ownership, so a caller can go on using its certificate while another
// load replaces cert_. key() does the same for the private key.
std::shared_ptr<X509> Cert::leaf() const {
  std::lock_guard lk(mu_);
  return cert_;
}
std::string Cert::rawPublicCrt() const {
  std::lock_guard lk(mu_);
  return rawPublicCrt_;
}
std::string Cert::rawPrivateKey() const {
  std::lock_guard lk(mu_);
  return rawPrivateKey_;
}
bool Cert::hasPrivateKey() const { return key() != nullptr; }
std::shared_ptr<EVP_PKEY> Cert::key() const {
  std::lock_guard lk(mu_);
  return privateKey_;
}

// The id is the serialNumber attribute of the subject, not the serial number the issuer gave the
// certificate. It is empty when no certificate is loaded or the attribute is missing.
std::string Cert::GetDevID() const {
  auto x = leaf();
  if (!x) {
    util::DbgLog("x509 cert is not avaialble");
    return {};
  }
  return subjectText(X509_get_subject_name(x.get()), NID_serialNumber);
}

std::string Cert::GetIssuerName() const {
  auto x = leaf();
  return x ? subjectText(X509_get_issuer_name(x.get()), NID_commonName) : std::string();
}

Result<std::string> Cert::GetDecryptedPrivateKey() const {
  auto k = key();
  if (!k) {
    return err("no private key is loaded.");
  }
  util::BioPtr bio(BIO_new(BIO_s_mem()));
  // The null cipher writes the key as unencrypted PEM in the traditional format, so the returned
  // text is secret and wiping it is up to the caller.
  if (PEM_write_bio_PrivateKey_traditional(bio.get(), k.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return err(util::osslError());
  }
  return util::bioText(bio.get());
}

CertExts Cert::GetExtensions() const {
  CertExts e;
  if (auto x = leaf()) {
    e.Role = extensionText(x.get(), OID_ROLE);
    e.Env = extensionText(x.get(), OID_ENV);
    e.Scope = extensionText(x.get(), OID_SCOPE);
  }
  return e;
}

// Without a certificate every field stays empty, so this result alone does not tell a missing
// certificate from one without these attributes.
CertDetail Cert::GetCertDetail() const {
  CertDetail d;
  auto x = leaf();
  if (!x) {
    return d;
  }
  X509_NAME* n = X509_get_subject_name(x.get());
  for (const auto& [nid, field] : SubjectAttrs()) {
    d.*field = subjectText(n, nid);
  }
  d.DNSName = firstAltName(x.get(), GEN_DNS);
  d.EmailAddress = firstAltName(x.get(), GEN_EMAIL);
  d.Extensions = GetExtensions();
  return d;
}

// A missing certificate and a missing extension are separate errors; a value of a|b gives the two
// scopes a and b.
Result<std::vector<std::string>> Cert::GetScopeList() const {
  auto x = leaf();
  if (!x) {
    return err("no x509 cert was imported.");
  }
  if (!hasExtension(x.get(), OID_SCOPE)) {
    return err("no scope found in the certificate.");
  }
  return util::Split(extensionText(x.get(), OID_SCOPE), '|');
}

// Compares whole scopes, ignoring blanks around them but not case: "read | write" admits "write "
// but neither "Write" nor "writ". An error from GetScopeList is logged and counts as no match.
bool Cert::ValidateScope(std::string_view scp) const {
  auto list = GetScopeList();
  if (!list) {
    util::ErrLog(list.error());
    return false;
  }
  for (const std::string& s : *list) {
    if (util::TrimBlanks(s) == util::TrimBlanks(scp)) {
      return true;
    }
  }
  return false;
}

// Reads the first PEM block only and checks no chain or dates; AgentCertVerify does that.
Result<util::X509Ptr> Cert::ParseCRT(std::string_view bytes) {
  auto b = util::pemDecode(bytes);
  if (!b) {
    return err("failed to parse PEM block containing the public key");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(b->bytes.data());
  util::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(b->bytes.size())));
  if (!x) {
    return err(util::osslError("malformed certificate"));
  }
  return x;
}

// Like ParseCRT, takes the first block and only parses it.
Result<util::X509ReqPtr> Cert::ParseCSR(std::string_view bytes) {
  auto b = util::pemDecode(bytes);
  if (!b) {
    return err("failed to parse PEM block in the specified CSR file.");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(b->bytes.data());
  util::X509ReqPtr r(d2i_X509_REQ(nullptr, &p, static_cast<long>(b->bytes.size())));
  if (!r) {
    return err(util::osslError("malformed certificate request"));
  }
  return r;
}

}  // namespace bn::crypto
