#include "schema/service.hpp"

#include <gtest/gtest.h>

using namespace bn::schema;

namespace {

TEST(ServiceRecords, KeysMatchExactlyOrIgnoringCaseAndBadMembersStayEmpty) {
  TokenStatus st;
  EXPECT_TRUE(ParseJson(R"({"STATUS":"192001","Code":"c","devid":"d","other":1})", st));
  EXPECT_EQ(st.Status, "192001");
  EXPECT_EQ(st.Code, "c");
  EXPECT_EQ(st.DevId, "d");

  TokenStatus twice;
  EXPECT_TRUE(ParseJson(R"({"status":"first","Status":"second"})", twice));
  EXPECT_EQ(twice.Status, "second");

  Token tk;
  auto r = ParseJson(R"({"access_token":"at","expires_in":"3600","TokenStatus":{"status":"s"},"jti":null})", tk);
  EXPECT_FALSE(r);  // expires_in is text: the rest is still read
  EXPECT_EQ(tk.AccessToken, "at");
  EXPECT_EQ(tk.ExpiresIn, 0);
  EXPECT_EQ(tk.TokenStatus.Status, "s");

  EXPECT_FALSE(ParseJson("[1]", st));
  EXPECT_FALSE(ParseJson("{not json", tk));
}

TEST(ServiceRecords, GatewayReportsRoundTrip) {
  GatewayReport in;
  in.GatewayList.emplace();
  (*in.GatewayList)["aa:bb:x0"] = GatewayInfo{"aa:bb", "z1", "x0", 1700000000, true, "https://gw:1", "https://gw:1"};
  in.EncryptedData = std::string("\x01\x02\xff", 3);
  std::string text = ToJson(in);
  EXPECT_EQ(text,
            R"({"glist":{"aa:bb:x0":{"gtwId":"aa:bb","zone":"z1","refId":"x0","timeCreated":1700000000,"active":true,)"
            R"("CFRoutingURL":"https://gw:1","CFURL":"https://gw:1"}},"data":"AQL/"})");
  GatewayReport out;
  ASSERT_TRUE(ParseJson(text, out));
  ASSERT_TRUE(out.GatewayList);
  EXPECT_EQ(*out.GatewayList, *in.GatewayList);
  EXPECT_EQ(out.EncryptedData, in.EncryptedData);

  GatewayReport none;
  EXPECT_TRUE(ParseJson(R"({"glist":null,"data":null})", none));
  EXPECT_FALSE(none.GatewayList);
  EXPECT_EQ(ToJson(none), R"({"glist":null,"data":null})");
}

}  // namespace
