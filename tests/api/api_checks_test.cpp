// The api mode's pure checks: which configuration an operation may run, where a request's token is.
#include <gtest/gtest.h>

#include "api/apimode.hpp"
#include "api/ops_config.hpp"
#include "api/token_search.hpp"
#include "settings/confset.hpp"

namespace {
using namespace bn;
using Kind = api::TokenSources::Kind;

// The template is made from the values of an empty command line with four of them changed. The
// first three must fall back, so an operation does not take over the api mode's own mode or
// configuration file.
TEST(OperationConfig, RefusedKeysAreNeitherInheritedNorAccepted) {
  const settings::FlagTable& flags = settings::CLI_FLAGS();
  settings::ConfMap own = settings::ParseFlags(flags, {}, "agent").values;
  own["_md"] = std::string("api");
  own["_pg"] = true;
  own["_cf"] = std::string("api.yml");
  own["_ap"] = std::string("8080");
  const settings::ConfMap tmpl = api::OperationTemplate(flags, own);
  EXPECT_EQ(tmpl.at("_md"), settings::ConfValue(std::string("agent")));
  EXPECT_EQ(tmpl.at("_pg"), settings::ConfValue(false));
  EXPECT_EQ(tmpl.at("_cf"), settings::ConfValue(std::string()));
  EXPECT_EQ(tmpl.at("_ap"), settings::ConfValue(std::string("8080")));  // the rest is inherited

  struct Case {
    const char* json;
    bool accepted;
  };
  // A refused key may be named only with a value that changes nothing: plg false passes, plg true
  // does not. The last row names mod twice, and a leading client does not get it through.
  const Case cases[] = {
      {R"({"mod": "client", "lpt": ":1"})", true},
      {R"({"mod": "client", "plg": false, "cfg": ""})", true},  // defaults do nothing
      {R"({"mod": "client", "plg": true})", false},
      {R"({"mod": "client", "fup": "a:b"})", false},
      {R"({"mod": "client", "out": "p"})", false},
      {R"({"mod": "client", "vfy": true})", false},
      {R"({"mod": "client", "env": true})", false},
      {R"({"mod": "client", "wtr": true})", false},
      {R"({"mod": "api"})", false},
      {R"({"mod": "client", "mod": "oauth2"})", false},
  };
  for (const Case& c : cases) {
    // A fresh set for each row, so no value from the previous JSON carries over.
    settings::ConfigSet cs(flags, tmpl);
    auto loaded = cs.LoadFromJSON(c.json);
    // Loading has to succeed even for the refused rows: the refusal is the check's work, and
    // *loaded below needs a value.
    ASSERT_TRUE(loaded) << c.json;
    auto checked = api::CheckOperationConfig(flags, *loaded);
    EXPECT_EQ(bool(checked), c.accepted) << c.json;
  }
}

TEST(OperationConfig, PathRevision) {
  // Four parts lose the last two: v1, 1beta, kestrel, 2736 leaves v1.1beta. Five parts leave
  // three, while a name of just two parts is kept whole.
  EXPECT_EQ(api::PathRevision("v1.1beta.kestrel.2736"), "v1.1beta");
  EXPECT_EQ(api::PathRevision("a.b.c.d.e"), "a.b.c");
  EXPECT_EQ(api::PathRevision("a.b"), "a.b");
}

TEST(TokenSearch, FirstSourceThatHoldsSomething) {
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> fields;
    Kind kind;
    std::string code, state, header;
    std::optional<std::string> cookie;
  };
  // The cookie is reported apart from kind, so it can be found with Kind::None. A filled auth_code
  // wins over the rest; if it is empty, code and state count and come out crossed: code=c lands in
  // state. Authorization counts only when sent exactly twice, and the second value is taken.
  const Case cases[] = {
      {"nothing", "/v/webui", {}, Kind::None, "", "", "", std::nullopt},
      {"cookie alone", "/v/webui", {{"Cookie", "a=1; bn-config=tok"}}, Kind::None, "", "", "", "tok"},
      {"other cookie", "/v/webui", {{"Cookie", "bn-configx=tok"}}, Kind::None, "", "", "", std::nullopt},
      {"auth code first", "/v/webui?code=c&state=s&auth_code=ac", {{"Authorization", "1"}, {"Authorization", "2"}},
       Kind::AuthCode, "ac", "", "", std::nullopt},
      {"empty auth code", "/v/webui?auth_code=&code=c&state=s", {}, Kind::Crossed, "s", "c", "", std::nullopt},
      {"code without state", "/v/webui?code=c", {}, Kind::None, "", "", "", std::nullopt},
      {"two fields", "/v/webui", {{"Authorization", "first"}, {"Authorization", "second"}}, Kind::Header, "", "",
       "second", std::nullopt},
      {"one field", "/v/webui", {{"Authorization", "only"}}, Kind::None, "", "", "", std::nullopt},
      {"three fields", "/v/webui", {{"Authorization", "1"}, {"Authorization", "2"}, {"Authorization", "3"}},
       Kind::None, "", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    net::Request req{net::http::verb::get, c.target, 11};
    for (const auto& [k, v] : c.fields) {
      // insert adds a field where set would replace it, so repeated Authorization fields stay
      // separate.
      req.insert(k, v);
    }
    api::TokenSources s = api::FindTokenSources(req, "bn-config");
    EXPECT_EQ(s.kind, c.kind) << c.name;
    EXPECT_EQ(s.code, c.code) << c.name;
    EXPECT_EQ(s.state, c.state) << c.name;
    EXPECT_EQ(s.header, c.header) << c.name;
    EXPECT_EQ(s.cookie, c.cookie) << c.name;
  }
}

}  // namespace
