// The connect-request record as it travels in the "bn-config" header, and how a role builds it.
#include "service/connect_request.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "settings/config.hpp"

namespace {

using bn::settings::ClientSettings;
using bn::service::ConnectRecord;
using bn::service::ConnectRequest;
using bn::service::ConnectRequestFromJson;
using bn::service::ToJson;
using nlohmann::ordered_json;
using namespace std::chrono;

// What a client sends on a connect request.
ConnectRequest clientRecord() {
  ConnectRequest c;
  c.CompressionLevel = -2;
  c.OperationType = "b0";
  c.ResourceAddress = "127.0.0.1:5000";
  c.ResourceNetwork = "tcp";
  c.Id = "agent-1";
  c.CFToken = "tok\"en";
  c.ClientType = "client";
  c.TargetServerId = "srv-1";
  c.Version = "v1.1beta.kestrel.2736";
  c.GatewayHost = bn::schema::ParseUrl("wss://gw.example.com:8443/agent").value();
  c.GroupID = "grp-1";
  c.LastUsage = 42;
  c.LastReport = system_clock::time_point(seconds(1709618828) + milliseconds(500));
  c.Ip = {"10.0.0.5", "", "fe80::1"};
  c.ReferenceID = "x0";
  return c;
}

// The client's settings and live state behind that record.
ClientSettings clientSettings() {
  ClientSettings c;
  c.CompressionLevel = -2;
  c.Id = "agent-1";
  c.live->setToken("tok\"en");
  c.ClientType = "client";
  c.TargetServerId = "srv-1";
  c.Version = "v1.1beta.kestrel.2736";
  c.GatewayHost = bn::schema::ParseUrl("wss://gw.example.com:8443/agent").value();
  c.GroupID = "grp-1";
  c.live->LastUsage = 42;
  c.live->LastReport = system_clock::time_point(seconds(1709618828) + milliseconds(500));
  c.ReferenceID = "x0";
  // Never sent.
  c.ClientSecret = "secret";
  c.LocalPort = ":7990";
  c.Zone = "zone";
  c.GatewayID = "gw";
  c.live->setPublicKey("pk");
  return c;
}

const char* const kGolden =
    R"({"compressionLevel":-2,"op":"b0","resourceAddress":"127.0.0.1:5000","resourceNetwork":"tcp","VLAN":false,)"
    R"("id":"agent-1","CFToken":"tok\"en","clientType":"client","bindId":"","targetServerId":"srv-1",)"
    R"("version":"v1.1beta.kestrel.2736","ghost":{"Scheme":"wss","Opaque":"","User":null,"Host":"gw.example.com:8443",)"
    R"("Path":"/agent","RawPath":"","ForceQuery":false,"RawQuery":"","Fragment":""},"groupId":"grp-1",)"
    R"("report":{"lastUsage":42,"lastReport":"2024-03-05T06:07:08.5Z"},"ip":["10.0.0.5","","fe80::1"],"refId":"x0"})";

TEST(ConnectRequestJson, ClientRecordMatchesGoldenMemberByMember) {
  std::string text = ToJson(clientRecord());
  ordered_json got = ordered_json::parse(text), want = ordered_json::parse(kGolden);
  ASSERT_EQ(got.size(), want.size());
  auto g = got.begin();
  for (auto w = want.begin(); w != want.end(); ++w, ++g) {
    EXPECT_EQ(g.key(), w.key());
    EXPECT_EQ(g->type(), w->type()) << w.key();
    EXPECT_EQ(g->dump(), w->dump()) << w.key();
  }
  EXPECT_EQ(text, kGolden);
}

TEST(ConnectRequestJson, FreshRecordWritesGoZeroValues) {
  ordered_json j = ordered_json::parse(ToJson(ConnectRequest{}));
  EXPECT_EQ(j["report"]["lastReport"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["ghost"]["User"], nullptr);
  EXPECT_EQ(j["ip"], ordered_json::array());
  // A URL with user information says only that there is one.
  ConnectRequest c;
  c.GatewayHost = bn::schema::ParseUrl("wss://user:pw@gw:1").value();
  EXPECT_EQ(ordered_json::parse(ToJson(c))["ghost"]["User"], ordered_json::object());
}

TEST(ConnectRequestJson, ReadsBackWhatItWrites) {
  auto c = ConnectRequestFromJson(ToJson(clientRecord()));
  ASSERT_TRUE(c) << c.error().msg;
  ConnectRequest want = clientRecord();
  EXPECT_EQ(c->CompressionLevel, -2);
  EXPECT_EQ(c->OperationType, want.OperationType);
  EXPECT_EQ(c->ResourceAddress, want.ResourceAddress);
  EXPECT_EQ(c->ResourceNetwork, want.ResourceNetwork);
  EXPECT_EQ(c->Id, want.Id);
  EXPECT_EQ(c->CFToken, want.CFToken);
  EXPECT_EQ(c->ClientType, want.ClientType);
  EXPECT_EQ(c->TargetServerId, want.TargetServerId);
  EXPECT_EQ(c->Version, want.Version);
  EXPECT_EQ(c->GatewayHost, want.GatewayHost);
  EXPECT_EQ(c->GroupID, want.GroupID);
  EXPECT_EQ(c->LastUsage, 42);
  EXPECT_EQ(c->LastReport, want.LastReport);
  EXPECT_EQ(c->Ip, want.Ip);
  EXPECT_EQ(c->ReferenceID, "x0");
}

TEST(ConnectRequestJson, ReadsLenientlyLikeAGoPeer) {
  // Unknown members (newer Go URL fields among them), nulls, other letter case, offsets in times.
  auto c =
      ConnectRequestFromJson(R"({"ID":"a","clienttype":"server","extra":{"x":[1,2]},"bindId":null,"op":"b0","op":"c0",)"
                             R"("ghost":{"Scheme":"ws","Host":"h:1","OmitHost":false,"RawFragment":"","User":{}},)"
                             R"("report":{"lastReport":"2024-03-05T08:07:08.25+02:00"},"ip":null,"refId":"x1"})");
  ASSERT_TRUE(c) << c.error().msg;
  EXPECT_EQ(c->Id, "a");
  EXPECT_EQ(c->ClientType, "server");
  EXPECT_EQ(c->OperationType, "c0");
  EXPECT_EQ(c->GatewayHost.Host, "h:1");
  EXPECT_TRUE(c->GatewayHost.User.has_value());
  EXPECT_EQ(c->LastReport, system_clock::time_point(seconds(1709618828) + milliseconds(250)));
  EXPECT_EQ(bn::service::TimeText(c->LastReport), "2024-03-05T06:07:08.25Z");
  EXPECT_TRUE(c->Ip.empty());

  struct Bad {
    const char* json;
    const char* error;
  };
  for (const Bad& b : std::initializer_list<Bad>{
           {R"({"id":5})", "json: cannot unmarshal number into Go struct field Config.id of type string"},
           {R"({"compressionLevel":1.5})",
            "json: cannot unmarshal number 1.5 into Go struct field Config.compressionLevel of type int64"},
           {R"({"VLAN":"true"})", "json: cannot unmarshal string into Go struct field Config.VLAN of type bool"},
           {R"({"ghost":"ws://h"})", "json: cannot unmarshal string into Go struct field Config.ghost of type url.URL"},
           {R"({"report":{"lastReport":"yesterday"}})",
            "parsing time \"yesterday\" as \"2006-01-02T15:04:05Z07:00\": cannot parse"},
           {R"([1])", "json: cannot unmarshal array into Go value of type conf.Config"},
       }) {
    auto r = ConnectRequestFromJson(b.json);
    ASSERT_FALSE(r) << b.json;
    EXPECT_EQ(r.error().msg, b.error);
  }
  EXPECT_FALSE(ConnectRequestFromJson("{\"id\":"));
}

TEST(ConnectRecord, CarriesTheSettingsAndTheCurrentTokenAndUsage) {
  ClientSettings settings = clientSettings();
  ConnectRequest r = ConnectRecord(settings, *settings.live, "client");
  r.OperationType = "b0";
  r.ResourceAddress = "127.0.0.1:5000";
  r.ResourceNetwork = "tcp";
  r.Ip = {"10.0.0.5", "", "fe80::1"};
  EXPECT_EQ(ToJson(r), kGolden);

  // The kind is the connection's own; the live state is read when the record is built.
  settings.live->setToken("renewed");
  settings.live->LastUsage = 7;
  ConnectRequest super = ConnectRecord(settings, *settings.live, "admin");
  EXPECT_EQ(super.ClientType, "admin");
  EXPECT_EQ(super.CFToken, "renewed");
  EXPECT_EQ(super.LastUsage, 7);
  EXPECT_EQ(r.CFToken, "tok\"en");
  EXPECT_EQ(settings.ClientType, "client");
}

}  // namespace
