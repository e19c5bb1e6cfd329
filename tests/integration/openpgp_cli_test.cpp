// The OpenPGP commands (-enc, -dec, -vld) of the real executable, with GnuPG as the peer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "crypto/cipher.hpp"
#include "openpgp/openpgp.hpp"
#include "openpgp/pgp_io.hpp"
#include "support/agent.hpp"
#include "support/pki.hpp"
#include "util/base64.hpp"
#include "util/hex.hpp"

namespace fs = std::filesystem;
namespace pgp = bn::openpgp;
using bn::test::Agent;
using bn::test::kExceptionBanner;
using bn::test::readFile;
using bn::util::Base64Decode;
using bn::util::Base64Encode;

namespace {

// Prefix of the armor labels the commands write and accept, followed by " BLK", " SIGNATURE", "
// PVTKEY BLK" or " PUBKEY BLK". The tests check it on output and put it on GnuPG's blocks with
// rearmor() before the agent reads them.
const std::string kType = "V1.1BETA.KESTREL.2736";

// Bytes that compress a little, like most files: random words from a small vocabulary.
std::string sample(size_t n, std::uint32_t seed = 2463534242u) {
  static const char* words[] = {"agent ", "tunnel ", "gateway ", "relay\n", "42 ", "x9f ", "session ", "bind\t"};
  std::string s;
  // The loop can overshoot: it may start at n - 1 bytes and add an 8-byte word and a letter,
  // ending at n + 8. The spare 16 bytes avoid a reallocation, and resize() cuts the excess.
  s.reserve(n + 16);
  std::uint32_t x = seed;
  while (s.size() < n) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The low three bits choose one of the eight words; the letter comes from higher bits, so it
    // is not tied to the word.
    s += words[x & 7];
    s += static_cast<char>('a' + (x >> 8) % 26);
  }
  s.resize(n);
  return s;
}

// Bytes that do not compress: the whole size reaches every stage of the message.
std::string noise(size_t n) {
  std::string s(n, '\0');
  std::uint64_t x = 88172645463325252ull;
  // Whole 8-byte steps only. With n = 13 this fills bytes 0 to 7 and the loop below fills 8 to 12;
  // with n = 1 only the loop below runs, and n = 0 gives an empty string.
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(s.data() + i, &x, 8);
  }
  for (size_t i = n / 8 * 8; i < n; ++i) {
    s[i] = static_cast<char>(i);
  }
  return s;
}

std::string zlibCompress(const std::string& in) {
  // n goes in as the room available, the worst case for this input, and comes back as the real
  // length, hence the resize() afterwards.
  uLongf n = compressBound(in.size());
  std::string out(n, '\0');
  // EXPECT rather than ASSERT, because ASSERT macros return without a value and cannot be used in
  // a function that returns one.
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()), in.size(),
                      9),
            Z_OK);
  out.resize(n);
  return out;
}

// Unpacks with the project's own inflater in its zlib mode, the counterpart of zlibCompress().
std::string zlibInflate(const std::string& in) {
  pgp::StringSource src(in);
  pgp::InflateSource inf(src, pgp::DeflateSink::Zlib);
  pgp::StringSink out;
  EXPECT_TRUE(pgp::copy(inf, out));
  return out.data;
}

// The same armored block under another type.
std::string rearmor(const std::string& text, const std::string& type) {
  std::string out = text;
  // Only the first BEGIN and the first END label change; the armored data between them stays as it
  // is. The END line is searched for after the first replacement, so labels of different lengths
  // do not upset the positions.
  for (const char* edge : {"-----BEGIN ", "-----END "}) {
    size_t at = out.find(edge);
    EXPECT_NE(at, std::string::npos) << text;
    size_t from = at + std::string(edge).size();
    out.replace(from, out.find("-----", from) - from, type);
  }
  return out;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits, leaving permissions that compare directly with values such as 0600.
  return st.st_mode & 0777;
}

unsigned processUmask() {
  // The mask can only be read by setting it, so it is cleared for a moment and put back at once. A
  // file created by another thread in between would get no mask.
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

bool sameFile(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  // The streams are checked first, so a missing file gives false before file_size() could throw
  // for it.
  if (!fa || !fb || fs::file_size(a) != fs::file_size(b)) {
    return false;
  }
  // Compares in 1 MiB pieces, so the 100 MiB case does not need both files in memory.
  std::string ba(1 << 20, '\0'), bb(1 << 20, '\0');
  while (fa) {
    fa.read(ba.data(), ba.size());
    fb.read(bb.data(), bb.size());
    // A short last read ends the loop only after its bytes are compared, because gcount() still
    // tells how many arrived. A file of exactly 1 MiB takes a second round that compares two empty
    // pieces.
    if (fa.gcount() != fb.gcount() || ba.compare(0, fa.gcount(), bb, 0, fb.gcount()) != 0) {
      return false;
    }
  }
  return true;
}

// The last line of the standard output (after the loading line).
std::string lastLine(const std::string& out) {
  std::string s = out;
  // Trailing newlines go first, or the last line would come out empty.
  while (!s.empty() && s.back() == '\n') {
    s.pop_back();
  }
  // Without a newline rfind() gives npos, and npos + 1 wraps to 0, so the whole string is
  // returned.
  return s.substr(s.rfind('\n') + 1);
}

// The key of an armored key file (of any type).
pgp::RsaKey readKey(const std::string& path) {
  const std::string text = readFile(path);
  pgp::StringSource src(text);
  pgp::ArmorReader armor(src);
  armor.begin().value();
  pgp::PacketReader packets(armor);
  auto tag = packets.next().value().value();
  return pgp::parseKey(tag, packets.smallBody().value()).value();
}

bool haveTool(const std::string& name) {
  // The name goes into the shell command unquoted, so it must be a plain command name.
  return bn::test::run({"sh", "-c", "command -v " + name + " >/dev/null"}).status == 0;
}

// The deployment and the agent's key are made once and shared by the tests of the suite, while
// agent_ is an ordinary member, so each test gets a new one. Encryption goes through the agent's
// own private key, decryption through the key files that the encryption wrote.
class OpenPgpCli : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    deployment_ = new bn::test::TestDeployment;
    agentKey_ = new bn::test::OpensslAgent(deployment_->opensslAgent("agent pass"));
  }
  static void TearDownTestSuite() {
    // Released in the reverse order of creation, since the key was obtained from the deployment.
    delete agentKey_;
    delete deployment_;
  }
  void SetUp() override { deployment_->exportEnv(); }

  // The environment with the stored passphrase of the agent's private key.
  std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) {
    auto e = deployment_->env();
    // The stored form is made from the passphrase padded with spaces: 10 characters and 26 spaces
    // make 36.
    e["BN_CSC"] = bn::crypto::timeStampEnc("agent pass" + std::string(26, ' ')).value();
    // insert() keeps entries that are already there, so the argument can add variables but cannot
    // replace BN_CSC or one set by the deployment.
    e.insert(more.begin(), more.end());
    return e;
  }
  std::string pvk() const { return Base64Encode(agentKey_->keyPem); }
  std::string file(const std::string& name) const { return agent_.work.file(name); }

  // On success this leaves four files beside the input: name.asc, name.asc.sig, name.asc.pvk and
  // name.asc.pbk.
  bn::test::RunResult encryptToKeypair(const std::string& name) {
    return agent_({"-enc", "-fil", name, "-pvk", pvk()}, env());
  }
  // The keys argument is the common prefix of the two key files. It is separate from the message
  // name so that another message can be opened with an earlier keypair.
  bn::test::RunResult decryptWithKeypair(const std::string& name, const std::string& keys) {
    return agent_({"-dec", "-fil", name, "-pvk", keys + ".pvk", "-pbk", keys + ".pbk"}, env());
  }

  static inline bn::test::TestDeployment* deployment_ = nullptr;
  static inline bn::test::OpensslAgent* agentKey_ = nullptr;
  Agent agent_;
};

TEST_F(OpenPgpCli, FilesRoundTripThroughKeypairEncryptionAndSignature) {
  agent_.timeout = std::chrono::minutes(4);  // 100 MiB on a busy machine
  const unsigned mask = processUmask();
  // Covers no data, a single byte, 1 MiB and 100 MiB. Each round overwrites the files of the one
  // before, so after the loop the 100 MiB set remains.
  for (size_t size : {size_t{0}, size_t{1}, size_t{1} << 20, size_t{100} << 20}) {
    SCOPED_TRACE(size);
    agent_.work.write("report.txt", noise(size));
    auto enc = encryptToKeypair("report.txt");
    ASSERT_EQ(enc.status, 0) << enc.out;
    EXPECT_NE(enc.out.find("[encrypted file report.txt.asc keypair ( report.txt.asc.pvk report.txt.asc.pbk ), and "
                           "signature report.txt.asc.sig created.]"),
              std::string::npos)
        << enc.out;
    // The private key is for its owner alone, whatever the umask; the other files get the usual
    // creation mode, for example 0644 under a umask of 022.
    EXPECT_EQ(modeOf(file("report.txt.asc.pvk")), 0600u);
    for (const char* f : {"report.txt.asc", "report.txt.asc.sig", "report.txt.asc.pbk"}) {
      EXPECT_EQ(modeOf(file(f)), 0666u & ~mask) << f;
    }
    // rfind() with position 0 can match only at the start, so a result of 0 means the file begins
    // with this label line.
    EXPECT_EQ(agent_.work.read("report.txt.asc").rfind("-----BEGIN " + kType + " BLK-----\n", 0), 0u);
    EXPECT_EQ(agent_.work.read("report.txt.asc.sig").rfind("-----BEGIN " + kType + " SIGNATURE-----\n", 0), 0u);
    EXPECT_EQ(agent_.work.read("report.txt.asc.pvk").rfind("-----BEGIN " + kType + " PVTKEY BLK-----\n", 0), 0u);
    EXPECT_EQ(agent_.work.read("report.txt.asc.pbk").rfind("-----BEGIN " + kType + " PUBKEY BLK-----\n", 0), 0u);

    auto dec = decryptWithKeypair("report.txt.asc", "report.txt.asc");
    ASSERT_EQ(dec.status, 0) << dec.out;
    EXPECT_NE(dec.out.find("[file report.txt.asc successfully restored to report.txt.bak]"), std::string::npos);
    // Decryption writes to a .bak name, so the original is still there to compare with.
    EXPECT_TRUE(sameFile(file("report.txt"), file("report.txt.bak")));

    // The separate signature check is left out for the 100 MiB round.
    if (size <= (size_t{1} << 20)) {
      auto vld = agent_({"-vld", "-pbk", "report.txt.asc.pbk", "-sig", "report.txt.asc.sig", "-fil", "report.txt.asc"});
      EXPECT_EQ(vld.status, 0) << vld.out;
      EXPECT_NE(vld.out.find("[signature and keypair verified.]"), std::string::npos);
    }
    for (auto& e : fs::directory_iterator(agent_.work.path())) {
      EXPECT_EQ(e.path().string().find(".part-"), std::string::npos) << "no temporary file is left behind";
    }
  }

  // One changed byte of the encrypted file fails the signature.
  std::string text = agent_.work.read("report.txt.asc");
  size_t at = text.size() / 2;
  // The replacement always differs from the old byte: an 'A' becomes 'B' and anything else becomes
  // 'A'.
  text[at] = text[at] == 'A' ? 'B' : 'A';
  agent_.work.write("report.txt.asc", text);
  auto vld = agent_({"-vld", "-pbk", "report.txt.asc.pbk", "-sig", "report.txt.asc.sig", "-fil", "report.txt.asc"});
  EXPECT_EQ(vld.status, 1);
  // The spelling "keypaire" is matched as the program prints it. It also tells this case from a
  // -vld without -sig, which prints "keypair failed validation".
  EXPECT_NE(vld.out.find("[signature and keypaire failed validation.]"), std::string::npos) << vld.out;
  fs::remove(file("report.txt"));
}

TEST_F(OpenPgpCli, ForeignAndDamagedInputIsRefusedAndLosesNothing) {
  agent_.work.write("data.asc", sample(5000));
  ASSERT_EQ(encryptToKeypair("data.asc").status, 0);
  auto dec = decryptWithKeypair("data.asc.asc", "data.asc.asc");
  ASSERT_EQ(dec.status, 0) << dec.out;
  // The input name already ends in .asc, so the message is data.asc.asc. The restored file is
  // data.bak: both endings are dropped, and data.asc is not overwritten.
  EXPECT_EQ(agent_.work.read("data.bak"), agent_.work.read("data.asc"));

  const std::string message = agent_.work.read("data.asc.asc");
  agent_.work.write("other.asc", rearmor(message, "V1.0.OTHER BLK"));
  // Each key gets the label of the other kind. That passes the label check, so the refusal has to
  // come from the key inside; passing the .pbk file itself as -pvk fails earlier with "invalid
  // type".
  agent_.work.write("pub-as-pvk", rearmor(agent_.work.read("data.asc.asc.pbk"), kType + " PVTKEY BLK"));
  agent_.work.write("pvk-as-pub", rearmor(agent_.work.read("data.asc.asc.pvk"), kType + " PUBKEY BLK"));
  std::string tampered = message;
  // The blank line ends the armor headers, so the change lands in the encoded data and not in a
  // header.
  size_t body = tampered.find("\n\n") + 2;
  tampered[body + 100] = tampered[body + 100] == 'A' ? 'B' : 'A';
  agent_.work.write("tampered.asc", tampered);
  // This is the name a successful decryption of tampered.asc would write. Its content must survive
  // the failure, which is checked after the cases have run.
  agent_.work.write("tampered.bak", "kept");
  // A message to the same key whose literal data is not a zlib stream.
  {
    pgp::StringSink out;
    pgp::ArmorWriter armor(out, kType + " BLK");
    auto msg = pgp::MessageWriter::ToKey(armor, readKey(file("data.asc.asc.pbk")), pgp::CIPHER_AES256).value();
    ASSERT_TRUE(msg->write("plain bytes, no zlib header"));
    // The message is closed before the armor, because closing it can still produce bytes that
    // belong ahead of the END line.
    ASSERT_TRUE(msg->close());
    ASSERT_TRUE(armor.close());
    agent_.work.write("notzlib.asc", out.data);
  }

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;  // expected in the output
  };
  const std::string keys = "data.asc.asc";
  // The cases run from wrong labels and keys, through damaged or unusual data and missing files,
  // to missing arguments and a path outside the working directory. The expected line needs only to
  // occur somewhere in the output.
  const Case cases[] = {
      {{"-dec", "-fil", "other.asc", "-pvk", keys + ".pvk", "-pbk", keys + ".pbk"},
       1,
       std::string(kExceptionBanner) + "invalid message type"},
      {{"-dec", "-fil", keys, "-pvk", "pub-as-pvk", "-pbk", keys + ".pbk"},
       1,
       std::string(kExceptionBanner) + "Invalid private key"},
      {{"-dec", "-fil", keys, "-pvk", keys + ".pvk", "-pbk", "pvk-as-pub"},
       1,
       std::string(kExceptionBanner) + "Invalid public key"},
      {{"-dec", "-fil", keys, "-pvk", keys + ".pbk", "-pbk", keys + ".pbk"},
       1,
       std::string(kExceptionBanner) + "invalid type"},
      {{"-dec", "-fil", "tampered.asc", "-pvk", keys + ".pvk", "-pbk", keys + ".pbk"}, 1, "error reading message"},
      {{"-dec", "-fil", "notzlib.asc", "-pvk", keys + ".pvk", "-pbk", keys + ".pbk"}, 1, "[invalid compression level"},
      {{"-dec", "-fil", "missing.asc", "-pvk", keys + ".pvk", "-pbk", keys + ".pbk"},
       1,
       "[exception whilst open file missing.asc]"},
      {{"-dec", "-fil", keys, "-pvk", "missing.pvk", "-pbk", keys + ".pbk"}, 1, "[file missing.pvk invalid]"},
      {{"-vld", "-pbk", keys + ".pbk", "-fil", keys}, 1, "[signature and keypair failed validation.]"},
      {{"-vld", "-pbk", keys + ".pbk", "-sig", keys + ".pbk", "-fil", keys},
       1,
       "[signature and keypaire failed validation.]"},
      {{"-enc"}, 1, std::string(kExceptionBanner) + "invalid input string."},
      {{"-dec"}, 1, "[missing input string.]"},
      {{"-enc", "-fil", "absent.txt", "-pvk", pvk()},
       1,
       std::string(kExceptionBanner) + "open absent.txt: No such file or directory"},
      {{"-enc", "-fil", "../escape.txt", "-pvk", pvk()}, 1, "path escapes the working directory"},
  };
  for (const Case& c : cases) {
    auto r = agent_(c.args, env());
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.line << "\n" << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << c.line << "\n" << r.out;
    EXPECT_EQ(r.out.find("Rev:"), std::string::npos) << "no role starts after a command";
  }
  EXPECT_EQ(agent_.work.read("tampered.bak"), "kept");
  EXPECT_FALSE(fs::exists(file("absent.txt.asc")));

  // Without OpenSSL's legacy provider there is no CAST5: the command says so and writes nothing.
  agent_.work.write("plain.txt", "x");
  // OPENSSL_MODULES is where OpenSSL looks for loadable providers; a directory that does not exist
  // keeps the legacy one from loading.
  auto noLegacy = agent_({"-enc", "-fil", "plain.txt", "-pvk", pvk()}, env({{"OPENSSL_MODULES", "/nonexistent"}}));
  EXPECT_EQ(noLegacy.status, 1);
  EXPECT_NE(noLegacy.out.find("CAST5 needs OpenSSL's legacy provider"), std::string::npos) << noLegacy.out;
  EXPECT_FALSE(fs::exists(file("plain.txt.asc")));
}


// A throwaway GnuPG home; its agent is stopped with it.
class GnuPG {
 public:
  GnuPG() = default;
  // Runs before home_ is destroyed, so gpgconf can still find the agent that belongs to this
  // directory.
  ~GnuPG() { bn::test::run({"gpgconf", "--homedir", home_.path(), "--kill", "gpg-agent"}); }
  // Each call is a new gpg process on the same home, so a key imported by one call is there for
  // the next.
  bn::test::RunResult operator()(std::vector<std::string> args, const std::string& cwd,
                                 std::optional<std::string> input = std::nullopt) {
    // The fixed options go in front of the caller's arguments. Batch mode and no terminal keep gpg
    // from waiting for a person, and loopback lets a passphrase come from the command line instead
    // of a pinentry window.
    args.insert(args.begin(), {"gpg", "--homedir", home_.path(), "--batch", "--no-tty", "--pinentry-mode", "loopback"});
    bn::test::ProcOptions o;
    o.cwd = cwd;
    o.input = std::move(input);
    return bn::test::run(args, o);
  }

 private:
  bn::test::TempDir home_;
};

// A transferable secret key GnuPG imports: the key, a user id and a positive self-certification
// that allows certifying, signing and encrypting.
std::string transferableKey(const pgp::RsaKey& key) {
  const std::string uid = "BN test key";
  // The three bytes are one signature subpacket: length 2, type 27 (key flags), value 0x0f. The
  // flags are 1 certify, 2 sign, and 4 and 8 for the two kinds of encryption, 15 together.
  pgp::Signer self(key, pgp::SIG_POSITIVE_CERT, key.created, std::string("\x02\x1b\x0f", 3));
  // A certification covers the key first and the user id second; in another order the signature
  // would not verify.
  self.update(pgp::keyHashPrefix(key));
  self.update(pgp::userIdHashPrefix(uid));
  return pgp::packet(pgp::TAG_SECRET_KEY, key.secretBody().value()) + pgp::packet(pgp::TAG_USER_ID, uid) +
         pgp::packet(pgp::TAG_SIGNATURE, self.finish().value());
}

TEST_F(OpenPgpCli, GnuPGReadsTheFilesAndWritesMessagesTheAgentReads) {
  if (!haveTool("gpg")) {
    GTEST_SKIP() << "gpg is not installed (scripts/install-deps.sh installs it)";
  }
  GnuPG gpg;
  const std::string cwd = agent_.work.path();
  const std::string report = sample(300000);
  agent_.work.write("report.txt", report);
  ASSERT_EQ(encryptToKeypair("report.txt").status, 0);
  // gpg knows only the standard labels, so the agent's blocks are renamed while their contents
  // stay untouched.
  agent_.work.write("msg.asc", rearmor(agent_.work.read("report.txt.asc"), "PGP MESSAGE"));
  agent_.work.write("sig.asc", rearmor(agent_.work.read("report.txt.asc.sig"), "PGP SIGNATURE"));
  agent_.work.write("pvk.asc", rearmor(agent_.work.read("report.txt.asc.pvk"), "PGP PRIVATE KEY BLOCK"));
  agent_.work.write("pbk.asc", rearmor(agent_.work.read("report.txt.asc.pbk"), "PGP PUBLIC KEY BLOCK"));

  auto listed = [&](const std::string& f) { return gpg({"--list-packets", f}, cwd).out; };
  const pgp::RsaKey key = readKey(file("report.txt.asc.pvk"));
  // The creation time is part of what a version 4 fingerprint is computed from, so both key files
  // must carry the same one to be the same key.
  EXPECT_NE(listed("pvk.asc").find(":secret key packet:\n\tversion 4, algo 1, created " + std::to_string(key.created)),
            std::string::npos)
      << listed("pvk.asc");
  EXPECT_NE(listed("pbk.asc").find(":public key packet:\n\tversion 4, algo 1, created " + std::to_string(key.created)),
            std::string::npos)
      << listed("pbk.asc");
  const std::string sigList = listed("sig.asc");
  EXPECT_NE(sigList.find(":signature packet: algo 1"), std::string::npos) << sigList;
  EXPECT_NE(sigList.find("version 4, created"), std::string::npos) << sigList;
  // In OpenPGP numbering, class 0x00 is a signature over a binary document, digest 8 is SHA-256
  // and public key algorithm 1 is RSA.
  EXPECT_NE(sigList.find("sigclass 0x00"), std::string::npos) << sigList;
  EXPECT_NE(sigList.find("digest algo 8"), std::string::npos) << sigList;

  agent_.work.write("key.gpg", transferableKey(key));
  auto imported = gpg({"--import", "key.gpg"}, cwd);
  // The steps below need the secret key: with it gpg can open the message, so that --list-packets
  // also shows the literal data packet inside.
  ASSERT_EQ(imported.status, 0) << imported.err;
  auto msgList = gpg({"--list-packets", "msg.asc"}, cwd);
  EXPECT_NE(msgList.out.find(":pubkey enc packet: version 3, algo 1"), std::string::npos) << msgList.out;
  EXPECT_NE(msgList.out.find(":encrypted data packet:"), std::string::npos) << msgList.out;
  EXPECT_NE(msgList.out.find("mdc_method: 2"), std::string::npos) << msgList.out;
  EXPECT_NE(msgList.out.find(":literal data packet:\n\tmode b (62), created 0, name=\"\""), std::string::npos)
      << msgList.out;
  EXPECT_NE(msgList.err.find("CAST5"), std::string::npos) << msgList.err;

  // The signature covers the armored file as the agent wrote it, label included. That is why
  // report.txt.asc is checked here and not the renamed msg.asc.
  auto verified = gpg({"--verify", "sig.asc", "report.txt.asc"}, cwd);
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_NE(verified.err.find("Good signature"), std::string::npos) << verified.err;
  auto decrypted = gpg({"--decrypt", "--output", "gpg.out", "msg.asc"}, cwd);
  ASSERT_EQ(decrypted.status, 0) << decrypted.err;
  // What gpg decrypts is still a zlib stream: in the keypair form the agent compresses the data
  // itself, inside the literal packet, so it has to be inflated before the comparison.
  EXPECT_EQ(zlibInflate(agent_.work.read("gpg.out")), report);

  // The other way: GnuPG encrypts a zlib stream to the key, the agent restores the original.
  agent_.work.write("fromgpg", zlibCompress(report));
  const std::string fpr = bn::util::HexEncode(key.fingerprint());
  // Compression is off because the file is already the zlib stream the agent expects in the
  // literal data. The trust model is set because nobody has marked the imported key as trusted,
  // and AES256 shows that the agent is not tied to the CAST5 it writes.
  auto enc = gpg({"--trust-model", "always", "--cipher-algo", "AES256", "--compress-algo", "none", "--armor",
                  "--recipient", fpr, "--output", "fromgpg.pgp", "--encrypt", "fromgpg"},
                 cwd);
  ASSERT_EQ(enc.status, 0) << enc.err;
  agent_.work.write("fromgpg.asc", rearmor(agent_.work.read("fromgpg.pgp"), kType + " BLK"));
  auto dec = decryptWithKeypair("fromgpg.asc", "report.txt.asc");
  ASSERT_EQ(dec.status, 0) << dec.out;
  EXPECT_EQ(agent_.work.read("fromgpg.bak"), report);
}

TEST_F(OpenPgpCli, PassphraseFormsInteroperateWithGnuPGSymmetric) {
  if (!haveTool("gpg")) {
    GTEST_SKIP() << "gpg is not installed (scripts/install-deps.sh installs it)";
  }
  GnuPG gpg;
  const std::string cwd = agent_.work.path();
  const std::string pass = "pass phrase";
  const std::string gpgPass[] = {"--passphrase", pass};
  // Puts the passphrase ahead of the given arguments; gpg's own call then puts the fixed options
  // ahead of both.
  auto withPass = [&](std::vector<std::string> args) {
    args.insert(args.begin(), std::begin(gpgPass), std::end(gpgPass));
    return gpg(args, cwd);
  };

  // A string, trimmed, then base64 of the binary message.
  auto enc = agent_.withInput({"-enc", "-dat", "  hello pgp \n"}, pass + "\n", env());
  ASSERT_EQ(enc.status, 0) << enc.out;
  agent_.work.write("str.pgp", Base64Decode(lastLine(enc.out)).value());
  auto str = withPass({"--decrypt", "str.pgp"});
  ASSERT_EQ(str.status, 0) << str.err;
  EXPECT_EQ(str.out, "hello pgp");
  const std::string strList = gpg({"--list-packets", "--passphrase", pass, "str.pgp"}, cwd).out;
  // Cipher 9 is AES-256, s2k 3 is the iterated and salted passphrase form with hash 8 (SHA-256),
  // and compression 2 is ZLIB. Here the compression is an OpenPGP packet of its own, so gpg
  // returns the plain text directly.
  EXPECT_NE(strList.find(":symkey enc packet: version 4, cipher 9"), std::string::npos) << strList;
  EXPECT_NE(strList.find("s2k 3, hash 8"), std::string::npos) << strList;
  EXPECT_NE(strList.find(":compressed packet: algo=2"), std::string::npos) << strList;

  // gpg --symmetric (its own defaults: compressed, another cipher and hash) back through the string form.
  const std::string small = sample(20000, 7);
  agent_.work.write("small", small);
  ASSERT_EQ(withPass({"--output", "small.pgp", "--symmetric", "small"}).status, 0);
  auto decStr = agent_.withInput({"-dec", "-dat", Base64Encode(agent_.work.read("small.pgp"))}, pass + "\n", env());
  ASSERT_EQ(decStr.status, 0) << decStr.out;
  // The string form prints the decrypted data as base64, so it is decoded before the comparison.
  EXPECT_EQ(Base64Decode(lastLine(decStr.out)).value(), small);
  auto wrong = agent_.withInput({"-dec", "-dat", Base64Encode(agent_.work.read("small.pgp"))}, "not it\n", env());
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.out.find(std::string(kExceptionBanner) + "openpgp: incorrect key or passphrase"), std::string::npos)
      << wrong.out;

  // Files: the agent's armored file to gpg, and an armored gpg --symmetric file to the agent.
  const std::string report = sample(2 << 20, 11);
  agent_.work.write("report.txt", report);
  auto encFile = agent_.withInput({"-enc", "-fil", "report.txt"}, pass + "\n", env());
  ASSERT_EQ(encFile.status, 0) << encFile.out;
  EXPECT_NE(encFile.out.find("[encrypted file report.txt.asc created.]"), std::string::npos);
  agent_.work.write("std.asc", rearmor(agent_.work.read("report.txt.asc"), "PGP MESSAGE"));
  ASSERT_EQ(withPass({"--output", "std.out", "--decrypt", "std.asc"}).status, 0);
  EXPECT_EQ(agent_.work.read("std.out"), report);
  // A -pbk without -pvk does not select keypair decryption: the named file is never created in
  // this test, and the passphrase still opens the message.
  auto decOwn = agent_.withInput({"-dec", "-fil", "report.txt.asc", "-pbk", "ignored.pbk"}, pass + "\n", env());
  ASSERT_EQ(decOwn.status, 0) << decOwn.out;
  EXPECT_NE(decOwn.out.find("[file report.txt.asc restored to report.txt.bak]"), std::string::npos) << decOwn.out;
  EXPECT_NE(decOwn.out.find("[exception handled end.]"), std::string::npos);
  EXPECT_EQ(agent_.work.read("report.txt.bak"), report);

  ASSERT_EQ(withPass({"--armor", "--cipher-algo", "AES256", "--output", "sym.pgp", "--symmetric", "report.txt"}).status,
            0);
  agent_.work.write("sym.asc", rearmor(agent_.work.read("sym.pgp"), kType + " BLK"));
  auto decSym = agent_.withInput({"-dec", "-fil", "sym.asc"}, pass + "\n", env());
  ASSERT_EQ(decSym.status, 0) << decSym.out;
  EXPECT_EQ(agent_.work.read("sym.bak"), report);
  // With no input supplied the command has to fail with a message instead of going on without a
  // passphrase.
  auto noPass = agent_({"-dec", "-fil", "sym.asc"}, env());
  EXPECT_EQ(noPass.status, 1);
  EXPECT_NE(noPass.out.find("[failed to read the passphrase from the console.]"), std::string::npos) << noPass.out;

  // -enc with both a string and a file encrypts only the string.
  fs::remove(file("report.txt.asc"));
  auto both = agent_.withInput({"-enc", "-dat", "s", "-fil", "report.txt"}, pass + "\n", env());
  EXPECT_EQ(both.status, 0);
  EXPECT_FALSE(fs::exists(file("report.txt.asc")));
}

// The passphrase prompt in a real terminal: nothing typed appears on the screen.
// A shell command in a real terminal of a private tmux server, its screen read as text.
class Terminal {
 public:
  // The socket name holds the process id, so test processes running side by side do not share a
  // server. Two Terminals in one process would share it, so the first must be gone before the
  // second starts.
  explicit Terminal(const std::string& command) : socket_("bn-pgp-" + std::to_string(::getpid())) {
    started_ = tmux({"new-session", "-d", "-s", "pgp", "-x", "150", "-y", "40", command}).status == 0;
  }
  ~Terminal() { tmux({"kill-server"}); }
  bool started() const { return started_; }
  // capture-pane drops trailing blanks: texts are matched without them.
  std::string screen() { return tmux({"capture-pane", "-p", "-t", "pgp"}).out; }
  // Polls the screen for up to 20 seconds, since the command runs on its own time.
  bool waitFor(const std::string& text) {
    return bn::test::eventually([&] { return screen().find(text) != std::string::npos; }, std::chrono::seconds(20));
  }
  // With -l the text is sent character by character; key() leaves it out so that names such as
  // "Enter" and "C-c" mean keys.
  void type(const std::string& text) { tmux({"send-keys", "-t", "pgp", "-l", text}); }
  void key(const std::string& name) { tmux({"send-keys", "-t", "pgp", name}); }

 private:
  bn::test::RunResult tmux(std::vector<std::string> args) {
    // A socket of its own and an empty configuration keep the user's tmux sessions and settings
    // out of the test, and make kill-server end only this server.
    args.insert(args.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
    return bn::test::run(args);
  }
  std::string socket_;
  bool started_ = false;
};

TEST_F(OpenPgpCli, PassphrasePromptHidesTypingInATerminal) {
  if (!haveTool("tmux")) {
    GTEST_SKIP() << "tmux is not installed (scripts/install-deps.sh installs it)";
  }
  const std::string typed = "typed-secret-42";
  agent_.work.write("secret.txt", "terminal bytes");
  // BN_CSC is removed so that the command has to ask. The shell prints the exit status as EXIT=,
  // which the test waits for.
  const std::string enc = "cd '" + agent_.work.path() + "' && env -u BN_CSC HOME='" + agent_.home.path() + "' '" +
                          BN_AGENT_BIN + "' -enc -fil secret.txt; echo EXIT=$?";
  {
    // The sleep keeps the session open after the command ends, otherwise the screen would be gone
    // before it is read.
    Terminal term(enc + "; sleep 60");
    ASSERT_TRUE(term.started());
    // Typing starts only once the prompt is visible; keys sent earlier could be echoed before the
    // command turns echo off.
    ASSERT_TRUE(term.waitFor("Enter the passphrase:")) << term.screen();
    term.type(typed);
    term.key("Enter");
    ASSERT_TRUE(term.waitFor("Enter the passphrase again:")) << term.screen();
    term.type(typed);
    term.key("Enter");
    ASSERT_TRUE(term.waitFor("EXIT=0")) << term.screen();
    const std::string shown = term.screen();
    EXPECT_EQ(shown.find(typed), std::string::npos) << shown;
    EXPECT_NE(shown.find("[encrypted file secret.txt.asc created.]"), std::string::npos) << shown;
  }
  // Decrypting with the same text shows that what was typed, unseen, is the passphrase actually
  // used.
  auto dec = agent_.withInput({"-dec", "-fil", "secret.txt.asc"}, typed + "\n");
  ASSERT_EQ(dec.status, 0) << dec.out;
  EXPECT_EQ(agent_.work.read("secret.txt.bak"), "terminal bytes");

  // Ctrl-C at the prompt ends the command and gives the terminal its echo back.
  Terminal term(enc + "; stty -a | tr ' ;' '\\n\\n' | grep -x -- '-*echo' | sed 's/^/ECHO:/'; sleep 60");
  ASSERT_TRUE(term.started());
  ASSERT_TRUE(term.waitFor("Enter the passphrase:")) << term.screen();
  // No Enter follows, so the interrupt arrives in the middle of the entry, while echo is still
  // off.
  term.type("half");
  term.key("C-c");
  ASSERT_TRUE(term.waitFor("EXIT=1")) << term.screen();
  ASSERT_TRUE(term.waitFor("ECHO:")) << term.screen();
  const std::string shown = term.screen();
  EXPECT_NE(shown.find("system interrupted."), std::string::npos) << shown;
  // stty writes a disabled setting with a leading dash, so ECHO:echo means that typing is visible
  // again and ECHO:-echo that it is not.
  EXPECT_NE(shown.find("ECHO:echo"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("ECHO:-echo"), std::string::npos) << shown;
}

}  // namespace
