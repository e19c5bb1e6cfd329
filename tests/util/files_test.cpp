// File access stays below the working directory.
#include "util/files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/process.hpp"

namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(old_); }
  bn::test::TempDir dir_;
  std::filesystem::path old_;
};

TEST_F(Files, NamesAreTakenBelowTheWorkingDirectory) {
  dir_.write("etc/passwd", "ours");
  EXPECT_EQ(bn::util::ReadFile("/etc/passwd").value(), "ours");
  EXPECT_EQ(bn::util::ReadFile("etc/passwd").value(), "ours");
  EXPECT_FALSE(bn::util::ReadFile("../x"));
  EXPECT_FALSE(bn::util::ReadFile("missing"));

  ASSERT_TRUE(bn::util::SaveToFile("out.txt", "one"));
  ASSERT_TRUE(bn::util::AppendToFile("out.txt", "+two"));
  EXPECT_EQ(dir_.read("out.txt"), "one+two");
  EXPECT_FALSE(bn::util::AppendToFile("new.txt", "x"));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("new.txt")));
  EXPECT_EQ(bn::util::GetPath({"a", "b"}), std::filesystem::current_path().string() + "/a/b");
}

}  // namespace
