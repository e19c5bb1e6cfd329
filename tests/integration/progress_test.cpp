// The client's progress bar in a real terminal (tmux): it shows where a transfer stands while its
// sender is stopped, and the whole size once it has ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "support/tunnel.hpp"

using namespace bn::test;
using namespace std::chrono_literals;

namespace {

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// A tmux server of its own, ended with the test.
class Terminal {
 public:
  Terminal() : socket_("bn-progress-" + std::to_string(::getpid())) {}
  ~Terminal() { run({"tmux", "-L", socket_, "kill-server"}, {}, 10s); }
  RunResult start(const std::string& command) {
    return run({"tmux", "-L", socket_, "new-session", "-d", "-x", "160", "-y", "20", command}, {}, 10s);
  }
  std::string screen() { return run({"tmux", "-L", socket_, "capture-pane", "-p"}, {}, 10s).out; }
  pid_t pid() { return std::stoi(run({"tmux", "-L", socket_, "list-panes", "-F", "#{pane_pid}"}, {}, 10s).out); }

 private:
  std::string socket_;
};

// The last percentage the bar shows; -1 when it shows none.
int percent(const std::string& screen) {
  static const std::regex bar(R"(\] *(\d+) %)");
  int last = -1;
  for (auto it = std::sregex_iterator(screen.begin(), screen.end(), bar); it != std::sregex_iterator(); ++it) {
    last = std::stoi((*it)[1]);
  }
  return last;
}

TEST(TransferProgress, TheBarStandsStillWithItsSenderAndEndsAtTheWholeSize) {
  TunnelRig rig;
  RoleProc& fuse = rig.startFuseServer("s1");
  TempDir home, dir;
  const size_t size = 200u << 20;
  std::ofstream(dir.file("big.bin"), std::ios::binary) << std::string(size, 'x');
  ProcOptions o = agentEnv(home, rig.keys);
  std::string command = "cd " + quoted(dir.path()) + " && exec env";
  for (const std::string& name : o.unset) {
    command += " -u " + name;
  }
  for (const auto& [name, value] : o.env) {
    command += " " + quoted(name + "=" + value);
  }
  for (const std::string& arg : {std::string(BN_AGENT_BIN), std::string("-mod"), std::string("client"),
                                 std::string("-hst"), TunnelRig::gatewayUrl(fuse), std::string("-grp"),
                                 std::string("g1"), std::string("-aid"), std::string("c1"), std::string("-tid"),
                                 std::string("s1"), std::string("-lpt"), "127.0.0.1:" + std::to_string(freePort()),
                                 std::string("-tkn"), std::string("agent-token"), std::string("-hca"),
                                 "127.0.0.1:" + std::to_string(freePort()), std::string("-fup"),
                                 std::string("big.bin:up.bin")}) {
    command += " " + quoted(arg);
  }
  Terminal term;
  ASSERT_EQ(term.start(command).status, 0);
  // Once the bar has moved, the receiving side is stopped (so the transfer stands midway), then the
  // sender.
  ASSERT_TRUE(eventually([&] { return percent(term.screen()) > 0; }, 30s)) << term.screen();
  fuse->signal(SIGSTOP);
  const pid_t sender = term.pid();
  ::kill(sender, SIGSTOP);
  usleep(300000);
  const std::string stopped = term.screen();
  const int midway = percent(stopped);
  EXPECT_GT(midway, 0) << stopped;
  EXPECT_LT(midway, 100) << stopped;
  usleep(300000);
  EXPECT_EQ(percent(term.screen()), midway) << "the bar moved while its sender was stopped";

  fuse->signal(SIGCONT);
  ::kill(sender, SIGCONT);
  EXPECT_TRUE(eventually([&] { return percent(term.screen()) == 100; }, 60s)) << term.screen();
  const std::string done = term.screen();
  EXPECT_NE(done.find(std::to_string(size) + "/" + std::to_string(size) + " bytes"), std::string::npos) << done;
}

}  // namespace
