// The pieces of a file transfer that need no tunnel: the names it may use, the size it reads, and
// the file it receives.
#include "tunnel/transfer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <filesystem>

#include "support/process.hpp"
#include "tunnel/control.hpp"

using namespace bn::tunnel;
using bn::test::TempDir;
namespace fs = std::filesystem;

namespace {

TEST(TransferNames, OnlyNamesBelowTheWorkingDirectoryAreTaken) {
  struct Case {
    std::string name;
    bool taken;
  };
  const Case cases[] = {
      {"data.bin", true},       {"in/data.bin", true},  {"a..b", true},        {"..a", true},
      {"with space", true},     {"", false},            {"/etc/passwd", false}, {"..", false},
      {"../data.bin", false},   {"in/../../x", false},  {"in/..", false},      {"./data.bin", false},
      {"in//data.bin", false},  {"in/", false},         {"a\nb", false},       {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.name + "'");
    auto r = ResolveTransferName(c.name);
    EXPECT_EQ(r.has_value(), c.taken) << (r ? *r : r.error().msg);
    if (r) {
      EXPECT_EQ(*r, c.name);
    }
  }
}

TEST(TransferNames, ARequestIsSplitAtItsColons) {
  auto r = ParseTransfer(true, " report.txt : copy.txt ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, "report.txt");
  EXPECT_EQ(r->target, "copy.txt");
  EXPECT_EQ(r->remoteName(), "copy.txt");
  // A drive letter's colon splits the value too; pieces after the second do not count.
  auto drive = ParseTransfer(false, "C:\\data.bin:local.bin");
  ASSERT_TRUE(drive);
  EXPECT_EQ(drive->source, "C");
  EXPECT_EQ(drive->remoteName(), "C");
  auto one = ParseTransfer(true, "report.txt");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().msg, "runtime error: index out of range [1] with length 1");
}

// Every message that carries a name that fits is a ping's size at most, even a renamed copy's e2;
// one byte more, and some message would not be.
TEST(TransferNames, ANameFitsOnlyWhenEveryMessageCarryingItFits) {
  auto longest = [](const std::string& name) {
    const std::string copy = RenamedCopy(name, 9999999999, 99);
    size_t most = 0;
    for (const std::string& m :
         {ComposeControl({{MSG_CODE, FILE_NAME}, {RESPNSE_DATA, name}, {BIND_ID, "0123456789"}}),
          ComposeControl({{MSG_CODE, FILE_RENAMED}, {RESPNSE_DATA, copy}, {BIND_ID, "0123456789"}})}) {
      most = std::max(most, m.size());
    }
    return most;
  };
  for (char c : {'a', '"'}) {
    SCOPED_TRACE(std::string(1, c));
    size_t n = 1;
    while (NameFitsMessages(std::string(n, c))) {
      EXPECT_LE(longest(std::string(n, c)), MAX_CONTROL_PAYLOAD);
      ++n;
    }
    EXPECT_GT(n, 1u) << "no name fits at all";
    EXPECT_GT(longest(std::string(n, c)), MAX_CONTROL_PAYLOAD);
  }
}

TEST(TransferSizes, OnlyDecimalInt64Reads) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"300", 300},
      {"104857600", 104857600},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1a", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    auto r = ReadFileSize(c.text);
    ASSERT_EQ(r.has_value(), c.value.has_value());
    if (r) {
      EXPECT_EQ(*r, *c.value);
    }
  }
}

class ReceivingFileTest : public testing::Test {
 protected:
  TempDir dir;
  const std::chrono::system_clock::time_point at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  std::string path(const std::string& name) const { return dir.file(name); }
  // The names in the folder, hidden ones too.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The data goes to the target when it is missing or empty, else to the first free renamed copy;
// what was there stays as it was.
TEST_F(ReceivingFileTest, TheTargetOrTheFirstFreeRenamedCopyReceives) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before;  // files and contents
    std::string receives;
  };
  const Case cases[] = {
      {"missing", {}, "t"},
      {"empty", {{"t", ""}}, "t"},
      {"not empty", {{"t", "old"}}, "t_1700000000"},
      {"its copy taken too", {{"t", "old"}, {"t_1700000000", "older"}}, "t_1700000000_2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    for (const auto& [n, content] : c.before) {
      d.write(n, content);
    }
    auto f = ReceivingFile::Open(d.file("t"), at);
    ASSERT_TRUE(f) << f.error().msg;
    EXPECT_EQ((*f)->name(), d.file(c.receives));
    EXPECT_EQ((*f)->renamed(), c.receives != "t");
    ASSERT_TRUE((*f)->Write("new "));
    ASSERT_TRUE((*f)->Write("data"));
    ASSERT_TRUE((*f)->Commit());
    EXPECT_EQ(d.read(c.receives), "new data");
    for (const auto& [n, content] : c.before) {
      if (n != c.receives) {
        EXPECT_EQ(d.read(n), content) << n;
      }
    }
    struct stat st {};
    ASSERT_EQ(::stat(d.file(c.receives).c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR) << "received files are created 0755";
  }
}

// Two transfers in the same second to one existing file never share a name.
TEST_F(ReceivingFileTest, TransfersInOneSecondGetNamesOfTheirOwn) {
  dir.write("t", "old");
  auto first = ReceivingFile::Open(path("t"), at);
  auto second = ReceivingFile::Open(path("t"), at);
  ASSERT_TRUE(first && second);
  EXPECT_NE((*first)->name(), (*second)->name());
  ASSERT_TRUE((*second)->Write("2"));
  ASSERT_TRUE((*first)->Write("1"));
  ASSERT_TRUE((*first)->Commit());
  ASSERT_TRUE((*second)->Commit());
  EXPECT_EQ(dir.read("t_1700000000"), "1");
  EXPECT_EQ(dir.read("t_1700000000_2"), "2");
}

// Until it is committed, nothing with data stands under the name; abandoned, nothing stays but
// what was there before.
TEST_F(ReceivingFileTest, AnAbandonedTransferLeavesNothingUnderItsName) {
  dir.write("empty", "");
  for (const std::string name : {"missing", "empty"}) {
    SCOPED_TRACE(name);
    {
      auto f = ReceivingFile::Open(path(name), at);
      ASSERT_TRUE(f);
      ASSERT_TRUE((*f)->Write(std::string(1000, 'x')));
      EXPECT_EQ(fs::file_size(path(name)), 0u) << "data under the name before the end";
    }  // dropped without Commit
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"empty"}));
  EXPECT_EQ(dir.read("empty"), "");
  // A folder that is not there, or a name that is a folder, is refused at once.
  EXPECT_FALSE(ReceivingFile::Open(path("no/such/file"), at));
  fs::create_directory(path("sub"));
  EXPECT_FALSE(ReceivingFile::Open(path("sub"), at));
  EXPECT_FALSE(SendingFile::Open(path("sub")));
  EXPECT_FALSE(SendingFile::Open(path("missing")));
}

TEST(TransferProgressBar, ShowsBytesPercentRateAndTimeLeft) {
  using namespace std::chrono_literals;
  const std::string half = TransferProgress::Bar(50 << 20, 100 << 20, 5s);
  EXPECT_NE(half.find(" 50 % 52428800/104857600 bytes 10.0 MiB/s 00:05 left"), std::string::npos) << half;
  const std::string done = TransferProgress::Bar(100 << 20, 100 << 20, 10s);
  EXPECT_NE(done.find("100 % 104857600/104857600 bytes"), std::string::npos) << done;
  EXPECT_EQ(done.substr(0, 32), "[" + std::string(30, '#') + "]") << done;
  EXPECT_NE(TransferProgress::Bar(0, 0, 0s).find("100 %"), std::string::npos) << "an empty file is whole at once";
}

}  // namespace
