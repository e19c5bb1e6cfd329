// Unpacking archives made by the real tar program.
#include "watcher/archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using bn::watcher::Decompress;

class Archive : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(out());
    fs::create_directories(src());
  }
  std::string out() const { return tmp_.file("deep/out"); }
  std::string src() const { return tmp_.file("src"); }
  // Runs tar in dir, the archive written into the output directory.
  void tar(const std::string& dir, const std::string& archive, std::vector<std::string> args) {
    std::vector<std::string> argv = {"tar", "-C", dir, "-czPf", out() + "/" + archive};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = bn::test::run(argv);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  bn::test::TempDir tmp_;
};

TEST_F(Archive, EveryRegularFileGoesToTheTarget) {
  tmp_.write("src/agent", "first");
  tmp_.write("src/sub/notes.txt", "second");
  tar(src(), "a.tar.gz", {"agent", "sub"});
  auto r = Decompress(out() + "/a.tar.gz", "agent-new");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, out() + "/agent-new");
  // Files land on the target in archive order; directories are created by their own names.
  EXPECT_EQ(bn::test::readFile(*r), "second");
  EXPECT_TRUE(fs::is_directory(out() + "/sub"));
  EXPECT_FALSE(fs::exists(out() + "/agent"));
  EXPECT_EQ(fs::status(*r).permissions() & fs::perms::group_all, fs::perms::none);

  // Unpacking again meets the directory made the first time.
  auto again = Decompress(out() + "/a.tar.gz", "agent-new");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().msg, "mkdir " + out() + "/sub/: File exists");

  // A directory-only archive has no file to name.
  fs::create_directories(src() + "/empty");
  tar(src(), "d.tar.gz", {"empty"});
  EXPECT_EQ(Decompress(out() + "/d.tar.gz", "t").value(), "");
}

TEST_F(Archive, RefusesEntriesThatLeaveTheDirectory) {
  tmp_.write("abs", "x");
  tmp_.write("src/inner/keep", "k");
  tmp_.write("src/x", "evil");
  // Unpacked in deep/out, "../x" would be deep/x.
  tar(src() + "/inner", "up.tar.gz", {"keep", "../x"});
  auto r = Decompress(out() + "/up.tar.gz", "t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "ExtractTarGz: refused entry name: ../x");
  EXPECT_FALSE(fs::exists(tmp_.file("deep/x")));
  tar(src(), "abs.tar.gz", {tmp_.file("abs")});
  auto a = Decompress(out() + "/abs.tar.gz", "t");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().msg, "ExtractTarGz: refused entry name: " + tmp_.file("abs"));
}

TEST_F(Archive, OtherKindsAndBadFilesFail) {
  fs::create_symlink("agent", src() + "/link");
  tar(src(), "l.tar.gz", {"link"});
  auto l = Decompress(out() + "/l.tar.gz", "t");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().msg, "ExtractTarGz: uknown type: 2 in link");

  tmp_.write("src/f", "data");
  ASSERT_EQ(bn::test::run({"tar", "-C", src(), "-cf", out() + "/plain.tar", "f"}).status, 0);
  EXPECT_FALSE(Decompress(out() + "/plain.tar", "t"));
  EXPECT_FALSE(fs::exists(out() + "/t"));

  auto missing = Decompress(out() + "/none.tar.gz", "t");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "open " + out() + "/none.tar.gz: No such file or directory");
}

}  // namespace
