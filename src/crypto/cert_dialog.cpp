// The console dialogues of the certificate commands. Prompts are info lines; each answer is one
// line of the input, trimmed. A passphrase typed on a terminal is not echoed.
#include <charconv>
#include <initializer_list>
#include <iostream>
#include <optional>

#include "util/base64.hpp"
#include "crypto/cert.hpp"
#include "util/helpers.hpp"
#include "util/hex.hpp"
#include "util/console.hpp"
#include "util/log.hpp"

namespace bn::crypto {
namespace {

const char* const kUnavailable = "Unavailable option. Please try it again.";

// Each question of the dialogues is read here. With an empty prompt nothing is logged, which is
// how choose and askPassphrase read a repeated answer. A closed or failed stream becomes an error,
// and that error is what ends their retry loops. An empty line is not a failure: it comes back as
// "".
Result<std::string> ask(std::istream& in, const std::string& prompt) {
  if (!prompt.empty()) {
    util::InfoLog(prompt);
  }
  std::string line;
  if (!std::getline(in, line)) {
    return err("failed to read the answer from the console.");
  }
  return util::TrimSpace(line);
}

// Asks once, then reads answers until one of the choices is typed exactly.
Result<std::string> choose(std::istream& in, const std::string& prompt, std::initializer_list<const char*> choices) {
  auto a = ask(in, prompt);
  // The comparison is exact, so "admin" is refused and read again, while " ADMIN " matches because
  // ask has trimmed it. A failed read leaves the loop and is returned as the error.
  while (a) {
    for (const char* c : choices) {
      if (*a == c) {
        return a;
      }
    }
    util::ErrLog(kUnavailable);
    a = ask(in, "");
  }
  return a;
}

// Echo is switched off only when the input is std::cin itself, so a dialogue fed from another
// stream leaves the terminal alone. The optional lives until the return, so it covers the whole
// call to ask.
Result<std::string> askHidden(std::istream& in, const std::string& prompt) {
  std::optional<util::EchoOff> hidden;  // the typed line feed still shows
  if (&in == &std::cin) {
    hidden.emplace();
  }
  return ask(in, prompt);
}

// A passphrase is needed to protect the key file; an empty answer is asked again.
Result<std::string> askPassphrase(std::istream& in, const std::string& prompt) {
  auto a = askHidden(in, prompt);
  while (a && a->empty()) {
    util::ErrLog("the passphrase must not be empty.");
    a = askHidden(in, "");
  }
  return a;
}

Result<int> askDays(std::istream& in) {
  auto a = ask(in, " - Specify number of days towards the certificate's expiration beginning today. E.g. 1 = 1x day)");
  if (!a) {
    return a.error();
  }
  int days = 0;
  auto [end, ec] = std::from_chars(a->data(), a->data() + a->size(), days);
  // The whole answer must be one number that fits an int: "30" gives 30, but "30d" stops at the
  // "d" and "+30" at the sign, so both are refused. Unlike choose, a bad answer is not asked again
  // but ends the dialogue.
  if (ec != std::errc() || end != a->data() + a->size() || a->empty()) {
    return err("strconv.Atoi: parsing \"" + *a + "\": invalid syntax");
  }
  return days;
}

Result<std::string> askRole(std::istream& in) {
  return choose(in,
                R"( - Assign a role to this certificate. Available roles are - "ADMIN", "GUEST", "USER", "DEVELOPER")",
                {"ADMIN", "GUEST", "USER", "DEVELOPER"});
}

// The answer ends up in the OID_ENV extension: Renew and Sign pass it on as the scope argument,
// which signAndWrite stores under OID_ENV. OID_SCOPE holds the fixed CERT_SCOPE instead.
Result<std::string> askEnvironment(std::istream& in) {
  return choose(
      in,
      R"( - Specify usage scope to this certificate. Available environments are - "ZN_QUARRO", "ZN_AWS", "ZN_AZURE", "KOVA", "ZN_ORACLE", "ZN_HEALTHCARE")",
      {"ZN_QUARRO", "ZN_AWS", "ZN_AZURE", "KOVA", "ZN_ORACLE", "ZN_HEALTHCARE"});
}

struct Grant {
  std::string role;
  std::string environment;
};
Result<Grant> askGrant(std::istream& in) {
  auto role = askRole(in);
  if (!role) {
    return role.error();
  }
  auto env = askEnvironment(in);
  if (!env) {
    return env.error();
  }
  return Grant{*role, *env};
}

const char* const kSignerKeyPrompt = " - Specify the directory of the signer's private key.";
const char* const kSignerChainPrompt = " - Specify the x509 certificate directory for the signer.";

}  // namespace

// Scripted input must follow the order of the questions: ten free texts, then algorithm, key size
// and passphrase. A free text may be empty, since addName and pushName skip empty values.
Result<> Cert::Request(std::istream& in) {
  CertReqInfo info;
  // Each prompt is paired with the address of the field it fills, so info must be declared before
  // the table and outlive it.
  const std::pair<const char*, std::string*> questions[] = {
      {R"( - Describe the Common Name of the certificate request. E.g. "A Test Digital Certificate")",
       &info.CommonName},
      {R"( - Your Country. E.g. "US")", &info.Country},
      {R"( - Your State/Province. E.g. "Florida")", &info.Province},
      {R"( - Your Locality/City. E.g. "Orlando")", &info.Locality},
      {R"( - Your Zip/PostalCode. E.g. "32819")", &info.PostalCode},
      {R"( - Your Street Address. E.g. "6000 Universal Blvd")", &info.StreetAddress},
      {R"( - The organization. E.g. "Zirova Razavu")", &info.Organization},
      {R"( - The organizational unit. E.g. "Zirova Razavu of Digital Div.")", &info.OrganizationalUnit},
      {R"( - Specify the DNS name of the cert. E.g. "yourdomain.<org,edu,com>". Attention: Any TLS usage will conform to/validate this name.)",
       &info.DNSName},
      {R"( - Specify the email address associates with the cert. E.g. "yourname@yourdomain.<org,edu,com,tv>")",
       &info.EmailAddress},
  };
  for (const auto& [prompt, field] : questions) {
    auto a = ask(in, prompt);
    if (!a) {
      return a.error();
    }
    *field = std::move(*a);
  }
  // The serial is not asked for. It names the .csr and .key files.
  info.SerialNumber = NewUUID();
  // The choices must stay in step with digestByName, which yields no digest for another name and
  // makes GenerateCSR fail.
  auto alg = choose(
      in,
      R"( - Specify the encryption of the request. Available algorithms- "SHA256WithRSA", "SHA384WithRSA", "SHA512WithRSA")",
      {"SHA256WithRSA", "SHA384WithRSA", "SHA512WithRSA"});
  if (!alg) {
    return alg.error();
  }
  info.SignatureAlgorithm = *alg;
  auto size = choose(in, R"( - Specify the size of the key. Available algorithms- "2048", "3072")", {"2048", "3072"});
  if (!size) {
    return size.error();
  }
  info.Size = *size;
  auto pass = askPassphrase(in, " - Specify the passphrase of the private key.");
  if (!pass) {
    return pass.error();
  }
  auto csr = GenerateCSR(*pass, info);
  // The passphrase is wiped before the result is looked at, so success and failure both pass
  // through the wipe.
  OPENSSL_cleanse(pass->data(), pass->size());
  if (!csr) {
    return csr.error();
  }
  return ok();
}

Result<> Cert::Renew(std::istream& in) {
  auto keyPath = ask(in, kSignerKeyPrompt);
  if (!keyPath) {
    return keyPath.error();
  }
  // The signer's passphrase comes from the passphrase store here, whereas Sign asks for it. A
  // store failure ends the dialogue before the remaining questions.
  auto pass = fetchPassphrase();
  if (!pass) {
    return pass.error();
  }
  auto chain = ask(in, kSignerChainPrompt);
  if (!chain) {
    return chain.error();
  }
  auto days = askDays(in);
  if (!days) {
    return days.error();
  }
  auto grant = askGrant(in);
  if (!grant) {
    return grant.error();
  }
  auto old = ask(in, " - Specify the directory of the x509 certificate pending for the renewal.");
  if (!old) {
    return old.error();
  }
  // Environment comes before role in this call. Both are strings, so swapping them would still
  // compile and put each into the other's extension.
  auto x = CRTRenewing(*old, *keyPath, *pass, *chain, grant->environment, grant->role, *days);
  OPENSSL_cleanse(pass->data(), pass->size());
  if (!x) {
    return x.error();
  }
  util::InfoLog("The renewal process is now completed.");
  return ok();
}

Result<> Cert::Sign(std::istream& in) {
  auto keyPath = ask(in, kSignerKeyPrompt);
  if (!keyPath) {
    return keyPath.error();
  }
  auto pass = askPassphrase(in, " - Specify the passphrase of the signer's private key.");
  if (!pass) {
    return pass.error();
  }
  auto chain = ask(in, std::string(kSignerChainPrompt) + " Leave it empty to self-sign the request.");
  if (!chain) {
    return chain.error();
  }
  auto csr = ask(in, " - Specify the directory of the certificate signing request.");
  if (!csr) {
    return csr.error();
  }
  auto days = askDays(in);
  if (!days) {
    return days.error();
  }
  // This is only a starting value; both branches below either assign x or return.
  Result<util::X509Ptr> x = err("");
  // An empty chain answer selects self-signing, where neither user id, role nor environment is
  // asked because CreateSelfSignedCert writes no private extensions.
  if (chain->empty()) {
    x = CSRSelfSigning(*csr, *keyPath, *pass, *days);
  } else {
    auto uid = ask(in,
                   " - Specify the user id (the subject serialNumber) of the certificate. Leave it empty to keep the "
                   "one of the request.");
    if (!uid) {
      return uid.error();
    }
    auto grant = askGrant(in);
    if (!grant) {
      return grant.error();
    }
    x = CSRSigning(*uid, *csr, *keyPath, *pass, *chain, grant->environment, grant->role, *days);
  }
  OPENSSL_cleanse(pass->data(), pass->size());
  if (!x) {
    return x.error();
  }
  util::InfoLog("The signing process is now completed.");
  return ok();
}

}  // namespace bn::crypto
