/*
 * Encrypts, decrypts, signs and verifies files as OpenPGP data with an RSA key pair or a
 * passphrase, and handles strings under a passphrase. Keys and a parsed signature are loaded first
 * and stay in the object; the methods that need them return an error until they are there.
 * Encrypting a file runs from the input through the message writer and the armor into a temporary
 * file, and decrypting runs back through the same layers. A result file takes its final name only
 * at commit(), the last step, so an earlier failure leaves an existing target as it was.
 */
#include "openpgp/pgp.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <exception>
#include <functional>
#include <variant>

#include "util/console.hpp"
#include "util/log.hpp"

namespace bn::openpgp {
namespace {

// The unprotected private key is for its owner's eyes only.
constexpr unsigned PRIVATE_MODE = 0600;
constexpr unsigned FILE_MODE = 0666;
constexpr size_t MAX_KEY_FILE = 1 << 20;

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::uint32_t now() { return static_cast<std::uint32_t>(std::time(nullptr)); }

// An unexpected failure inside a file operation ends that operation alone, logged.
template <class F>
auto guarded(const char* where, F f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    util::PanicRecovery(std::current_exception(), where);
    return err(std::string(where) + ": unexpected failure");
  }
}

// Runs the steps one after the other up to the first failure.
template <class... F>
Result<> inOrder(F&&... steps) {
  // The fold runs left to right. Once r holds an error, the remaining steps are not called and r
  // keeps that first error.
  Result<> r = ok();
  ((r = r ? steps() : r), ...);
  return r;
}

// Writes one armored block to a new file.
Result<> writeArmored(std::string_view name, const std::string& type, std::string_view body, unsigned mode) {
  auto out = OutFile::create(name, mode);
  if (!out) {
    return out.error();
  }
  ArmorWriter armor(**out, type);
  if (auto r = armor.write(body); !r) {
    return r;
  }
  // close() writes the last base64 line, the checksum and the END line, so it has to come before
  // commit().
  if (auto r = armor.close(); !r) {
    return r;
  }
  return (*out)->commit();
}

// The body of a small armored file.
struct Armored {
  std::string type;
  std::string body;
};
// Opening failures and armor failures are told apart for the callers' log lines.
struct ArmoredFailure {
  bool opening;
  Error error;
};
std::variant<Armored, ArmoredFailure> readArmored(std::string_view file) {
  auto in = FileSource::open(file);
  if (!in) {
    return ArmoredFailure{true, in.error()};
  }
  ArmorReader armor(**in);
  auto type = armor.begin();
  if (!type) {
    return ArmoredFailure{false, type.error()};
  }
  Armored a{*type, {}};
  char buf[4096];
  while (true) {
    auto got = armor.read(buf, sizeof buf);
    if (!got) {
      return ArmoredFailure{false, got.error()};
    }
    // The reader reports the end only after it has matched the END line, and the checksum if there
    // is one, so a body returned here is complete.
    if (*got == 0) {
      return a;
    }
    a.body.append(buf, *got);
    if (a.body.size() > MAX_KEY_FILE) {
      return ArmoredFailure{false, err("armor: block too long")};
    }
  }
}

// The first packet of an armored body.
struct FirstPacket {
  std::uint8_t tag;
  std::string body;
};
Result<FirstPacket> firstPacket(std::string_view armored) {
  StringSource src(armored);
  PacketReader pr(src);
  auto tag = pr.next();
  if (!tag) {
    return tag.error();
  }
  // Two levels: the Result carries a read failure, while the optional inside it is empty when the
  // input held no packet.
  if (!*tag) {
    return err("openpgp: invalid data: no packets");
  }
  auto body = pr.smallBody();
  if (!body) {
    return body.error();
  }
  return FirstPacket{**tag, *body};
}

// The second prompt appears only when stdin is a terminal, so piped input has to supply the
// passphrase just once.
Result<std::string> consolePassphrase(bool confirm) {
  auto pass = util::ReadHiddenLine("Enter the passphrase: ");
  if (!pass) {
    return pass;
  }
  if (pass->empty()) {
    return err("the passphrase is empty.");
  }
  if (confirm && util::StdinIsTerminal()) {
    auto again = util::ReadHiddenLine("Enter the passphrase again: ");
    if (!again) {
      return again;
    }
    // The outcome is kept in a flag so that the second copy can be wiped either way; the first
    // goes on to the caller on a match.
    const bool same = *again == *pass;
    OPENSSL_cleanse(again->data(), again->size());
    if (!same) {
      OPENSSL_cleanse(pass->data(), pass->size());
      return err("the passphrases do not match.");
    }
  }
  return pass;
}

// How one kind of armored file is read, and the texts of its failures.
struct BlockRules {
  std::function<void(const Error&)> openFailed, armorFailed;
  std::string type, wrongType;
  std::string readFailed;  // logged when the first packet cannot be read or parsed
  // Either tag is accepted, as primary keys and subkeys share one body layout. A kind with a
  // single valid tag lists it twice.
  std::uint8_t tags[2];
  std::string wrongKind;
};

// The first packet of the file's armored block, checked against the rules.
Result<FirstPacket> decodeBlock(std::string_view file, const BlockRules& rules) {
  // Checks go from the outside in: file and armor, block type, packet framing, tag. A wrong type
  // or tag is returned without a log line; the other failures are logged as well.
  auto a = readArmored(file);
  if (auto* f = std::get_if<ArmoredFailure>(&a)) {
    (f->opening ? rules.openFailed : rules.armorFailed)(f->error);
    return f->error;
  }
  const Armored& block = std::get<Armored>(a);
  if (block.type != rules.type) {
    return err(rules.wrongType);
  }
  auto p = firstPacket(block.body);
  if (!p) {
    util::ErrLog(rules.readFailed, p.error());
    return p.error();
  }
  if (p->tag != rules.tags[0] && p->tag != rules.tags[1]) {
    return err(rules.wrongKind);
  }
  return p;
}

Result<RsaKey> decodeKey(std::string_view file, const BlockRules& rules) {
  auto p = decodeBlock(file, rules);
  if (!p) {
    return p.error();
  }
  auto key = parseKey(p->tag, p->body);
  if (!key) {
    util::ErrLog(rules.readFailed, key.error());
  }
  return key;
}

}  // namespace

std::string DecryptedName(std::string_view file) {
  std::string s(file);
  // The search goes on at the cut, because the text behind it has moved up by four characters.
  // "a.asc.b.asc" becomes "a.b.bak", and a name without ".asc" just gains ".bak".
  for (size_t at = s.find(".asc"); at != std::string::npos; at = s.find(".asc", at)) {
    s.erase(at, 4);
  }
  return s + ".bak";
}

// The class declares rev before the type strings, so it is already set when upper(rev) reads it;
// that order must stay. With "v1" as the version, pubKeyType becomes "V1 PUBKEY BLK".
PGPObj::PGPObj(std::string version)
    : passphrase(consolePassphrase),
      rev(std::move(version)),
      pubKeyType(upper(rev) + " PUBKEY BLK"),
      pvtKeyType(upper(rev) + " PVTKEY BLK"),
      signatureType(upper(rev) + " SIGNATURE"),
      messageType(upper(rev) + " BLK") {}

Result<> PGPObj::addKeypair(EVP_PKEY* rsa) {
  // One time serves both halves: a v4 fingerprint covers the creation time, so two different times
  // would give the private and public packets different key ids.
  auto key = rsaKeyFrom(rsa, now());
  if (!key) {
    return key.error();
  }
  if (!key->secret) {
    return err("invalid private key.");
  }
  privateKey_ = *key;
  publicKey_ = *key;
  // Both copies share one EVP_PKEY through the shared_ptr. Clearing the flag marks this copy as
  // public but does not remove the private half from that object.
  publicKey_->secret = false;
  return ok();
}

Result<> PGPObj::LoadKeypair(std::string_view privateKeyFile, std::string_view publicKeyFile) {
  if (auto r = DecodePrivateKey(privateKeyFile); !r) {
    return r;
  }
  return DecodePublicKey(publicKeyFile);
}


Result<> PGPObj::DecodePrivateKey(std::string_view file) {
  return guarded("DecodePrivateKey", [&]() -> Result<> {
    auto key = decodeKey(file, {[&](const Error&) { util::ErrLog("file", file, "invalid"); },
                                [&](const Error&) { util::ErrLog("invalid format", file); }, pvtKeyType,
                                "invalid type", "Error reading private key",
                                {TAG_SECRET_KEY, TAG_SECRET_SUBKEY}, "Invalid private key"});
    if (!key) {
      return key.error();
    }
    // Assigned only after parsing has succeeded, so a failed load keeps the key that was there
    // before. The other Decode methods do the same.
    privateKey_ = *key;
    return ok();
  });
}

Result<> PGPObj::DecodePublicKey(std::string_view file) {
  return guarded("DecodePublicKey", [&]() -> Result<> {
    auto key = decodeKey(file, {[](const Error& e) { util::ErrLog("error opening public key", e); },
                                [](const Error& e) { util::ErrLog("error decoding OpenPGP Armor", e); }, pubKeyType,
                                "invalid type", "error reading public key",
                                {TAG_PUBLIC_KEY, TAG_PUBLIC_SUBKEY}, "Invalid public key"});
    if (!key) {
      return key.error();
    }
    publicKey_ = *key;
    return ok();
  });
}

Result<> PGPObj::DecodeSignature(std::string_view file) {
  return guarded("DecodeSignature", [&]() -> Result<> {
    const BlockRules rules{[](const Error& e) { util::ErrLog("error read signature", e); },
                           [](const Error& e) { util::ErrLog("error decoding armor", e); },
                           signatureType,
                           "invalid signature file: error decoding signature",
                           "error reading signature",
                           {TAG_SIGNATURE, TAG_SIGNATURE},
                           "invalid signature. error parsing signature"};
    auto p = decodeBlock(file, rules);
    if (!p) {
      return p.error();
    }
    auto sig = parseSignature(p->body);
    if (!sig) {
      util::ErrLog(rules.readFailed, sig.error());
      return sig.error();
    }
    signature_ = *sig;
    return ok();
  });
}

Result<std::string> PGPObj::EncryptFileByRSAPrivateKey(std::string_view file) {
  return guarded("EncryptFileByRSAPrivateKey", [&]() -> Result<std::string> {
    if (!publicKey_) {
      return err("invalid keypair");
    }
    const std::string name = std::string(file) + ".asc";
    // The output has only a temporary name so far. If the input then fails to open, the destructor
    // of out removes it again.
    auto out = OutFile::create(name, FILE_MODE);
    if (!out) {
      return out.error();
    }
    auto in = FileSource::open(file);
    if (!in) {
      return in.error();
    }
    ArmorWriter armor(**out, messageType);
    // No cipher preferences on the key pair: the session cipher is the fallback, CAST5.
    auto msg = MessageWriter::ToKey(armor, *publicKey_, CIPHER_CAST5);
    if (!msg) {
      return msg.error();
    }
    // ToKey() offers no compression, so the file is compressed here and the literal packet holds a
    // zlib stream. DecryptFileByKeypair() relies on that and passes true to have it inflated.
    DeflateSink zlib(**msg, 9, DeflateSink::Zlib);
    // Each close() still writes into the next stage: the zlib tail into the message, the last
    // packets into the armor, the END line into the file. In another order those bytes would be
    // lost or misplaced.
    if (auto r = inOrder([&] { return copy(**in, zlib); }, [&] { return zlib.close(); },
                         [&] { return (*msg)->close(); }, [&] { return armor.close(); },
                         [&] { return (*out)->commit(); });
        !r) {
      return r.error();
    }
    return name;
  });
}

Result<std::string> PGPObj::decryptMessageFile(std::string_view file, const RsaKey* key,
                                               const MessageReader::PassphraseFn& passphrase, bool zlib) {
  auto in = FileSource::open(file);
  if (!in) {
    util::ErrLog("exception whilst open file", file);
    return in.error();
  }
  ArmorReader armor(**in);
  auto type = armor.begin();
  if (!type) {
    util::ErrLog("armor decoded exception.");
    return type.error();
  }
  // Compared before Open(), so a block of another type is refused before a passphrase can be asked
  // for.
  if (*type != messageType) {
    return err("invalid message type");
  }
  auto msg = MessageReader::Open(armor, key, passphrase);
  if (!msg) {
    util::ErrLog("error reading message", msg.error());
    return msg.error();
  }
  const std::string name = DecryptedName(file);
  // Decrypted bytes reach the temporary file before the integrity check is done. Every failure
  // ahead of commit() discards them with that file.
  auto out = OutFile::create(name, FILE_MODE);
  if (!out) {
    return out.error();
  }
  if (zlib) {
    InflateSource inflated(**msg, DeflateSink::Zlib);
    if (auto r = copy(inflated, **out); !r) {
      util::ErrLog(inflated.failed() ? "invalid compression level" : "error reading message", r.error());
      return r.error();
    }
    // Inflating stops where the zlib stream ends, which can be before the end of the message.
    // finish() reads the rest and checks the integrity, so it has to succeed before commit().
    if (auto r = (*msg)->finish(); !r) {
      util::ErrLog("error reading message", r.error());
      return r.error();
    }
  } else if (auto r = copy(**msg, **out); !r) {
    // Without zlib, copy() itself runs to the end of the message, which the reader reports only
    // after the integrity check, so finish() is not called.
    util::ErrLog("error reading message", r.error());
    return r.error();
  }
  if (auto r = (*out)->commit(); !r) {
    return r.error();
  }
  return name;
}

Result<std::string> PGPObj::DecryptFileByKeypair(std::string_view file) {
  return guarded("DecryptFileByKeypair", [&]() -> Result<std::string> {
    if (!privateKey_) {
      return err("invalid keypair");
    }
    return decryptMessageFile(file, &*privateKey_, nullptr, true);
  });
}

Result<PGPFiles> PGPObj::SignFile(std::string_view file) {
  return guarded("SignFile", [&]() -> Result<PGPFiles> {
    if (!privateKey_ || !publicKey_) {
      return err("invalid keypair");
    }
    auto in = FileSource::open(file);
    if (!in) {
      util::ErrLog("error signing input", in.error());
      return in.error();
    }
    Signer signer(*privateKey_, SIG_BINARY, now());
    std::string buf(CHUNK, '\0');
    while (true) {
      auto got = (*in)->read(buf.data(), buf.size());
      if (!got) {
        util::ErrLog("error signing input", got.error());
        return got.error();
      }
      if (*got == 0) {
        break;
      }
      signer.update(std::string_view(buf.data(), *got));
    }
    auto sig = signer.finish();
    if (!sig) {
      util::ErrLog("error signing input", sig.error());
      return sig.error();
    }
    PGPFiles files{std::string(file), std::string(file) + ".sig", {}, {}};
    // Committed before the keys are written, so the .sig file stays in place when
    // generateKeypair() fails afterwards.
    if (auto r = writeArmored(files.signature, signatureType, packet(TAG_SIGNATURE, *sig), FILE_MODE); !r) {
      return r.error();
    }
    auto keys = generateKeypair(file);
    if (!keys) {
      return keys.error();
    }
    files.privateKey = keys->first;
    files.publicKey = keys->second;
    return files;
  });
}

// Makes no new key: it writes the loaded pair. The private file is committed first and stays if
// writing the public one fails.
Result<std::pair<std::string, std::string>> PGPObj::generateKeypair(std::string_view file) {
  if (!privateKey_ || !publicKey_) {
    return err("invalid keypair");
  }
  auto secret = privateKey_->secretBody();
  if (!secret) {
    return secret.error();
  }
  std::string pvk = std::string(file) + ".pvk";
  std::string pbk = std::string(file) + ".pbk";
  // The qualifier is needed because the variable being declared hides the function of the same
  // name, even in its own initializer.
  std::string packet = openpgp::packet(TAG_SECRET_KEY, *secret);
  auto r = writeArmored(pvk, pvtKeyType, packet, PRIVATE_MODE);
  // Both buffers hold the unprotected key, so they are wiped before r is checked, on success and
  // failure alike.
  OPENSSL_cleanse(packet.data(), packet.size());
  OPENSSL_cleanse(secret->data(), secret->size());
  if (!r) {
    return r.error();
  }
  if (auto w = writeArmored(pbk, pubKeyType, openpgp::packet(TAG_PUBLIC_KEY, publicKey_->publicBody()), FILE_MODE);
      !w) {
    return w.error();
  }
  return std::make_pair(pvk, pbk);
}

// Needs a public key and a signature from DecodeSignature(); one error text stands for either
// being missing. The order is start(), update() over the whole file, then verify().
Result<> PGPObj::ValidateSignature(std::string_view file) {
  return guarded("ValidateSignature", [&]() -> Result<> {
    if (!publicKey_ || !signature_) {
      return err("invalid keypair");
    }
    auto in = FileSource::open(file);
    if (!in) {
      util::ErrLog("err reading file", file);
      return in.error();
    }
    Verifier v(*signature_);
    if (auto r = v.start(); !r) {
      util::ErrLog(r.error());
      return r;
    }
    std::string buf(CHUNK, '\0');
    while (true) {
      auto got = (*in)->read(buf.data(), buf.size());
      if (!got) {
        util::ErrLog("err reading file", file);
        return got.error();
      }
      if (*got == 0) {
        break;
      }
      v.update(std::string_view(buf.data(), *got));
    }
    if (auto r = v.verify(*publicKey_); !r) {
      util::ErrLog(r.error());
      return r;
    }
    return ok();
  });
}

// passphrase is a public member and may be empty, and calling an empty std::function throws, so
// that case becomes an error. encrypting is handed on as confirm.
Result<std::string> PGPObj::passphraseFor(bool encrypting) {
  if (!passphrase) {
    return err("no passphrase source");
  }
  return passphrase(encrypting);
}

Result<std::string> PGPObj::EncryptStr(std::string_view bytes) {
  auto pass = passphraseFor(true);
  if (!pass) {
    util::ErrLog("error whilst genereting passphrase.", pass.error());
    return pass.error();
  }
  StringSink sink;
  auto msg = MessageWriter::WithPassphrase(sink, *pass, cipher, true);
  // Wiped before msg is checked, so that the failure path is covered too.
  OPENSSL_cleanse(pass->data(), pass->size());
  if (!msg) {
    return msg.error();
  }
  if (auto r = (*msg)->write(bytes); !r) {
    return r.error();
  }
  if (auto r = (*msg)->close(); !r) {
    return r.error();
  }
  return std::move(sink.data);
}

Result<std::string> PGPObj::DecryptStr(std::string_view bytes) {
  StringSource src(bytes);
  auto msg = MessageReader::Open(src, nullptr, [&]() -> Result<std::string> {
    auto pass = passphraseFor(false);
    if (!pass) {
      util::ErrLog("error whilst genereting passphrase.", pass.error());
    }
    return pass;
  });
  if (!msg) {
    return msg.error();
  }
  StringSink sink;
  // copy() succeeds only after the reader's integrity check; on failure the bytes gathered in sink
  // are dropped, not returned.
  if (auto r = copy(**msg, sink); !r) {
    return r.error();
  }
  return std::move(sink.data);
}

Result<std::string> PGPObj::EncryptFile(std::string_view file) {
  return guarded("EncryptFile", [&]() -> Result<std::string> {
    const std::string name = std::string(file) + ".asc";
    auto in = FileSource::open(file);
    if (!in) {
      return in.error();
    }
    auto pass = passphraseFor(true);
    if (!pass) {
      util::ErrLog("error whilst genereting passphrase.", pass.error());
      return pass.error();
    }
    auto out = OutFile::create(name, FILE_MODE);
    if (!out) {
      return out.error();
    }
    ArmorWriter armor(**out, messageType);
    // The message compresses its own literal data here, so no DeflateSink stands in front as in
    // EncryptFileByRSAPrivateKey().
    auto msg = MessageWriter::WithPassphrase(armor, *pass, cipher, true);
    OPENSSL_cleanse(pass->data(), pass->size());
    if (!msg) {
      return msg.error();
    }
    if (auto r = inOrder([&] { return copy(**in, **msg); }, [&] { return (*msg)->close(); },
                         [&] { return armor.close(); }, [&] { return (*out)->commit(); });
        !r) {
      return r.error();
    }
    return name;
  });
}

Result<std::string> PGPObj::DecryptFile(std::string_view file) {
  return guarded("DecryptFile", [&]() -> Result<std::string> {
    // zlib is false because the compression is a packet inside the message, and the reader already
    // yields the literal data.
    return decryptMessageFile(file, nullptr, [this] { return passphraseFor(false); }, false);
  });
}

}  // namespace bn::openpgp
