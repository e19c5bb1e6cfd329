#include "schema/health.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <regex>

using namespace bn::schema;

namespace {

// Memory figures vary; everything else is golden.
std::string withoutMemory(const std::string& text) {
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) {
    keys.push_back(k);
  }
  static const char* kMem[] = {"Alloc", "TotalAlloc", "Sys", "Lookups", "Mallocs", "Frees",
                               "HeapAlloc", "HeapSys", "HeapIdle", "HeapInuse", "HeapReleased", "HeapObjects"};
  std::string order;
  for (const auto& k : keys) {
    bool mem = false;
    for (const char* m : kMem) {
      mem |= k == m;
    }
    if (mem) {
      EXPECT_TRUE(j[k].is_number_float()) << k;
      j.erase(k);
      if (order.empty() || order.back() != 'M') {
        order += 'M';
      }
    } else {
      order += "," + k;
    }
  }
  return order + " " + j.dump();
}

TEST(HealthRecords, TimesAreRfc3339WithTrimmedNanoseconds) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using namespace std::chrono;
  TimePoint t = TimePoint(seconds(1577836800)) + nanoseconds(120000000);
  EXPECT_EQ(FormatTime(t), "2020-01-01T00:00:00.12Z");
  EXPECT_EQ(FormatTime(TimePoint(seconds(1577836800))), "2020-01-01T00:00:00Z");
  EXPECT_EQ(FormatTime(TimePoint{}), "0001-01-01T00:00:00Z");
  ::setenv("TZ", "UTC-2", 1);
  ::tzset();
  EXPECT_EQ(FormatTime(TimePoint(seconds(1577836800)) + nanoseconds(1)), "2020-01-01T02:00:00.000000001+02:00");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

TEST(HealthRecords, EmptyGatewayGolden) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  ProcessFacts p{"v1.1beta.kestrel.2736", "0.0.0.0", 42, {7, {}}};
  std::string gw = SystemGwyJson(p, "aa:bb", "x0", 3, {}, std::vector<SuperConns>{}, std::vector<ClientPool>{});
  EXPECT_EQ(withoutMemory(gw),
            ",Version,GatewayID,RefID,IP,PID,NumOfConnSinceLaunch,Sessions,SuperConns,ClientPoolM,Report "
            R"({"Version":"v1.1beta.kestrel.2736","GatewayID":"aa:bb","RefID":"x0","IP":"0.0.0.0","PID":42,)"
            R"("NumOfConnSinceLaunch":3,"Sessions":{},"SuperConns":[],"ClientPool":[],)"
            R"("Report":{"lastUsage":7,"lastReport":"0001-01-01T00:00:00Z"}})");
  std::string gws = SystemGWServerJson(p, "aa:bb", "x0", 0, {}, std::nullopt);
  EXPECT_NE(gws.find(R"("Sessions":{},"ClientPool":null,"Alloc":)"), std::string::npos) << gws;
}

TEST(HealthRecords, AgentReportsGolden) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using namespace std::chrono;
  TimePoint t(seconds(1577836800));
  ProcessFacts p{"v", "10.0.0.1", 1, {0, t}};
  std::string clt = SystemCltJson(p, "agent-1", std::vector<RequestDetail>{{"agent-1", "B", "T", "G", t}},
                                  std::vector<ClientSession>{});
  EXPECT_EQ(withoutMemory(clt),
            "M,Report,Version,IP,PID,AID,RequestPool,Sessions "
            R"({"Report":{"lastUsage":0,"lastReport":"2020-01-01T00:00:00Z"},"Version":"v","IP":"10.0.0.1","PID":1,)"
            R"("AID":"agent-1","RequestPool":[{"id":"agent-1","bindId":"B","targetId":"T","groupId":"G",)"
            R"("timeCreated":"2020-01-01T00:00:00Z"}],"Sessions":[]})");
  std::string srv = SystemSrvJson(p, std::vector<ServerPool>{{"B", "C", t}}, std::nullopt, "x0", "srv", "ws://gw/agent");
  EXPECT_EQ(withoutMemory(srv),
            "M,Report,ServerPool,SConnList,Version,IP,PID,RefID,AID,GatewayURL "
            R"({"Report":{"lastUsage":0,"lastReport":"2020-01-01T00:00:00Z"},"ServerPool":[{"bindId":"B","owerId":"C",)"
            R"("timeCreated":"2020-01-01T00:00:00Z"}],"SConnList":null,"Version":"v","IP":"10.0.0.1","PID":1,)"
            R"("RefID":"x0","AID":"srv","GatewayURL":"ws://gw/agent"})");
}

}  // namespace
