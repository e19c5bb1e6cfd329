// Random identifiers, list lookups and the host's network identity.
#include "util/helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include "util/netinfo.hpp"

namespace {

using namespace bn::util;

TEST(Helpers, RandomIdsUseTheirAlphabetAndSurviveConcurrency) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (auto& id : ids) {
    threads.emplace_back([&id] {
      for (int i = 0; i < 2000; ++i) {
        id += RandStringRunes(10);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  std::set<char> seen;
  for (const auto& id : ids) {
    ASSERT_EQ(id.size(), 20000u);
    EXPECT_EQ(id.find_first_not_of(letters), std::string::npos);
    seen.insert(id.begin(), id.end());
  }
  EXPECT_EQ(seen.size(), 62u);  // every letter and digit turns up
  EXPECT_NE(ids[0], ids[1]);
  std::string digits = RandStringRunes(4000, true);
  EXPECT_EQ(digits.find_first_not_of("1234567890"), std::string::npos);
  EXPECT_EQ(std::set<char>(digits.begin(), digits.end()).size(), 10u);
  EXPECT_EQ(RandStringRunes(0), "");
}

TEST(Helpers, ListLookupsTrimAsTheyShould) {
  const std::vector<std::string> list = {" a ", "b", "c\t"};
  EXPECT_TRUE(StringInSlice("a", list));
  EXPECT_TRUE(StringInSlice(" c ", list));
  EXPECT_FALSE(StringInSlice("d", list));
  // posString trims only the text: entries are compared as written.
  EXPECT_EQ(posString(list, " b "), 1);
  EXPECT_EQ(posString(list, "a"), -1);
  EXPECT_EQ(posString(list, "c"), -1);
  EXPECT_EQ(Split("a  b", ' '), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Split("", ','), (std::vector<std::string>{""}));
}

TEST(Helpers, RedactUrlHidesOnlyThePassword) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://user:s3cret@svc.example:8443/api?q=1", "https://user:xxxxx@svc.example:8443/api?q=1"},
      {"http://user:p%40ss@host", "http://user:xxxxx@host"},
      {"http://user@host/x", "http://user@host/x"},  // no password to hide
      {"http://host/path@x:y", "http://host/path@x:y"},  // '@' after the authority is not user information
      {"http://a:b@c:d@host/", "http://a:xxxxx@host/"},  // the last '@' of the authority ends it
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactUrl(c.in), c.out) << c.in;
  }
}

TEST(Helpers, NetworkIdentityIsConsistent) {
  auto addrs = GetCurrentIPAddrs();
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), "127.0.0.1"), addrs.end());
  if (auto ip = ExternalIP()) {
    EXPECT_FALSE(ip->starts_with("127."));
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), *ip), addrs.end());
  } else {
    EXPECT_EQ(ip.error().msg, "IP address info restricted.");
  }
  std::string mac = MacAddr();
  EXPECT_TRUE(mac.empty() || std::regex_match(mac, std::regex("([0-9a-f]{2}:)+[0-9a-f]{2}"))) << mac;
  EXPECT_NE(mac, "00:00:00:00:00:00");
  EXPECT_NE(GetGRId(), 0u);
}

}  // namespace
