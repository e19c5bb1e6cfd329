// The oauth2 mode through the interface every mode has: a start whose failure is its result, and a
// stop that closes the listener and drains.
#include "oauth2/oa2mode.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "support/logcapture.hpp"
#include "support/process.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace {

using namespace std::chrono_literals;

class OAuth2Lifecycle : public testing::Test {
 protected:
  void SetUp() override { rt_.start(); }
  std::shared_ptr<bn::oauth2::OAuth2Mode> mode(const std::string& port, bool tls = false) {
    auto m = bn::oauth2::OAuth2Mode::NewOAuth2Mode(&noGroups_, "v1.1beta.kestrel.2736", rt_, port, tls);
    EXPECT_TRUE(m);
    return *m;
  }
  bn::Result<> start(bn::util::Mode& m) { return bn::util::waitFor(rt_.io().get_executor(), m.Start()); }

  bn::test::LogCapture logs_;
  std::vector<YAML::Node> noGroups_;
  bn::util::Runtime rt_{2};
};

TEST_F(OAuth2Lifecycle, StopClosesTheListenerAndDrains) {
  auto m = mode("0");
  auto started = start(*m);
  ASSERT_TRUE(started) << started.error().msg;
  ASSERT_GT(m->port(), 0);
  EXPECT_TRUE(bn::test::accepts(m->port()));
  // Nothing has stopped yet: a drain waits its whole limit.
  EXPECT_FALSE(bn::util::waitFor(rt_.io().get_executor(), m->Drain(50ms)));

  m->Stop();
  EXPECT_TRUE(bn::util::waitFor(rt_.io().get_executor(), m->Drain(2s)));
  EXPECT_FALSE(bn::test::accepts(m->port()));
}

TEST_F(OAuth2Lifecycle, StartFailuresAreItsResult) {
  auto running = mode("0");
  ASSERT_TRUE(start(*running));
  const std::string port = std::to_string(running->port());

  auto taken = start(*mode(port));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().msg, "failed launch in oauth mode. err:listen tcp :" + port + ": bind: Address already in use");
  // Without an owner there is no key pair for TLS.
  auto tls = start(*mode("0", true));
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().msg, "tls keypair is invalid.");
  running->Stop();
}

}  // namespace
