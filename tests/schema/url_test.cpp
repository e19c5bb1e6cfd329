// URLs parse as a Go peer parses them: same members, same failures.
#include "schema/url.hpp"

#include <gtest/gtest.h>

#include "schema/url_json.hpp"

namespace {

using bn::schema::ParseUrl;
using bn::schema::Url;
using bn::schema::UrlUser;

TEST(Url, ParsesIntoTheMembersGoYields) {
  struct Case {
    const char* text;
    Url want;
    const char* hostname;
    const char* port;
  };
  auto url = [](auto... members) {
    Url u;
    std::tie(u.Scheme, u.Opaque, u.Host, u.Path, u.RawPath, u.RawQuery, u.Fragment) = std::tuple(members...);
    return u;
  };
  Url withUser = url("http", "", "Host:80", "/a/b", "/a%2Fb", "q=1", "frag x");
  withUser.User = UrlUser{"User", std::string("p@ss")};
  Url forced = url("http", "", "h", "/", "", "", "");
  forced.ForceQuery = true;
  Url nameOnly = url("ftp", "", "h", "", "", "", "");
  nameOnly.User = UrlUser{"anon", std::nullopt};
  for (const Case& c : std::initializer_list<Case>{
           {"wss://gw.example.com:8443/agent", url("wss", "", "gw.example.com:8443", "/agent", "", "", ""),
            "gw.example.com", "8443"},
           {"HTTP://User:p%40ss@Host:80/a%2Fb?q=1#frag%20x", withUser, "Host", "80"},
           {"mailto:joe@x.com", url("mailto", "joe@x.com", "", "", "", "", ""), "", ""},
           {"http://[fe80::1%25en0]:8080/", url("http", "", "[fe80::1%en0]:8080", "/", "", "", ""), "fe80::1%en0",
            "8080"},
           {"//host/p", url("", "", "host", "/p", "", "", ""), "host", ""},
           {"http://h/?", forced, "h", ""},
           {"ws://host:", url("ws", "", "host:", "", "", "", ""), "host", ""},
           {"ftp://anon@h", nameOnly, "h", ""},
           {"a:b/c", url("a", "b/c", "", "", "", "", ""), "", ""},
           {"/rel?x=%zz", url("", "", "", "/rel", "", "x=%zz", ""), "", ""},
       }) {
    auto u = ParseUrl(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error().msg;
    EXPECT_EQ(*u, c.want) << c.text;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.text;
    EXPECT_EQ(u->Port(), c.port) << c.text;
  }
}

TEST(Url, FailsWithGoMessages) {
  struct Case {
    std::string text;
    const char* error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"ws://host:port", R"(parse "ws://host:port": invalid port ":port" after host)"},
           {":foo", R"(parse ":foo": missing protocol scheme)"},
           {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
           {" ws://h", R"(parse " ws://h": first path segment in URL cannot contain colon)"},
           {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
           {"http://h/%", R"(parse "http://h/%": invalid URL escape "%")"},
           {"http://%41/", R"(parse "http://%41/": invalid URL escape "%41")"},
           {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
           {"http://h\n", R"(parse "http://h\n": net/url: invalid control character in URL)"},
           {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
           {"http://u s@h/", R"(parse "http://u s@h/": net/url: invalid userinfo)"},
           {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
           {"http://h:1x/#frag", R"(parse "http://h:1x/": invalid port ":1x" after host)"},
       }) {
    auto u = ParseUrl(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error().msg, c.error);
  }
}

TEST(Url, StringFormRoundTrips) {
  for (const char* s : {"wss://gw.example.com:8443/agent", "http://User:p%40ss@Host:80/a%2Fb?q=1#frag%20x",
                        "mailto:joe@x.com", "http://h/?", "http://[fe80::1%25en0]:8080/", "//host/p", "/a%20b"}) {
    EXPECT_EQ(ParseUrl(s).value().String(), s);
  }
  // A changed path drops a raw form that no longer matches it.
  Url u = ParseUrl("https://idp:9/a%2Fb").value();
  u.Path = "/oauth/token";
  EXPECT_EQ(u.String(), "https://idp:9/oauth/token");
  Url rel;
  rel.Path = "a:b";
  EXPECT_EQ(rel.String(), "./a:b");
}

TEST(Url, JsonFormHasTheNineGoMembers) {
  Url u = ParseUrl("wss://u@h:1/p?q#f").value();
  EXPECT_EQ(bn::schema::UrlJson(u).dump(),
            R"({"Scheme":"wss","Opaque":"","User":{},"Host":"h:1","Path":"/p","RawPath":"","ForceQuery":false,)"
            R"("RawQuery":"q","Fragment":"f"})");
  auto back = bn::schema::UrlFromJson(bn::schema::UrlJson(u));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Host, "h:1");
  EXPECT_EQ(back->User, UrlUser{});  // the name never travels
}

}  // namespace
