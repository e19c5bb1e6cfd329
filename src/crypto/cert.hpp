#pragma once
// The agent identity: an RSA key pair and an X.509 chain issued under the deployment's root
// certificate, the small certificate authority of the certificate commands, and the token and
// passphrase-store operations built on them. The device id is the leaf subject's serialNumber.
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/branding.hpp"
#include "util/error.hpp"
#include "util/ossl.hpp"

namespace boost::asio::ssl {
class context;
}

namespace bn::openpgp {
struct PGPFiles;
}  // namespace bn::openpgp

namespace bn::crypto {

// Private, non-critical extensions of issued certificates; their values are raw UTF-8 text.
inline constexpr const char* OID_ROLE = "1.10.10.1";
inline constexpr const char* OID_ENV = "1.20.10.1";
inline constexpr const char* OID_SCOPE = "1.20.20.1";
inline constexpr const char* OID_MODE = "1.20.30.1";
inline constexpr const char* CERT_SCOPE = "app.auth";
inline constexpr const char* CERT_MODE = "gateway,server";

// The one profile of every TLS listener of the program: TLS 1.2 and 1.3, forward-secret AEAD
// suites only.
void UseServerProfile(boost::asio::ssl::context& ctx);

// The subject of a certificate as the commands show and ask for it (DNS name and e-mail address
// are its first alternative names).
struct SubjectFields {
  std::string CommonName;
  std::string Country;
  std::string DNSName;
  std::string EmailAddress;
  std::string Locality;
  std::string Organization;
  std::string OrganizationalUnit;
  std::string PostalCode;
  std::string Province;
  std::string StreetAddress;
  std::string SerialNumber;  // subject serialNumber: the device id
};

// The subject name attributes (OpenSSL NIDs) and the fields they fill, in the order a request
// writes them; the alternative names are not among them.
struct SubjectAttr {
  int nid;
  std::string SubjectFields::*field;
};
const std::vector<SubjectAttr>& SubjectAttrs();

// Answers of the request dialogue; SerialNumber is a new UUID text.
struct CertReqInfo : SubjectFields {
  std::string SignatureAlgorithm;  // "SHA256WithRSA", "SHA384WithRSA" or "SHA512WithRSA"
  std::string Size;                // key bits as text
};

struct CertExts {
  std::string Role;
  std::string Env;
  std::string Scope;
};

struct CertDetail : SubjectFields {
  CertExts Extensions;
  // {"commonName":...,"exts":{"role":...,"env":...,"scope":...}} in field order.
  std::string toJSON() const;
};

// A new random (version 4) UUID text.
std::string NewUUID();

class Cert {
 public:
  explicit Cert(std::string version = util::VERSION) : Version(std::move(version)) {}
  Cert(const Cert&) = delete;
  Cert& operator=(const Cert&) = delete;

  std::string Version;

  // --- loading and inspection ---
  // pubRaw: base64 of a PEM chain that must lead to the root certificate. Returns the leaf.
  Result<std::shared_ptr<X509>> LoadPublicCrt(std::string_view pubRaw);
  // prvRaw: base64 of an encrypted PEM key; the passphrase comes from the passphrase store.
  Result<> LoadPrivateKey(std::string_view prvRaw);
  // The first PEM block decrypted with the passphrase, or else with its PBKDF2 digest.
  static Result<util::PkeyPtr> parsePvtKey(std::string_view pem, std::string_view passphrase);
  Result<> LoadUnencryptedPrivateKey(std::string_view prvRaw);
  // Both, then proves they belong together by a round trip through EncryptV2 and Decrypt.
  Result<> LoadKeypair(std::string_view pubRaw, std::string_view prvRaw);
  Result<> LoadSavedKeypair();
  void SetRawPrivateKey(std::string pkey);
  std::string GetDevID() const;
  // The common name of the leaf's issuer.
  std::string GetIssuerName() const;
  // Unencrypted PKCS#1 PEM ("RSA PRIVATE KEY").
  Result<std::string> GetDecryptedPrivateKey() const;
  // A TLS server context with the loaded chain and key, trusting the root certificate(s).
  Result<std::shared_ptr<boost::asio::ssl::context>> GetTLSConfigFromBase64Keys() const;
  CertDetail GetCertDetail() const;
  CertExts GetExtensions() const;
  Result<std::vector<std::string>> GetScopeList() const;
  bool ValidateScope(std::string_view scp) const;
  static Result<util::X509Ptr> ParseCRT(std::string_view bytes);
  static Result<util::X509ReqPtr> ParseCSR(std::string_view bytes);
  // Verifies a PEM chain (leaf, optional intermediate, anything further ignored) against the root.
  static Result<util::X509Ptr> AgentCertVerify(std::string_view bytes);

  std::shared_ptr<X509> leaf() const;
  std::string rawPublicCrt() const;
  std::string rawPrivateKey() const;
  bool hasPrivateKey() const;

  // --- issuing (files are written to and read from the working directory) ---
  // Generates a key pair and a request; writes <serial>.csr and <serial>.key. Returns the request PEM.
  Result<std::string> GenerateCSR(std::string_view passphrase, const CertReqInfo& info);
  Result<util::X509Ptr> CSRSelfSigning(const std::string& pcsr, const std::string& ppvk, std::string_view ppwd, int exp);
  Result<util::X509Ptr> CSRSigning(const std::string& uid, const std::string& pcsr, const std::string& ppvk,
                             std::string_view ppwd, const std::string& cert, const std::string& scp,
                             const std::string& rle, int exp);
  Result<util::X509Ptr> CRTRenewing(const std::string& crtToRenew, const std::string& ppvk, std::string_view ppwd,
                              const std::string& cert, const std::string& scp, const std::string& rle, int exp);
  static Result<util::X509Ptr> CreateSelfSignedCert(EVP_PKEY* key, X509_REQ* request, int exp);
  static Result<util::X509Ptr> CreateSignedCert(EVP_PKEY* key, X509_REQ* request, int exp, X509* signer,
                                          const std::string& scope, const std::string& role);
  static Result<util::X509Ptr> RenewSignedCert(EVP_PKEY* key, X509* signer, X509* old, int exp, const std::string& scope,
                                         const std::string& role);
  static Result<> GenerateCSRFile(const std::string& fname, std::string_view der);
  // Writes the chain: the certificate, the signer unless signerDer is empty, then the root(s).
  static Result<std::string> GenerateCRTFile(const std::string& fname, std::string_view der,
                                             std::string_view signerDer);
  static Result<> GeneratePVKFile(const std::string& fname, std::string_view passphrase, EVP_PKEY* key);

  // --- console dialogues; answers are lines of `in`, failures are logged ---
  Result<> Request(std::istream& in);
  Result<> Renew(std::istream& in);
  Result<> Sign(std::istream& in);

  // --- envelopes, signatures and bearer tokens ---
  // RSA-OAEP (SHA-256, label "volib") of cellToken(text) to the leaf's key; empty on failure.
  std::string EncryptV2(std::string_view text) const;
  Result<std::string> Decrypt(std::string_view ciphertext) const;
  Result<std::string> DecryptToken(std::string_view b64) const;
  static Result<> verifyTimeStampDec(std::string_view cipher, std::string_view expectedId);
  // base64 of EncryptV2 of the device id; empty (and logged) on failure.
  std::string EncryptOneShotByBase64CertStr() const;
  std::string DecryptOneShotByBase64PvkStr(std::string_view b64) const;
  // base64 of the PKCS#1 v1.5 SHA-256 signature over the decoded bytes.
  Result<std::string> CreateSignatureByPvkStr(std::string_view b64) const;
  bool verifySignatureByPbkStr(std::string_view msgB64, std::string_view sigB64) const;
  // signature + "." + payload; empty when the certificate and key do not belong together.
  std::string GetBearToken() const;
  // The device id of a token made by the holder of this certificate.
  Result<std::string> ValidateToken(std::string_view signature, std::string_view payload) const;
  Result<> ValidateClientCreds(std::string_view clientId, std::string_view clientSecret);

  // --- OpenPGP files (files below the working directory) ---
  // Encrypts to a key pair made from the loaded private key, signs the result and writes both keys
  // next to it; "invalid private key." without a loaded key.
  Result<openpgp::PGPFiles> EncryptFileByKeypair(std::string_view file);
  Result<std::string> DecryptFileByKeypair(std::string_view privateKeyFile, std::string_view publicKeyFile,
                                           std::string_view file);
  Result<> ValidateSignatureByPublicKey(std::string_view publicKeyFile, std::string_view signatureFile,
                                        std::string_view file);
  // Passphrase forms: base64 of the message of the trimmed text; base64 of the plaintext.
  Result<std::string> EncryptString(std::string_view text);
  Result<std::string> DecryptString(std::string_view b64);
  Result<std::string> EncryptFile(std::string_view file);
  Result<std::string> DecryptFile(std::string_view file);

  // --- passphrase store (BN_CSC, else the client_secret file of the per-user directory) ---
  Result<std::string> RegisterPassphrase();
  Result<std::string> fetchPassphrase();
  Result<std::string> getClientSecretInRootFolder();
  static Result<std::string> GetHashedPassphrase();
  static Result<std::string> setClientSecretInRootFolder(std::string_view passphrase);
  static Result<> RefreshRootSecretByToken(std::string_view payload, std::string_view clientId,
                                           std::string_view clientSecret);
  static std::string ClientSecretPath();

 private:
  std::shared_ptr<EVP_PKEY> key() const;

  mutable std::mutex mu_;  // guards the fields below; ValidateClientCreds swaps the key while others read
  std::shared_ptr<EVP_PKEY> privateKey_;
  std::string rawPublicCrt_;
  std::string rawPrivateKey_;
  std::shared_ptr<X509> cert_;
};

// The root certificate(s) of the deployment, parsed; "failed to parse root certificate" when none.
Result<std::vector<util::X509Ptr>> RootCertificates();

}  // namespace bn::crypto
