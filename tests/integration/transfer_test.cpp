// Files moved through the tunnel by real processes: x:client -> x:gateway (TLS) -> x:server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "support/tunnel.hpp"

using namespace bn::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) {
    c = static_cast<char>(gen());
  }
  return out;
}

std::string localAddress() { return "127.0.0.1:" + std::to_string(freePort()); }

// The files of a folder whose names start with prefix.
std::vector<std::string> filesStarting(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) {
      out.push_back(name);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The hidden files a transfer writes into before its data takes its name.
std::vector<std::string> partials(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".part-") != std::string::npos) {
      out.push_back(e.path().filename().string());
    }
  }
  return out;
}

std::string outputs(std::initializer_list<RoleProc*> roles) {
  std::string all;
  for (RoleProc* r : roles) {
    all += "--- " + r->name() + "\n" + r->proc().out() + r->proc().err();
  }
  return all;
}

struct Case {
  const char* name;
  bool upload;
  size_t size;
  std::string source, target;  // as -fup or -fdw name them
  bool targetExists;           // a non-empty file stands under the target name
  std::string failure;         // "" : the transfer completes; else the client's line
};

// The same table for both pairings.
const Case kCases[] = {
    {"upload of nothing", true, 0, "empty.bin", "up-empty.bin", false, ""},
    {"upload of 300 bytes", true, 300, "small.bin", "up-small.bin", false, ""},
    {"upload of 100 MiB", true, 100u << 20, "large.bin", "up-large.bin", false, ""},
    {"upload onto an existing file", true, 300, "small.bin", "taken.bin", true, ""},
    {"download of nothing", false, 0, "down-empty.bin", "empty.bin", false, ""},
    {"download of 300 bytes", false, 300, "down-small.bin", "small.bin", false, ""},
    {"download of 100 MiB", false, 100u << 20, "down-large.bin", "large.bin", false, ""},
    {"download onto an existing file", false, 300, "down-small.bin", "mine.bin", true, ""},
    {"download of a missing file", false, 0, "missing.bin", "missing.bin", false,
     "file missing.bin exception. ftp is now terminated."},
    {"upload outside the working directory", true, 300, "small.bin", "../escape.bin", false, "file transfer refused:"},
};

// Runs every case: start(flags, cwd) starts a client that transfers once and then listens (its
// ready line); done(upload) is the line it logs once the transfer has ended.
void runCases(const std::string& serverDir, const std::function<RoleProc&(std::vector<std::string>, std::string)>& start,
              const std::function<std::string(bool)>& done, const std::function<std::string()>& logs) {
  unsigned seed = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir clientDir;
    const std::string content = bytes(c.size, seed++);
    // The sending side holds the source; the receiving side may hold the target already.
    const std::string& sendDir = c.upload ? clientDir.path() : serverDir;
    const std::string& recvDir = c.upload ? serverDir : clientDir.path();
    if (c.failure.empty() || c.upload) {
      std::ofstream(sendDir + "/" + c.source, std::ios::binary) << content;
    }
    const std::string old = "kept " + std::string(c.name);
    if (c.targetExists) {
      std::ofstream(recvDir + "/" + c.target, std::ios::binary) << old;
    }
    RoleProc* started = nullptr;
    try {
      started = &start({c.upload ? "-fup" : "-fdw", c.source + ":" + c.target}, clientDir.path());
    } catch (const std::exception& e) {
      FAIL() << e.what() << "\n" << logs();
    }
    RoleProc& client = *started;
    // The listeners start once the transfer has ended.
    if (!c.failure.empty()) {
      EXPECT_NE(client->out().find(c.failure), std::string::npos) << logs() << client->out();
      EXPECT_TRUE(filesStarting(recvDir, fs::path(c.target).filename().string()).empty()) << logs();
      EXPECT_TRUE(partials(recvDir).empty()) << logs();
      EXPECT_FALSE(fs::exists(fs::path(serverDir).parent_path() / "escape.bin"));
      continue;
    }
    EXPECT_NE(client->out().find(done(c.upload)), std::string::npos) << logs() << client->out();
    // An upload is complete at the server once the client's stream has ended there.
    std::string received = c.target;
    if (c.targetExists) {
      EXPECT_TRUE(eventually([&] { return filesStarting(recvDir, c.target + "_").size() == 1; }, 20s))
          << logs() << client->out();
      EXPECT_EQ(readFile(recvDir + "/" + c.target), old) << "the existing file was changed";
      const auto copies = filesStarting(recvDir, c.target + "_");
      ASSERT_EQ(copies.size(), 1u);
      received = copies.front();
      if (c.upload) {
        // the client hears the new name (e2)
        const std::string out = client->out();
        const size_t line = out.find("exists in target agent host, create a new file");
        ASSERT_NE(line, std::string::npos) << out;
        EXPECT_NE(out.substr(line, out.find('\n', line) - line).find(received), std::string::npos) << out;
      }
    }
    const std::string path = recvDir + "/" + received;
    EXPECT_TRUE(eventually([&] { return fs::exists(path) && partials(recvDir).empty(); }, 20s))
        << logs() << client->out();
    ASSERT_TRUE(fs::exists(path));
    const std::string got = readFile(path);
    EXPECT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content) << "the bytes differ";
  }
}

// x:client -> x:gateway -> x:server: uploads and downloads arrive byte-identical; an existing file
// keeps its bytes and the data goes to a renamed copy; a missing file or a name outside the working
// directory ends the transfer with nothing under the target name. The pairing time is far shorter
// than the large transfers: it must not cut them.
TEST(XTransfer, FilesArriveWholeUnderTheirNamesOrNotAtAll) {
  XTunnelRig rig(std::map<std::string, std::string>{{"BN_PAIRING_TIMEOUT_MS", "600"}});
  RoleProc& gw = rig.startGateway({{"g1", {rig.user.uid, rig.relay.uid}}});
  RoleProc& server = rig.startServer(gw, "g1", rig.resourceAddress);
  runCases(
      server.cwd(),
      [&](std::vector<std::string> flags, std::string cwd) -> RoleProc& {
        return rig.startClient(gw, rig.user, "g1", rig.relay.uid, localAddress(), flags, cwd);
      },
      [](bool upload) { return upload ? "file upload completed." : "file download completed."; },
      [&] { return outputs({&gw, &server}); });
}

// client -> gw:server, which is the server side itself: the same table, and TCP through it to the
// resource. gw:server has no pairing to wait for; a client that asks for nothing within the
// (shortened) pairing time leaves, one that transfers for longer does not.
TEST(FuseServerTransfer, FilesArriveWholeAndTcpReachesTheResource) {
  TunnelRig rig(std::map<std::string, std::string>{{"BN_PAIRING_TIMEOUT_MS", "300"}});
  RoleProc& fuse = rig.startFuseServer("s1");
  runCases(
      fuse.cwd(),
      [&](std::vector<std::string> flags, std::string cwd) -> RoleProc& {
        return rig.startClient(fuse, "c1", "s1", flags, cwd);
      },
      [](bool) { return "file transfer request completed."; }, [&] { return outputs({&fuse}); });

  RoleProc& tcp = rig.startClient(fuse, "c2", "s1");
  EXPECT_TRUE(rig.roundTrip(tcp)) << outputs({&fuse, &tcp});
  RunResult echo = rig.probe({"echo", tcp.address(), std::to_string(1 << 20)});
  EXPECT_EQ(echo.status, 0) << echo.out << echo.err << outputs({&fuse, &tcp});
  EXPECT_TRUE(eventually([&] { return TunnelRig::leftovers(fuse).empty(); }, 10s)) << TunnelRig::leftovers(fuse);
}

// A download cut short (the server side stopped, then killed, midway) leaves nothing under the
// target name: the size d3 announced never arrived.
TEST(FuseServerTransfer, ACutDownloadLeavesNothingUnderItsName) {
  TunnelRig rig;
  RoleProc& fuse = rig.startFuseServer("s1");
  std::ofstream(fuse.cwd() + "/big.bin", std::ios::binary) << bytes(200u << 20, 7);
  TempDir home, dir;
  ProcOptions o = agentEnv(home, rig.keys);
  o.cwd = dir.path();
  Child client({BN_AGENT_BIN, "-mod", "client", "-hst", TunnelRig::gatewayUrl(fuse), "-grp", "g1", "-aid", "c1", "-tid",
                "s1", "-lpt", localAddress(), "-tkn", "agent-token", "-hca", localAddress(), "-fdw", "big.bin:big.bin"},
               o);
  // Stopped as soon as the first bytes have arrived.
  bool midway = false;
  for (int i = 0; i < 20000 && !midway; ++i) {
    for (const std::string& p : partials(dir.path())) {
      std::error_code ec;
      midway = midway || fs::file_size(dir.file(p), ec) > 0;
    }
    if (!midway) {
      usleep(1000);
    }
  }
  fuse->signal(SIGSTOP);
  ASSERT_TRUE(midway) << client.out() << fuse->out();
  fuse->stop(SIGKILL);
  ASSERT_TRUE(client.waitForOutput("file transfer request completed.")) << client.out();
  if (client.out().find("was not received whole:") == std::string::npos) {
    GTEST_SKIP() << "the whole file arrived before the server side was stopped";
  }
  EXPECT_FALSE(fs::exists(dir.file("big.bin"))) << client.out();
  EXPECT_TRUE(partials(dir.path()).empty());
}

// The receiving end failing to store a download leaves nothing under the target name and says
// why: writes refused past 1 MiB (a file-size limit, as a full disk or a quota refuses them, with
// the limit's signal ignored so that the write itself fails), and a folder the receiver may not
// write into (the client runs as nobody in a folder of root's).
TEST(FuseServerTransfer, AReceiverThatCannotStoreKeepsNothingUnderTheName) {
  if (::geteuid() != 0 || run({"sh", "-c", "command -v setpriv"}).status != 0) {
    GTEST_SKIP() << "needs root and setpriv to run the receiver as another user";
  }
  TunnelRig rig;
  RoleProc& fuse = rig.startFuseServer("s1");
  std::ofstream(fuse.cwd() + "/big.bin", std::ios::binary) << bytes(8u << 20, 11);
  struct Failure {
    const char* name;
    std::string wrapper;  // runs the agent: "$@" holds its command line
    std::string reason;   // in the client's output
  };
  const Failure failures[] = {
      {"writes refused past 1 MiB", "trap '' XFSZ; ulimit -f 1024; exec \"$@\"", "File too large"},
      {"a folder the receiver may not write into",
       "exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$@\"", "Permission denied"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    TempDir home, dir;
    // Both readable by anyone; the folder stays writable by root alone.
    fs::permissions(home.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    ProcOptions o = agentEnv(home, rig.keys);
    o.cwd = dir.path();
    Child client({"sh", "-c", f.wrapper, "sh", BN_AGENT_BIN, "-mod", "client", "-hst", TunnelRig::gatewayUrl(fuse),
                  "-grp", "g1", "-aid", "c1", "-tid", "s1", "-lpt", localAddress(), "-tkn", "agent-token", "-hca",
                  localAddress(), "-fdw", "big.bin:got.bin"},
                 o);
    EXPECT_TRUE(client.waitForOutput(f.reason)) << client.out() << client.err();
    EXPECT_TRUE(eventually([&] { return filesStarting(dir.path(), "got.bin").empty() && partials(dir.path()).empty(); },
                           5s))
        << client.out();
  }
  EXPECT_TRUE(eventually([&] { return TunnelRig::leftovers(fuse).empty(); }, 10s)) << TunnelRig::leftovers(fuse);
}

// What is not served says so: a plain gateway refuses a transfer (it would pour the file into the
// resource), and gw:server refuses a -gpt with a host, which it could not serve.
TEST(FuseServerTransfer, WhatIsNotServedIsRefusedWithItsReason) {
  TunnelRig rig;
  RoleProc& gw = rig.startGateway();
  TempDir dir;
  dir.write("small.bin", "data");
  RoleProc& client = rig.startClient(gw, "c1", "s1", {"-fup", "small.bin:up.bin"}, dir.path());
  EXPECT_NE(client->out().find("error while adding the client inst."), std::string::npos) << client->out();
  EXPECT_TRUE(eventually([&] { return gw->out().find("is not relayed by a gateway") != std::string::npos; }, 5s))
      << gw->out();

  TempDir home;
  const std::string gpt = "127.0.0.1:" + std::to_string(freePort());
  RunResult r = run(rig.fuseServerArgs("s1", gpt), agentEnv(home, rig.keys), 20s);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("\":7990\" or \"7990\""), std::string::npos) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find(gpt), std::string::npos) << r.out << r.err;
}

}  // namespace
