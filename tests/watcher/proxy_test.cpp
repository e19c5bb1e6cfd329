// Which instance the proxy watcher sends a request to.
#include "watcher/proxy.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using bn::watcher::Ratings;

TEST(LowestRating, SmallestCounterBelowTheCeiling) {
  struct Case {
    std::map<std::string, int64_t> table;
    std::vector<std::string> allowed;
  } cases[] = {
      {{}, {""}},
      {{{"x0", 3}, {"x1", 1}, {"x2", 2}}, {"x1"}},
      {{{"x0", 999999999}}, {""}},
      {{{"x0", 999999999}, {"x1", 999999998}}, {"x1"}},
      {{{"x0", 5}, {"x1", 5}}, {"x0", "x1"}},
  };
  for (const Case& k : cases) {
    const std::string got = bn::watcher::getTheLowestRatingHost(k.table);
    EXPECT_NE(std::find(k.allowed.begin(), k.allowed.end(), got), k.allowed.end()) << got;
  }
}

TEST(ProxyRatings, HeaderNamesTheInstanceElseTheLowestRatingTakesIt) {
  Ratings r({{"x0", "101.101.16.1"}, {"x1", "101.101.16.2"}, {"x2", "101.101.16.3"}});
  struct Case {
    std::optional<std::string> header;
    std::string id;
  };
  // The header's last ":" piece picks; an unknown one is balanced like a request without it.
  const Case cases[] = {
      {std::string("webui:x1"), "x1"}, {std::string("x1"), "x1"}, {std::string("a:b:x2"), "x2"},
      {std::string("x9"), "x0"},       {std::nullopt, "x0"},       {std::string(""), "x2"},
  };
  for (const Case& k : cases) {
    auto [id, ip] = r.Choose(k.header ? std::optional<std::string_view>(*k.header) : std::nullopt);
    EXPECT_EQ(id, k.id) << (k.header ? *k.header : "(none)");
    EXPECT_EQ(ip, "101.101.16." + std::to_string(id[1] - '0' + 1));
  }
  EXPECT_EQ(r.Snapshot(), (std::map<std::string, int64_t>{{"x0", 2}, {"x1", 2}, {"x2", 2}}));

  // Two requests without the header over equal counters go to both instances.
  Ratings two({{"x0", "a"}, {"x1", "b"}});
  EXPECT_NE(two.Choose(std::nullopt).first, two.Choose(std::nullopt).first);
  EXPECT_EQ(Ratings({}).Choose(std::nullopt), (std::pair<std::string, std::string>{}));
}

// Concurrent requests lose no update and keep the spread even.
TEST(ProxyRatings, ConcurrentChoicesLoseNoUpdate) {
  Ratings r({{"x0", "a"}, {"x1", "b"}, {"x2", "c"}});
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&r] {
      for (int i = 0; i < 300; ++i) {
        (void)r.Choose(std::nullopt);
      }
    });
  }
  for (auto& t : ts) {
    t.join();
  }
  for (const auto& [id, n] : r.Snapshot()) {
    EXPECT_EQ(n, 400) << id;
  }
}

}  // namespace
