/*
 * Runs the command chosen by a key of the settings map and ends the process through an exception.
 * RunOneShot tests the command keys one after another and hands the map to the helper of the first
 * that is set. A command that succeeds throws ProcessExit{0}. Failures take two ways: some are
 * logged and thrown as ProcessExit{1}, the others are returned as an error for the caller to
 * report.
 */
#include "cli/oneshot.hpp"

#include <iostream>

#include "util/branding.hpp"
#include "crypto/cert.hpp"
#include "openpgp/pgp.hpp"
#include "util/log.hpp"

namespace bn::cli {

using settings::confBool;
using settings::confText;

namespace {

// A failure that ends the command at once with exit status 1.
[[noreturn]] void loggedFailure(const std::string& text) {
  util::ErrLog(text);
  // The exit status travels in the exception, so a catch-all between here and the handler of
  // ProcessExit would lose it.
  throw ProcessExit{1};
}

// The dialogues end the process themselves: 0 when they complete, 1 when they fail.
[[noreturn]] void endDialogue(const Result<>& r) {
  if (!r) {
    loggedFailure(r.error().msg);
  }
  throw ProcessExit{0};
}

// The verdict is that of LoadPublicCrt: its error is returned as the verification failure, and no
// further check follows. The plain form prints the certificate's details as JSON, the other only
// names the issuer.
Result<> verifyCertificate(const settings::ConfMap& agt, bool plain) {
  const std::string& pbk = settings::confText(agt, "_pb");
  if (pbk.empty()) {
    return err("The certificate is missing.");
  }
  crypto::Cert c(util::VERSION);
  if (auto r = c.LoadPublicCrt(pbk); !r) {
    return r.error();
  }
  if (plain) {
    util::PlainOut(c.GetCertDetail().toJSON());
  } else {
    util::InfoLog(" the certificate is valid and issued by", c.GetIssuerName());
  }
  throw ProcessExit{0};
}

// Both forms write out the decrypted key itself, so the output of this command is secret whichever
// way it is printed.
Result<> printPrivateKey(const settings::ConfMap& agt, bool plain) {
  const std::string& pvk = settings::confText(agt, "_ps");
  if (pvk.empty()) {
    return err("private key (pks) is missing.");
  }
  crypto::Cert c(util::VERSION);
  if (auto r = c.LoadPrivateKey(pvk); !r) {
    return r.error();
  }
  auto pem = c.GetDecryptedPrivateKey();
  if (!pem) {
    return pem.error();
  }
  if (plain) {
    util::PlainOut(*pem);
  } else {
    util::InfoLogConsole(*pem);
  }
  throw ProcessExit{0};
}

// Signs the text in _da. The key and certificate must both be present, as they are loaded as a
// pair; an empty text is not refused here but passed on. Missing or unloadable keys are returned
// as errors, while a failed signing is logged and ends with status 1.
Result<> createSignature(const settings::ConfMap& agt, bool plain) {
  const std::string& pvk = settings::confText(agt, "_ps");
  const std::string& pbk = settings::confText(agt, "_pb");
  if (pvk.empty()) {
    return err("private key (pks) is missing.");
  }
  if (pbk.empty()) {
    return err("missing publickey/cert.");
  }
  crypto::Cert c(util::VERSION);
  if (auto r = c.LoadKeypair(pbk, pvk); !r) {
    return r.error();
  }
  auto sig = c.CreateSignatureByPvkStr(settings::confText(agt, "_da"));
  if (!sig) {
    loggedFailure(sig.error().msg);
  }
  if (plain) {
    util::PlainOut(*sig);
  } else {
    util::InfoLog(*sig);
  }
  throw ProcessExit{0};
}

// Here _da holds the signature and _od the signed message. To check what createSignature made from
// a text in _da, pass that text as _od and the printed signature as _da.
Result<> verifySignature(const settings::ConfMap& agt, bool plain) {
  const std::string& pbk = settings::confText(agt, "_pb");
  const std::string& message = settings::confText(agt, "_od");
  const std::string& signature = settings::confText(agt, "_da");
  if (pbk.empty()) {
    return err("missing cert.");
  }
  if (message.empty()) {
    return err("missing the signed message.");
  }
  if (signature.empty()) {
    return err("missing the signature.");
  }
  crypto::Cert c(util::VERSION);
  if (auto r = c.LoadPublicCrt(pbk); !r) {
    return r.error();
  }
  auto id = c.ValidateToken(signature, message);
  if (!id) {
    // The error of ValidateToken is dropped for this fixed message. On success it yields an id,
    // which only the plain form prints.
    loggedFailure("signature failed the verification.");
  }
  if (plain) {
    util::PlainOut(*id);
  } else {
    util::InfoLog("The signature is valid and signed by the owner of the certificate.");
  }
  throw ProcessExit{0};
}

// Every path throws, failures included, so the caller needs no return after it.
[[noreturn]] void validateSignatureFile(const settings::ConfMap& agt) {
  const std::string& pbk = settings::confText(agt, "_pb");
  const std::string& sig = settings::confText(agt, "_si");
  const std::string& fil = settings::confText(agt, "_fl");
  if (pbk.empty() || sig.empty() || fil.empty()) {
    loggedFailure("signature and keypair failed validation.");
  }
  crypto::Cert c(util::VERSION);
  if (auto r = c.ValidateSignatureByPublicKey(pbk, sig, fil); !r) {
    loggedFailure("signature and keypaire failed validation.");
  }
  util::InfoLog("signature and keypair verified.");
  throw ProcessExit{0};
}

// The string forms print their result as one line; their failure is returned.
Result<> printLine(const Result<std::string>& out) {
  if (!out) {
    return out.error();
  }
  util::PlainOut(*out + "\n");
  throw ProcessExit{0};
}

// Text in _da wins over a file in _fl: with both set, the file is left alone. The plain setting is
// not consulted, as text results always go through printLine and file results to the log.
Result<> encrypt(const settings::ConfMap& agt) {
  crypto::Cert c(util::VERSION);
  if (const std::string& dat = settings::confText(agt, "_da"); !dat.empty()) {
    return printLine(c.EncryptString(dat));
  }
  const std::string& fil = settings::confText(agt, "_fl");
  if (fil.empty()) {
    return err("invalid input string.");
  }
  // A private key selects the keypair form, which also produces key files and a signature. Without
  // one, the file goes to EncryptFile, which yields a single output file.
  if (const std::string& pvk = settings::confText(agt, "_ps"); !pvk.empty()) {
    if (auto r = c.LoadPrivateKey(pvk); !r) {
      return r.error();
    }
    auto files = c.EncryptFileByKeypair(fil);
    if (!files) {
      return files.error();
    }
    util::InfoLog("encrypted file", files->encrypted, "keypair (", files->privateKey, files->publicKey,
                  "), and signature", files->signature, "created.");
  } else {
    auto out = c.EncryptFile(fil);
    if (!out) {
      return out.error();
    }
    util::InfoLog("encrypted file", *out, "created.");
  }
  throw ProcessExit{0};
}

// Takes text before a file, as encrypt does. Unlike there, a missing file name is logged and ends
// with status 1 instead of being returned.
Result<> decrypt(const settings::ConfMap& agt) {
  crypto::Cert c(util::VERSION);
  if (const std::string& dat = settings::confText(agt, "_da"); !dat.empty()) {
    return printLine(c.DecryptString(dat));
  }
  const std::string& fil = settings::confText(agt, "_fl");
  if (fil.empty()) {
    loggedFailure("missing input string.");
  }
  const std::string& pbk = settings::confText(agt, "_pb");
  const std::string& pvk = settings::confText(agt, "_ps");
  // The keypair form needs both keys. With only one of them set, the file goes to DecryptFile and
  // the key is not used.
  if (!pbk.empty() && !pvk.empty()) {
    auto out = c.DecryptFileByKeypair(pvk, pbk, fil);
    if (!out) {
      return out.error();
    }
    util::InfoLog("file", fil, "successfully restored to", *out);
  } else {
    auto out = c.DecryptFile(fil);
    if (!out) {
      loggedFailure(out.error().msg);
    }
    util::InfoLog("file", fil, "restored to", *out);
  }
  throw ProcessExit{0};
}

}  // namespace

[[noreturn]] void PrintInfo() {
  util::BNLog(util::Branding().LOGO);
  util::BNLog("\nBN Agent " + std::string(util::VERSION) +
              ", built by the BN agent developers.\n  Bug/Issue Tracking: " + util::Branding().URL_ISSUE_TRACKER +
              "\n");
  throw ProcessExit{0};
}

// The order of the tests is the precedence of the commands: with _v and _gc both set, the version
// is printed and no request is started. A new command placed earlier takes over from those below
// it.
Result<> RunOneShot(const settings::ConfMap& agt) {
  const bool plain = settings::confBool(agt, "_sm");
  if (settings::confBool(agt, "_v")) {
    if (plain) {
      util::PlainOut(util::VERSION);
    } else {
      util::AgtLog(util::VERSION);
    }
    throw ProcessExit{0};
  }
  if (settings::confBool(agt, "_gc")) {
    crypto::Cert c(util::VERSION);
    // The dialogue reads its answers from standard input. endDialogue never returns, so control
    // cannot run on into the next test.
    endDialogue(c.Request(std::cin));
  }
  if (settings::confBool(agt, "_vf")) {
    return verifyCertificate(agt, plain);
  }
  if (settings::confBool(agt, "_rn")) {
    crypto::Cert c(util::VERSION);
    endDialogue(c.Renew(std::cin));
  }
  if (settings::confBool(agt, "_sg")) {
    crypto::Cert c(util::VERSION);
    endDialogue(c.Sign(std::cin));
  }
  if (settings::confBool(agt, "_pd")) {
    return printPrivateKey(agt, plain);
  }
  if (settings::confBool(agt, "_gs")) {
    return createSignature(agt, plain);
  }
  if (settings::confBool(agt, "_vs")) {
    return verifySignature(agt, plain);
  }
  if (settings::confBool(agt, "_ve")) {
    validateSignatureFile(agt);
  }
  if (settings::confBool(agt, "_ep")) {
    return encrypt(agt);
  }
  if (settings::confBool(agt, "_dp")) {
    return decrypt(agt);
  }
  if (settings::confBool(agt, "_if")) {
    PrintInfo();
  }
  // Reached only when no command key is set. The helpers either throw or return an error, so
  // success here tells the caller that nothing was run.
  return ok();
}

}  // namespace bn::cli
