// How `agent -wtr` refuses settings it cannot deploy from: before any container is touched.
#include <gtest/gtest.h>

#include <cstdlib>

#include "crypto/cipher.hpp"
#include "support/process.hpp"
#include "watcher/engine/engine_fixture.hpp"

namespace {

TEST(WatcherStart, IncompleteSettingsFailBeforeAnyContainer) {
  // Holds the settings up to swapMemory, so the case that uses it as it stands shows that one
  // absent field is enough for a refusal.
  const std::string full =
      "    contRev: v1\n    contArtURL: http://127.0.0.1:1/{{contRev}}.tar.gz\n    instance: 1\n"
      "    devId: d\n    httpPort: \":57991\"\n    tcpPort: \":57990\"\n    customPort: \":57992\"\n"
      "    cpuPeriod: 100000\n    cpuQuota: 50000\n    cpuShared: 128\n    inMemory: 65536000\n";
  const std::string complete = full + "    swapMemory: 65536000\n";
  struct Case {
    std::string watcher;  // the section's lines, "" for none
    std::string failure;
    bool passphrase = false;  // a stamped passphrase in BN_CSC: the run gets as far as the provider
  } cases[] = {
      {"", "missing watcher in configuration."},
      {full, "missing field(s) in the setting."},  // no swapMemory
      {"    instance: 2\n", "missing field(s) in the setting."},
      {complete, "no oauth IdP is specified.", true},
      {complete + "    oauth2: \"  \"\n", "no oauth IdP is specified.", true},
      // nothing listens on port 1: no token
      {complete + "    oauth2: http://127.0.0.1:1\n", "invalid cred to fetch token", true},
  };
  // Set here before the passphrase is stamped and handed to the child as well, so both sides of
  // the stamp work with one key.
  const std::string cellKey = "00112233445566778899aabbccddeeff";
  ::setenv("BN_CELL_KEY", cellKey.c_str(), 1);
  const std::string stamped = bn::crypto::timeStampEnc("watcher pass" + std::string(24, ' ')).value();
  auto engine = bn::test::EngineOrSkip();
  // The engine is optional in this test: without one the refusals are still checked, and just the
  // comparison of container counts is left out.
  const size_t before = engine ? engine->Containers()->size() : 0;
  for (const Case& k : cases) {
    // A fresh home for each run keeps files written by one case from influencing the next.
    bn::test::TempDir home;
    std::string yml = "bn-config:\n  conf:\n    mod: server\n";
    // The heading is written only along with its lines, so the first case has no watcher section
    // at all, not an empty one.
    if (!k.watcher.empty()) {
      yml += "  watcher:\n" + k.watcher;
    }
    home.write("w.yml", yml);
    bn::test::ProcOptions o;
    o.env = {{"HOME", home.path()}};
    if (k.passphrase) {
      o.env.insert({{"BN_CELL_KEY", cellKey}, {"BN_CSC", stamped}});
    }
    auto r = bn::test::run({BN_AGENT_BIN, "-cfg", home.file("w.yml"), "-wtr"}, o, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 1) << k.failure;
    // The misspelled word is what the program prints, so the two have to be changed together.
    EXPECT_NE(r.out.find("main pacakge exception: " + k.failure), std::string::npos) << r.out << r.err;
  }
  if (engine) {
    // Equal counts before and after all cases show that no refused run left a container behind.
    EXPECT_EQ(engine->Containers()->size(), before);
  }
}

}  // namespace
