// Plugins are real child processes that receive their own entry.
#include "plugin/plugin.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/process.hpp"
#include "util/base64.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes its arguments, one a line, and where its standard input comes from, into <dir>/<first arg>.
const char* const kPluginScript = R"(#!/bin/sh
out="$(dirname "$0")/$1"
readlink /proc/$$/fd/0 > "$out.stdin"
for a in "$@"; do printf '%s\n' "$a"; done > "$out.tmp"
mv "$out.tmp" "$out"
echo "noise on standard output"
)";

// Each test works in its own temporary directory, because plugins.yml is opened by its bare name
// from the working directory. That directory belongs to the whole process, so tests of this
// fixture cannot run side by side in one process.
class Plugins : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir_.path());
    dir_.write("plug.sh", kPluginScript);
    ::chmod(dir_.file("plug.sh").c_str(), 0755);
    // Lines may arrive from a thread of the runtime while the test reads them, so the sink and
    // lines() both take mu_.
    bn::util::SetConsoleSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_ += std::string(l) + "\n";
    });
  }
  void TearDown() override {
    // The sink captures this, so it has to go before the fixture does. A test's Runtime is a local
    // and is already destroyed at this point.
    bn::util::SetConsoleSink({});
    fs::current_path(old_);
  }
  std::string lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Waits until the condition holds or the limit passes; the condition's last answer.
  template <class Cond>
  static bool waitUntil(Cond cond, std::chrono::seconds limit) {
    // The condition is asked before the time is checked, so it is asked at least once, and once
    // more after the last sleep even if the limit passed meanwhile.
    for (auto end = std::chrono::steady_clock::now() + limit; !cond();) {
      if (std::chrono::steady_clock::now() >= end) {
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // The scripts write under a .tmp name and rename the file when done, so a file that exists under
  // its final name is complete.
  bool waitForFile(const std::string& name) {
    return waitUntil([&] { return fs::exists(dir_.file(name)); }, 30s);
  }
  // A timeout is not reported: the log is returned as it stands, and the caller's own expectation
  // then fails.
  std::string waitForLine(const std::string& text) {
    waitUntil([&] { return lines().find(text) != std::string::npos; }, 10s);
    return lines();
  }
  bn::test::TempDir dir_;
  fs::path old_;
  std::mutex mu_;
  std::string lines_;
};

TEST_F(Plugins, OnlyTheActiveEntryStartsAfterTheDelayWithItsOwnEntry) {
  // The command is split at each single blank, so the two blanks before tail produce an empty
  // argument. The port is quoted to make it a text, while retries is left a plain number.
  dir_.write("plugins.yml",
             "bn-plugin:\n"
             "  metrics:\n"
             "    status: active\n"
             "    command: " +
                 dir_.file("plug.sh") +
                 " active  tail\n"
                 "    port: \"8080\"\n"
                 "    retries: 3\n"
                 "    tags: [a, b]\n"
                 "  idle:\n"
                 "    status: inactive\n"
                 "    command: " +
                 dir_.file("plug.sh") + " inactive\n");
  bn::util::Runtime rt;
  rt.start();
  // Taken before the call, so the measured time covers the whole delay and cannot come out too
  // short.
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(bn::plugin::StartPlugins(rt));
  ASSERT_TRUE(waitForFile("active")) << lines();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(bn::plugin::PLG_LOAD_DELAY_SEC));

  std::vector<std::string> args;
  std::istringstream in(dir_.read("active"));
  for (std::string l; std::getline(in, l);) {
    args.push_back(l);
  }
  // Three arguments come from the command; the -plg marker and the plugin's entry, as YAML in
  // Base64, are added behind them.
  ASSERT_EQ(args.size(), 5u) << dir_.read("active");
  EXPECT_EQ(args[0], "active");
  EXPECT_EQ(args[1], "");  // two blanks in a row
  EXPECT_EQ(args[2], "tail");
  EXPECT_EQ(args[3], "-plg");
  YAML::Node entry = YAML::Load(bn::util::Base64Decode(args[4]).value());
  EXPECT_EQ(entry["status"].as<std::string>(), "active");
  // yaml-cpp gives a quoted scalar the tag "!" and a plain one "?", so this shows that the quotes
  // survived the trip.
  EXPECT_EQ(entry["port"].Tag(), "!");  // still a text
  EXPECT_EQ(entry["port"].as<std::string>(), "8080");
  EXPECT_EQ(entry["retries"].as<int>(), 3);
  EXPECT_EQ(entry["tags"][1].as<std::string>(), "b");
  // The entry has status, command, port, retries and tags: it arrives whole, with nothing added to
  // it.
  EXPECT_EQ(entry.size(), 5u);
  EXPECT_EQ(dir_.read("active.stdin"), "/dev/null\n");

  // The exit is noticed; the inactive plugin neither ran nor was mentioned.
  std::string log = waitForLine("plugin metrics has exited.");
  EXPECT_NE(log.find("[plugin: metrics initialising..]"), std::string::npos) << log;
  EXPECT_NE(log.find("[plugin: metrics loaded.]"), std::string::npos);
  EXPECT_NE(log.find("[plugin metrics has exited.]"), std::string::npos);
  EXPECT_EQ(log.find("idle"), std::string::npos);
  // The script's echo goes to its standard output, which must not end up in the agent's log.
  EXPECT_EQ(log.find("noise"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_.file("inactive")));
}

// A plugin starts with standard input, output and error only: a socket or file of the agent that it
// inherited would outlive the agent (a listener kept open blocks the next start).
TEST_F(Plugins, APluginInheritsNothingBeyondTheStandardDescriptors) {
  // ls is a child of the script and lists its own descriptors, so it shows what the plugin was
  // given and passed on.
  dir_.write("fds.sh", "#!/bin/sh\nls -l /proc/self/fd > \"$(dirname \"$0\")/fds.tmp\"\nmv \"$(dirname \"$0\")/fds.tmp\" \"$(dirname \"$0\")/fds\"\n");
  ::chmod(dir_.file("fds.sh").c_str(), 0755);
  dir_.write("plugins.yml", "bn-plugin:\n  fds:\n    status: active\n    command: " + dir_.file("fds.sh") + "\n");
  // Opened the way Asio and most libraries open them: inherited by default.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // No bind is needed: listening on an unbound socket makes the system pick a free port.
  ASSERT_EQ(::listen(listener, 1), 0);
  int file = ::open(dir_.file("plugins.yml").c_str(), O_RDONLY);
  ASSERT_GE(file, 0);

  bn::util::Runtime rt;
  rt.start();
  ASSERT_TRUE(bn::plugin::StartPlugins(rt, 10ms));
  // The result is kept and asserted only after both descriptors are closed, because a failed
  // ASSERT leaves the test at once.
  const bool ran = waitForFile("fds");
  ::close(listener);
  ::close(file);
  ASSERT_TRUE(ran) << lines();
  // Each line "... <fd> -> <target>"; ls's own directory handle is the only one above 2.
  std::istringstream in(dir_.read("fds"));
  int count = 0;
  for (std::string l; std::getline(in, l);) {
    const size_t arrow = l.find(" -> ");
    // ls -l starts with a line for the total, which has no arrow and is passed over.
    if (arrow == std::string::npos) {
      continue;
    }
    const std::string target = l.substr(arrow + 4);
    // Searching back from just before the arrow finds the blank in front of the number: in "... 3
    // -> /proc/12/fd" the text between the two blanks is "3".
    const size_t sp = l.rfind(' ', arrow - 1);
    const int fd = std::stoi(l.substr(sp + 1, arrow - sp - 1));
    ++count;
    if (fd > 2) {
      EXPECT_EQ(target.rfind("/proc/", 0), 0u) << "inherited descriptor " << fd << " -> " << target;
    }
  }
  // Descriptors 0, 1 and 2 and the handle of ls make four; a lower count would mean that a
  // standard descriptor was missing.
  EXPECT_EQ(count, 4) << dir_.read("fds");
}

TEST_F(Plugins, AFailedStartEndsTheLoadingAndIsLogged) {
  dir_.write("plugins.yml",
             "bn-plugin:\n"
             "  broken:\n"
             "    status: active\n"
             "    command: ./no-such-program\n");
  bn::util::Runtime rt;
  rt.start();
  // The start itself succeeds, since the command is run later on the runtime; its failure shows up
  // in the log alone.
  ASSERT_TRUE(bn::plugin::StartPlugins(rt, 10ms));
  std::string log = waitForLine("no-such-program");
  EXPECT_NE(log.find("exec: \"./no-such-program\": No such file or directory"), std::string::npos) << log;
  EXPECT_EQ(log.find("loaded."), std::string::npos);
}

TEST_F(Plugins, TheFileMustCarryTheHeader) {
  // This runtime is not started, so the error must come from the call itself and not from work
  // queued on it.
  bn::util::Runtime rt;
  auto none = bn::plugin::StartPlugins(rt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg, "open plugins.yml: No such file or directory");
  dir_.write("plugins.yml", "other:\n  x: {}\n");
  EXPECT_EQ(bn::plugin::NewPlugin("bn-plugin").error().msg, "invalid plugin header.bn-plugin");
  // The header is present here, but it holds a list where named entries are needed.
  dir_.write("plugins.yml", "bn-plugin: [a]\n");
  EXPECT_FALSE(bn::plugin::NewPlugin("bn-plugin"));
  dir_.write("plugins.yml", "bn-plugin: {a: [\n");
  auto broken = bn::plugin::NewPlugin("bn-plugin");
  ASSERT_FALSE(broken);
  // Only the beginning is compared, because the line number and the rest of the text come from the
  // YAML parser.
  EXPECT_EQ(broken.error().msg.rfind("yaml: line ", 0), 0u) << broken.error().msg;
  // An entry without a text status ends the loading.
  dir_.write("plugins.yml", "bn-plugin:\n  x:\n    command: true\n");
  // NewPlugin accepts this file, as the header and its map are in order; the missing status comes
  // out as an exception from Load, not as a failed result.
  EXPECT_THROW(bn::plugin::NewPlugin("bn-plugin")->Load(), bn::Failure);
}

}  // namespace
