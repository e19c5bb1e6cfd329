#include "util/log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "support/process.hpp"
#include "util/branding.hpp"

using namespace bn::util;
namespace fs = std::filesystem;

namespace {

// Captures console lines and points the per-user directory at a temporary home.
class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    oldHome_ = Branding().USER_MAIN;
    Branding().USER_MAIN = home_.path();
    ::unsetenv("CF_INSTANCE_INDEX");
    ::unsetenv("BN_INSTANCE_INDEX");
    SetConsoleSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
  }
  void TearDown() override {
    SetConsoleSink(nullptr);
    Branding().USER_MAIN = oldHome_;
    Init("agent", false);
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<fs::path> logFiles() {
    std::vector<fs::path> out;
    if (fs::exists(UserDir())) {
      for (auto& e : fs::directory_iterator(UserDir())) {
        out.push_back(e.path());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  bn::test::TempDir home_;
  std::string oldHome_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LogTest, LineFormatAndTags) {
  struct Case {
    const char* mode;
    const char* cf;
    const char* bn;
    const char* tag;
  };
  const Case cases[] = {
      {"client", nullptr, nullptr, " [BN Client x0] "},
      {"x:gateway", nullptr, "7", " [BN X:Gateway 7] "},
      {"gw:server", "2", "7", " [BN GW:Server 2] "},
      {"agent", "2", nullptr, " [BN Agent] "},
      {"nonsense", nullptr, nullptr, " [BN Agent] "},
  };
  for (const Case& c : cases) {
    c.cf ? ::setenv("CF_INSTANCE_INDEX", c.cf, 1) : ::unsetenv("CF_INSTANCE_INDEX");
    c.bn ? ::setenv("BN_INSTANCE_INDEX", c.bn, 1) : ::unsetenv("BN_INSTANCE_INDEX");
    Init(c.mode, false);
    EXPECT_EQ(Tag(), c.tag);
  }
  ::unsetenv("CF_INSTANCE_INDEX");
  ::unsetenv("BN_INSTANCE_INDEX");
  Init("client", false);
  InfoLog("Rev:", VERSION);
  ErrLog("n", 42, true, bn::err("boom"), std::vector<std::string>{"a", "b"});
  DbgLog("hidden");
  BNLog("plain");
  auto l = lines();
  ASSERT_EQ(l.size(), 3u);
  std::regex line(R"( \[BN Client x0\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[Rev: v1\.1beta\.kestrel\.2736\]\n)");
  EXPECT_TRUE(std::regex_match(l[0], line)) << l[0];
  EXPECT_NE(l[1].find("[n 42 true boom [a b]]\n"), std::string::npos) << l[1];
  EXPECT_EQ(l[2], "[plain]\n");
  EXPECT_TRUE(logFiles().empty()) << "no file without debug mode";
}

TEST_F(LogTest, DebugLinesGoOnlyToTheFile) {
  Init("server", true);
  InfoLog("shown");
  DbgLog("only", "file");
  ASSERT_EQ(lines().size(), 1u);
  auto files = logFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(server\.\d+\.connectivity\.log)")));
  std::string text = bn::test::readFile(files[0]);
  EXPECT_NE(text.find(" [BN Server x0] "), std::string::npos);
  EXPECT_NE(text.find("[[shown]]\n"), std::string::npos);
  EXPECT_NE(text.find(" [BN Server x0 Dbg] "), std::string::npos);
  EXPECT_NE(text.find("[[only file]]\n"), std::string::npos);
}

TEST_F(LogTest, SwitchesToANewFileBeyondTheLimit) {
  Init("gateway", true);
  InfoLog("first");
  auto files = logFiles();
  ASSERT_EQ(files.size(), 1u);
  // Exactly the limit: still appended to.
  auto grow = [&](std::uintmax_t size) { fs::resize_file(files[0], size); };
  grow(LOGSIZE);
  InfoLog("at limit");
  EXPECT_EQ(logFiles().size(), 1u);
  grow(LOGSIZE + 1);
  InfoLog("next");  // within the same second: a new name, no loop
  InfoLog("again");
  auto after = logFiles();
  ASSERT_EQ(after.size(), 2u);
  std::string fresh = bn::test::readFile(after[0] == files[0] ? after[1] : after[0]);
  EXPECT_NE(fresh.find("[[next]]"), std::string::npos);
  EXPECT_NE(fresh.find("[[again]]"), std::string::npos);
  bool warned = false;
  for (const auto& l : lines()) {
    warned |= l.find("exceeds the maximum log size ( 5242880 ). A new log file has been hence created 5242880") !=
              std::string::npos;
  }
  EXPECT_TRUE(warned);
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  Init("client", true);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        InfoLog("thread", t, "line", i, std::string(100, 'x'));
      }
    });
  }
  for (auto& t : ts) {
    t.join();
  }
  auto files = logFiles();
  ASSERT_EQ(files.size(), 1u);
  std::string text = bn::test::readFile(files[0]);
  size_t count = 0;
  std::regex whole(R"( \[BN Client x0\] \S+ \S+ \[\[thread \d line \d+ x{100}\]\])");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    EXPECT_TRUE(std::regex_match(text.substr(pos, nl - pos), whole));
    ++count;
    pos = nl + 1;
  }
  EXPECT_EQ(count, 800u);
}

TEST_F(LogTest, PanicRecoveryNamesTheFailure) {
  Init("client", false);
  PanicRecovery(std::make_exception_ptr(std::runtime_error("bad thing")), "worker");
  PanicRecovery(std::make_exception_ptr(42), "worker");
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_NE(l[0].find("[worker bad thing]"), std::string::npos);
  EXPECT_NE(l[1].find("[worker unknown error]"), std::string::npos);
}

}  // namespace
