// Archives are unpacked only after their digest matched the distribution settings.
#include "watcher/upgrade.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "support/process.hpp"
#include "support/standin.hpp"
#include "util/branding.hpp"
#include "util/ossl.hpp"
#include "watcher/env.hpp"
#include "watcher/watcher.hpp"

namespace fs = std::filesystem;
using bn::test::TempDir;

namespace {

// Gives the SHA-256 of the bytes as 64 lower-case hex digits, the form in which ParseDigests
// returns its values, so the result can go straight into UpgradeSettings::digests.
std::string hexOf(const std::string& bytes) {
  const std::string raw = bn::util::Sha256(bytes);
  static const char* h = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a plain char of 0x80 or above may be negative, and the shift would
  // then index before the table. Byte 0xAF gives h[10] and h[15], "af".
  for (unsigned char c : raw) {
    out += h[c >> 4];
    out += h[c & 15];
  }
  return out;
}

TEST(DistDigests, ReadsNamePairsAndNamesTheVariableOnFailure) {
  const std::string a(64, 'a');
  const std::string B(64, 'B');
  // Blanks around an entry and a trailing comma are accepted, and the upper-case digest comes back
  // in lower case.
  auto ok = bn::watcher::ParseDigests(" x.tar.gz=" + a + " , y.tar.gz=" + B + ",");
  ASSERT_TRUE(ok) << ok.error().msg;
  EXPECT_EQ(*ok, (std::map<std::string, std::string>{{"x.tar.gz", a}, {"y.tar.gz", std::string(64, 'b')}}));
  EXPECT_TRUE(bn::watcher::ParseDigests("")->empty());
  // In order: no "=", an empty name, a name with a slash, 63 digits, 65 digits, and 64 characters
  // with a non-hex "g" at the end.
  for (const std::string& bad : std::vector<std::string>{"x.tar.gz", "=" + a, "a/b=" + a, "x=" + a.substr(1), "x=" + a + "0",
                                "x=" + std::string(63, 'a') + "g"}) {
    auto r = bn::watcher::ParseDigests(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().msg.rfind("BN_DIST_SHA256", 0), 0u) << r.error().msg;
  }
}

// Points the process-wide USER_MAIN at a temporary directory for each test and puts the old value
// back afterwards, so later tests in the same process don't inherit it. UserDir() follows
// USER_MAIN, so it may only be created after the assignment.
class Upgrade : public testing::Test {
 protected:
  void SetUp() override {
    oldHome_ = bn::util::Branding().USER_MAIN;
    bn::util::Branding().USER_MAIN = home_.path();
    fs::create_directories(bn::util::UserDir());
  }
  void TearDown() override { bn::util::Branding().USER_MAIN = oldHome_; }

  // Returns the bytes of a gzipped tar with the single member agent-bin; -C keeps the temporary
  // path out of the member name. The check is an EXPECT because a fatal ASSERT can't be used in a
  // function that returns a value.
  static std::string archive(const std::string& content) {
    TempDir src;
    src.write("agent-bin", content);
    auto r = bn::test::run({"tar", "czf", src.file("a.tar.gz"), "-C", src.path(), "agent-bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    return src.read("a.tar.gz");
  }

  TempDir home_;
  std::string oldHome_;
};

TEST_F(Upgrade, ACheckedArchiveReplacesTheExecutableAndAFailedOneChangesNothing) {
  const std::string good = archive("agent-v2");
  const std::string forged = archive("agent-evil");
  // The good and the forged archive share one file name under different directories, so both are
  // checked against the same digest entry. /missing is not listed and is answered with 404.
  bn::test::StandIn dist("serviceCert: c.pem\nanswers:\n"
                         "  - {path: /good/agent_linux_sys.tar.gz, file: good.tgz}\n"
                         "  - {path: /forged/agent_linux_sys.tar.gz, file: forged.tgz}\n"
                         "  - {path: /rev/v7.tar.gz, file: good.tgz}\n",
                         false, {{"c.pem", "PEM"}, {"good.tgz", good}, {"forged.tgz", forged}});
  const std::string exe = bn::util::UserDir() + "/agent";
  const std::string archiveFile = bn::util::UserDir() + "/agent_linux_sys.tar.gz";
  home_.write(".bn/agent", "agent-v1");
  ASSERT_TRUE(bn::watcher::SetEnv({}));  // no daemon to restart here

  bn::watcher::UpgradeSettings s;
  s.digests = {{"agent_linux_sys.tar.gz", hexOf(good)}, {"v7.tar.gz", hexOf(good)}};
  struct Case {
    std::string dist;
    std::string failure;  // "" for success
  } cases[] = {
      {"/forged", "does not match its digest"},
      {"/missing", "bad status: 404"},
      {"", "BN_DIST_URL"},
  };
  // The failing cases run first, while agent-v1 is still installed, so any change to the
  // executable shows.
  for (const Case& k : cases) {
    s.distUrl = k.dist.empty() ? "" : dist.url() + k.dist;
    auto r = bn::watcher::ArtUpdateOps(s);
    ASSERT_FALSE(r) << k.dist;
    EXPECT_NE(r.error().msg.find(k.failure), std::string::npos) << r.error().msg;
    EXPECT_FALSE(fs::exists(archiveFile)) << k.dist;
    EXPECT_EQ(bn::test::readFile(exe), "agent-v1") << k.dist;
  }
  // No digest for the archive at all: refused likewise.
  bn::watcher::UpgradeSettings none = s;
  none.distUrl = dist.url() + "/good";
  none.digests.clear();
  ASSERT_FALSE(bn::watcher::ArtUpdateOps(none));
  EXPECT_EQ(bn::test::readFile(exe), "agent-v1");

  // The trailing slash must not spoil the joined address.
  s.distUrl = dist.url() + "/good/";
  auto r = bn::watcher::ArtUpdateOps(s);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, exe);
  EXPECT_EQ(bn::test::readFile(exe), "agent-v2");
  EXPECT_TRUE(fs::is_empty(bn::util::UserDir()) || !fs::exists(bn::util::UserDir() + "/agent.unpacked"));

  // The instances' archive, named by its revision.
  auto inst = bn::watcher::FetchArt(s, dist.url() + "/rev/{{contRev}}.tar.gz", "contRev", "v7");
  ASSERT_TRUE(inst) << inst.error().msg;
  // The revision fills the placeholder, giving /rev/v7.tar.gz; the digest is listed under
  // v7.tar.gz, and the unpacked file is named v7.
  EXPECT_EQ(*inst, bn::util::UserDir() + "/v7");
  EXPECT_EQ(bn::test::readFile(*inst), "agent-v2");
  EXPECT_FALSE(bn::watcher::FetchArt(s, dist.url() + "/rev/{{contRev}}.tar.gz", "contRev", "../x"));
}

TEST(ReplaceFile, WritesBesideThenRenames) {
  TempDir d;
  d.write("src", "new-bytes");
  d.write("dst", "old");
  ASSERT_TRUE(bn::watcher::ReplaceFile(d.file("src"), d.file("dst")));
  EXPECT_EQ(d.read("dst"), "new-bytes");
  EXPECT_FALSE(fs::exists(d.file("dst.new")));
  EXPECT_EQ(fs::status(d.file("dst")).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // A missing source reports failure and leaves the target with the bytes of the earlier
  // successful call.
  EXPECT_FALSE(bn::watcher::ReplaceFile(d.file("none"), d.file("dst")));
  EXPECT_EQ(d.read("dst"), "new-bytes");
}

}  // namespace
