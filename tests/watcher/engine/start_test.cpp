// How `agent -wtr` refuses settings it cannot deploy from: before any container is touched.
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "watcher/engine/engine_fixture.hpp"

namespace {

TEST(WatcherStart, IncompleteSettingsFailBeforeAnyContainer) {
  const std::string full =
      "    contRev: v1\n    contArtURL: http://127.0.0.1:1/{{contRev}}.tar.gz\n    instance: 1\n"
      "    devId: d\n    httpPort: \":57991\"\n    tcpPort: \":57990\"\n    customPort: \":57992\"\n"
      "    cpuPeriod: 100000\n    cpuQuota: 50000\n    cpuShared: 128\n    inMemory: 65536000\n";
  struct Case {
    std::string watcher;  // the section's lines, "" for none
    std::string failure;
  } cases[] = {
      {"", "missing watcher in configuration."},
      {full, "missing field(s) in the setting."},  // no swapMemory
      {"    instance: 2\n", "missing field(s) in the setting."},
  };
  auto engine = bn::test::EngineOrSkip();
  const size_t before = engine ? engine->Containers()->size() : 0;
  for (const Case& k : cases) {
    bn::test::TempDir home;
    std::string yml = "bn-config:\n  conf:\n    mod: server\n";
    if (!k.watcher.empty()) {
      yml += "  watcher:\n" + k.watcher;
    }
    home.write("w.yml", yml);
    bn::test::ProcOptions o;
    o.env = {{"HOME", home.path()}};
    auto r = bn::test::run({BN_AGENT_BIN, "-cfg", home.file("w.yml"), "-wtr"}, o, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 1) << k.failure;
    EXPECT_NE(r.out.find("main pacakge exception: " + k.failure), std::string::npos) << r.out << r.err;
  }
  if (engine) {
    EXPECT_EQ(engine->Containers()->size(), before);
  }
}

}  // namespace
