// Faults of the environment a running agent must ride out, with real processes on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/agent.hpp"
#include "support/standin.hpp"

namespace {

using namespace bn::test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

// User plus system CPU time the process has used.
std::chrono::duration<double> cpuTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) {
      utime = std::stol(field);
    } else if (i == 15) {
      stime = std::stol(field);
    }
  }
  return std::chrono::duration<double>(double(utime + stime) / double(::sysconf(_SC_CLK_TCK)));
}

size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
  return ec ? 0 : size_t(std::distance(it, std::filesystem::directory_iterator()));
}

// Descriptors the gateway may hold: start-up needs about half; the rest fills with connections.
constexpr int kDescriptors = 96;

// A gateway out of descriptors: one line says so, it waits without spinning, stays up and serves
// again once connections close.
TEST(Fault, GatewayOutOfDescriptorsWaitsQuietlyAndServesAgain) {
  TestDeployment deployment;
  TempDir work, home;
  StandIn service("serviceCert: service.pem\nserviceKey: service.key\ntokens:\n  - {token: gw-token}\n", false,
                  serviceIdentity(deployment), deployment.env());
  std::string port = std::to_string(freePort());
  ProcOptions o;
  o.cwd = work.path();
  o.env = deployment.env();
  o.env["HOME"] = home.path();
  o.unset = {"CF_INSTANCE_INDEX", "BN_INSTANCE_INDEX", "VCAP_APPLICATION", "HTTP_PROXY", "http_proxy"};
  std::string limit = std::to_string(kDescriptors);
  const std::string shortage = "cannot accept connections on 127.0.0.1:" + port + ": Too many open files";
  Child gw(
      {"prlimit", "--nofile=" + limit + ":" + limit, "--", BN_AGENT_BIN, "-mod", "gateway", "-zon", "z1", "-sst",
       service.url(), "-gpt", "127.0.0.1:" + port, "-hst", "ws://127.0.0.1:" + port + "/agent", "-tkn", "gw-token"},
      o);
  ASSERT_TRUE(gw.waitForOutput("gateway is listening")) << gw.out() << gw.err();

  asio::io_context io;
  std::vector<tcp::socket> held;
  tcp::endpoint gateway(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port)));
  for (int i = 0; i < kDescriptors + 8; ++i) {
    held.emplace_back(io).connect(gateway);  // the kernel completes them; the gateway accepts what it can
  }
  ASSERT_TRUE(eventually([&] { return openDescriptors(gw.pid()) >= size_t(kDescriptors); })) << gw.out();

  auto before = cpuTime(gw.pid());
  std::this_thread::sleep_for(1500ms);
  auto used = cpuTime(gw.pid()) - before;
  EXPECT_LT(used.count(), 0.5) << "the accept loop spins while starved";
  EXPECT_EQ(occurrences(gw.out(), shortage), 1u) << gw.out();
  ASSERT_TRUE(gw.running()) << gw.out() << gw.err();

  held.clear();
  EXPECT_TRUE(eventually([&] { return httpGet("http://127.0.0.1:" + port + "/health").status != 0; }, 10s)) << gw.out();
  EXPECT_TRUE(gw.waitForOutput("accepting connections on 127.0.0.1:" + port + " again")) << gw.out();
  EXPECT_EQ(occurrences(gw.out(), shortage), 1u) << gw.out();
  gw.stop(SIGINT);
}

}  // namespace
