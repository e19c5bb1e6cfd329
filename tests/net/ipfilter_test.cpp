/*
 * Checks which addresses an IP filter lets through, given an allow list and a block list, and what
 * it logs on the way. A table runs single addresses and comma-separated chains through Validate.
 * Another test reads the log through a console sink that lives as long as its Captured object. The
 * last one pairs a forwarded header with the socket's peer, where either can cause a refusal.
 */
#include "net/ipfilter.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "util/log.hpp"

using namespace bn::net;
using namespace bn::util;

namespace {

struct Captured {
  // Guards lines, which the sink appends to and saw() reads, possibly on different threads.
  std::mutex mu;
  std::vector<std::string> lines;
  Captured() {
    SetConsoleSink([this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
  }
  // The sink holds this, so it must be removed before the members go.
  ~Captured() { SetConsoleSink(nullptr); }
  // Matches a substring of any line since construction, as lines is never cleared.
  bool saw(const std::string& text) {
    std::lock_guard lk(mu);
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

TEST(IpFilterTest, Table) {
  const IpFilter defaults{{"0.0.0.0/0", "::/0"}, {}};
  // The leading space is deliberate: the entry must still block 2001:db8::9.
  const IpFilter blocked{{"0.0.0.0/0", "::/0"}, {"203.0.113.9", " 2001:db8::9"}};
  // The unparsable middle entry must not disable the valid ones on either side.
  const IpFilter narrow{{"10.0.0.0/8", "bad/99", "fd00::/8"}, {}};
  struct Case {
    // Bound to a temporary in the last two rows, whose lifetime the braced initialisation extends
    // to that of cases.
    const IpFilter& f;
    std::string chain;
    bool allowed;
  };
  const Case cases[] = {
      {defaults, "198.51.100.7:5000", true},
      {defaults, "[2001:db8::1]:443", true},
      {defaults, "198.51.100.7", true},  // no port: still checked
      {blocked, "203.0.113.9:1", false},
      {blocked, "[2001:db8::9]:1", false},
      {blocked, "203.0.113.10:1", true},
      {narrow, "10.1.2.3:1, 127.0.0.1:2", true},    // an allowed client behind a loopback proxy
      {narrow, "127.0.0.1:2, 192.0.2.1:1", false},  // loopback, then an address outside the list
      {narrow, "[::1]:99", true},
      {narrow, "[fd00::5]:1", true},
      {narrow, "192.0.2.1:1", false},
      {narrow, "not-an-ip:1", false},
      {IpFilter{{}, {}}, "10.0.0.1:1", false},  // an empty allow list refuses all but loopback
      {IpFilter{{}, {}}, "127.0.0.1:1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.f.Validate(c.chain), c.allowed) << c.chain;
  }
}

TEST(IpFilterTest, LogsMalformedAddressesAndBadEntries) {
  // Installed before the filter is built, so that lines logged during construction are caught too.
  Captured cap;
  // An IPv4 prefix ends at 32, so /33 is invalid.
  IpFilter f{{"10.0.0.0/8", "1.2.3.4/33"}, {}};
  EXPECT_FALSE(f.Validate("garbage"));
  EXPECT_TRUE(cap.saw("ip mulformatted:  garbage"));
  EXPECT_TRUE(cap.saw("the request port might not be specified. continuing validation.."));
  EXPECT_TRUE(f.Validate("10.9.9.9:1"));
  EXPECT_TRUE(cap.saw("ip passed filtering with x-forward-for."));
  EXPECT_FALSE(f.Validate("11.0.0.1:1"));
  EXPECT_TRUE(cap.saw("invalid CIDR address: 1.2.3.4/33"));
  EXPECT_TRUE(cap.saw("ip is prohibited."));
}

TEST(IpFilterTest, ForgedForwardedHeaderCannotLiftABlockedPeer) {
  IpFilter f{{"0.0.0.0/0", "::/0"}, {"203.0.113.9"}};
  // The header claims loopback, yet the blocked peer decides.
  EXPECT_FALSE(f.ValidateRequest("127.0.0.1", "203.0.113.9:4000"));
  EXPECT_TRUE(f.ValidateRequest("198.51.100.1", "127.0.0.1:4000"));  // a local proxy forwarding an allowed client
  EXPECT_FALSE(f.ValidateRequest("203.0.113.9", "127.0.0.1:4000"));
  // With an empty header the peer alone is judged.
  EXPECT_TRUE(f.ValidateRequest("", "198.51.100.1:1"));
}

}  // namespace
