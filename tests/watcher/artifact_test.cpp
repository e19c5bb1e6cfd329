#include "watcher/artifact.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/logcapture.hpp"
#include "support/standin.hpp"
#include "util/branding.hpp"

namespace fs = std::filesystem;
using bn::test::TempDir;

namespace {

class Artifact : public testing::Test {
 protected:
  void SetUp() override {
    oldHome_ = bn::util::Branding().USER_MAIN;
    bn::util::Branding().USER_MAIN = home_.path();
    fs::create_directories(bn::util::UserDir());
  }
  // USER_MAIN outlives the fixture; left as it is, it would point later tests at this test's home.
  void TearDown() override { bn::util::Branding().USER_MAIN = oldHome_; }

  // A real tar.gz holding one file.
  static std::string archive(const std::string& content) {
    TempDir src;
    src.write("agent-bin", content);
    auto r = bn::test::run({"tar", "czf", src.file("agent.tar.gz"), "-C", src.path(), "agent-bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    return src.read("agent.tar.gz");
  }

  TempDir home_;
  std::string oldHome_;
};

TEST_F(Artifact, UnpacksOnlyWhatA2xxAnswerDelivered) {
  bn::test::StandIn dist("serviceCert: c.pem\nanswers:\n  - {path: /dist/agent.tar.gz, file: agent.tar.gz}\n", false,
                         {{"c.pem", "PEM"}, {"agent.tar.gz", archive("binary-v2")}});
  std::string target = bn::util::UserDir() + "/agent";

  auto path = bn::watcher::ArtOps("agent.tar.gz", "agent", dist.url() + "/dist/agent.tar.gz");
  ASSERT_TRUE(path) << path.error().msg;
  EXPECT_EQ(*path, target);
  EXPECT_EQ(bn::test::readFile(target), "binary-v2");

  // A missing archive: the old target is gone, nothing new is unpacked, the answer body is not kept.
  bn::test::LogCapture log;
  auto missing = bn::watcher::ArtOps("agent.tar.gz", "agent", dist.url() + "/dist/other.tar.gz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "bad status: 404");
  EXPECT_FALSE(fs::exists(target));
  // The archive file itself remains but is empty: it holds neither the earlier download nor the
  // body of the 404.
  EXPECT_EQ(fs::file_size(bn::util::UserDir() + "/agent.tar.gz"), 0u);
  EXPECT_TRUE(log.has("[error download file stream bad status: 404]")) << log.all();

  // A target that cannot be created.
  auto noDir = bn::watcher::DownloadArt(dist.url() + "/dist/agent.tar.gz", home_.file("no/such/dir/a.tar.gz"));
  ASSERT_FALSE(noDir);
  EXPECT_TRUE(log.has("error create target file")) << log.all();
}

}  // namespace
