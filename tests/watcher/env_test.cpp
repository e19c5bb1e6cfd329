// The persisted environment record in the per-user directory.
#include "watcher/env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/process.hpp"
#include "util/branding.hpp"

namespace {

using bn::watcher::Env;
using bn::watcher::GetEnv;

TEST(EnvRecord, ReadsTheFileUntilARecordIsSavedThenKeepsIt) {
  bn::test::TempDir home;
  bn::util::Branding().USER_MAIN = home.path();
  std::filesystem::create_directories(bn::util::UserDir());
  const std::string file = bn::util::UserDir() + "/.env";

  EXPECT_EQ(GetEnv(), Env{});
  home.write(".bn/.env", bn::watcher::EncodeEnv({"daemon-1", "watcher-1"}));
  EXPECT_EQ(GetEnv(), (Env{"daemon-1", "watcher-1"}));
  // A damaged file gives what was read before the damage.
  std::string bytes = bn::watcher::EncodeEnv({"daemon-2", "watcher-2"});
  home.write(".bn/.env", bytes.substr(0, bytes.size() - 3));
  EXPECT_EQ(GetEnv(), (Env{"daemon-2", ""}));
  home.write(".bn/.env", "garbage");
  EXPECT_EQ(GetEnv(), Env{});

  const std::string odd("w\n\0x", 4);
  std::filesystem::remove(file);
  ::umask(022);
  ASSERT_TRUE(bn::watcher::SetEnv({"d", odd}));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::filesystem::remove(file);
  EXPECT_EQ(GetEnv(), (Env{"d", odd}));

  // A failed save keeps the earlier record.
  bn::util::Branding().USER_MAIN = home.file("missing");
  EXPECT_FALSE(bn::watcher::SetEnv({"e", "f"}));
  EXPECT_EQ(GetEnv(), (Env{"d", odd}));
}

TEST(EnvRecord, EncodingSkipsUnknownMembers) {
  Env e;
  std::string bytes = bn::watcher::EncodeEnv({"a", "b"});
  // A member added by a later version: name "Extra", value "zz".
  bytes += std::string(
      "\x05"
      "Extra"
      "\x02"
      "zz");
  ASSERT_TRUE(bn::watcher::DecodeEnv(bytes, e));
  EXPECT_EQ(e, (Env{"a", "b"}));
}

}  // namespace
