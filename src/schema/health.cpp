/*
 * Builds the JSON health reports from plain records, the process facts and memory figures sampled
 * during the call. Each public report function fills one ordered object and dumps it to text;
 * since that object keeps insertion order, the order of the assignments and helper calls is the
 * order of the keys in the output. The two gateway reports share their opening keys and their
 * client pool through common helpers. Optional lists go through one template, and times are
 * written by FormatTime().
 */
#include "schema/health.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>

namespace bn::schema {
using nlohmann::ordered_json;

std::string FormatTime(TimePoint t) {
  // A default time point equals the clock's epoch, so a field that was never set prints as the
  // zero time, and so does the exact epoch instant.
  if (t == TimePoint{}) {
    return "0001-01-01T00:00:00Z";
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so times before the epoch need a borrow: half a second before
  // it gives secs 0 and frac -500000000, which become -1 and 500000000.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09ld", frac);
    std::string fs = f;
    // frac is not zero here, so the loop stops at a digit at the latest: 500000000 is printed as
    // ".500000000" and shrinks to ".5".
    while (fs.back() == '0') {
      fs.pop_back();
    }
    out += fs;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    return out + "Z";
  }
  long a = std::labs(off);
  // The digits come from the absolute offset and the sign from off itself: 19800 seconds gives 0,
  // 5, 3 and 0, hence "+05:30". The closing null characters let the array be appended as a C
  // string.
  char z[8] = {off < 0 ? '-' : '+', static_cast<char>('0' + a / 36000 % 10), static_cast<char>('0' + a / 3600 % 10), ':',
               static_cast<char>('0' + a % 3600 / 600), static_cast<char>('0' + a % 3600 / 60 % 10), '\0', '\0'};
  return out + z;
}

namespace {

// The twelve memory figures, from the allocator and /proc; 0 where there is no equivalent.
void memoryFigures(ordered_json& j) {
  struct mallinfo2 mi = mallinfo2();
  // Blocks that the allocator maps directly are counted in hblkhd and not in uordblks, so both are
  // added to get the bytes in use.
  double inuse = static_cast<double>(mi.uordblks + mi.hblkhd);
  double heapSys = static_cast<double>(mi.arena + mi.hblkhd);
  double rss = 0;
  if (std::ifstream statm("/proc/self/statm"); statm) {
    double size = 0, resident = 0;
    statm >> size >> resident;
    // The second field of statm counts resident pages, not bytes: 2500 pages of 4096 bytes give
    // 10240000. The figure stays 0 when the file cannot be opened.
    rss = resident * static_cast<double>(sysconf(_SC_PAGESIZE));
  }
  j["Alloc"] = inuse;
  j["TotalAlloc"] = 0.0;
  j["Sys"] = rss;
  j["Lookups"] = 0.0;
  j["Mallocs"] = 0.0;
  j["Frees"] = 0.0;
  j["HeapAlloc"] = inuse;
  j["HeapSys"] = heapSys;
  j["HeapIdle"] = static_cast<double>(mi.fordblks);
  j["HeapInuse"] = inuse;
  j["HeapReleased"] = static_cast<double>(mi.keepcost);
  j["HeapObjects"] = 0.0;
}

ordered_json reportJson(const ReportRec& r) {
  ordered_json j;
  j["lastUsage"] = r.lastUsage;
  j["lastReport"] = FormatTime(r.lastReport);
  return j;
}

ordered_json details(const ConfigDetails& d) {
  ordered_json j;
  j["id"] = d.id;
  j["bindId"] = d.bindId;
  j["targetId"] = d.targetId;
  j["groupId"] = d.groupId;
  return j;
}

template <class T, class Fn>
ordered_json listJson(const std::optional<std::vector<T>>& list, Fn fn) {
  // Keeps a missing list apart from an empty one: nullopt gives null, while an empty vector gives
  // [] because the array is created before the loop.
  if (!list) {
    return nullptr;
  }
  ordered_json a = ordered_json::array();
  for (const T& e : *list) {
    a.push_back(fn(e));
  }
  return a;
}

ordered_json sessionsJson(const std::map<std::string, SessionDetails>& sessions) {
  // Created as an object up front so that no sessions gives {} and not null. Entries follow the
  // map's sorted keys.
  ordered_json s = ordered_json::object();
  for (const auto& [id, d] : sessions) {
    ordered_json e;
    e["sessionId"] = d.sessionId;
    e["serverConfig"] = details(d.serverConfig);
    e["clientConfig"] = details(d.clientConfig);
    e["timeCreated"] = FormatTime(d.timeCreated);
    s[id] = e;
  }
  return s;
}

ordered_json clientPoolJson(const std::optional<std::vector<ClientPool>>& pool) {
  return listJson(pool, [](const ClientPool& c) {
    ordered_json e;
    e["bindId"] = c.clientId;
    e["clientConfig"] = details(c.clientConfig);
    e["timeCreated"] = FormatTime(c.timeCreated);
    return e;
  });
}

// The keys that open both gateway reports; callers append their own to the returned object, so
// these come first in the text.
ordered_json gatewayHead(const ProcessFacts& p, const std::string& gatewayId, const std::string& refId,
                         std::int64_t numOfConn, const std::map<std::string, SessionDetails>& sessions) {
  ordered_json j;
  j["Version"] = p.version;
  j["GatewayID"] = gatewayId;
  j["RefID"] = refId;
  j["IP"] = p.ip;
  j["PID"] = p.pid;
  j["NumOfConnSinceLaunch"] = numOfConn;
  j["Sessions"] = sessionsJson(sessions);
  return j;
}

}  // namespace

std::string SystemCltJson(const ProcessFacts& p, const std::string& aid,
                          const std::optional<std::vector<RequestDetail>>& requests,
                          const std::optional<std::vector<ClientSession>>& sessions) {
  ordered_json j;
  memoryFigures(j);
  j["Report"] = reportJson(p.report);
  j["Version"] = p.version;
  j["IP"] = p.ip;
  j["PID"] = p.pid;
  j["AID"] = aid;
  j["RequestPool"] = listJson(requests, [](const RequestDetail& r) {
    ordered_json e;
    e["id"] = r.id;
    e["bindId"] = r.bindId;
    e["targetId"] = r.targetId;
    e["groupId"] = r.groupId;
    e["timeCreated"] = FormatTime(r.timeCreated);
    return e;
  });
  j["Sessions"] = listJson(sessions, [](const ClientSession& s) {
    ordered_json e;
    e["sessionId"] = s.sessionId;
    e["bindId"] = s.bindId;
    e["timeCreated"] = FormatTime(s.timeCreated);
    return e;
  });
  // dump() throws on a string that is not valid UTF-8, so the texts passed in must be valid; this
  // holds for the other reports too.
  return j.dump();
}

std::string SystemSrvJson(const ProcessFacts& p, const std::optional<std::vector<ServerPool>>& pool,
                          const std::optional<std::vector<ServerSConnList>>& sconns, const std::string& refId,
                          const std::string& aid, const std::string& gatewayUrl) {
  ordered_json j;
  memoryFigures(j);
  j["Report"] = reportJson(p.report);
  j["ServerPool"] = listJson(pool, [](const ServerPool& s) {
    ordered_json e;
    e["bindId"] = s.bindId;
    e["owerId"] = s.ownerId;
    e["timeCreated"] = FormatTime(s.timeCreated);
    return e;
  });
  j["SConnList"] = listJson(sconns, [](const ServerSConnList& s) {
    ordered_json e;
    e["header"] = s.header;
    e["timeCreated"] = FormatTime(s.timeCreated);
    return e;
  });
  j["Version"] = p.version;
  j["IP"] = p.ip;
  j["PID"] = p.pid;
  j["RefID"] = refId;
  j["AID"] = aid;
  j["GatewayURL"] = gatewayUrl;
  return j.dump();
}

std::string SystemGwyJson(const ProcessFacts& p, const std::string& gatewayId, const std::string& refId,
                          std::int64_t numOfConn, const std::map<std::string, SessionDetails>& sessions,
                          const std::optional<std::vector<SuperConns>>& superConns,
                          const std::optional<std::vector<ClientPool>>& clientPool) {
  ordered_json j = gatewayHead(p, gatewayId, refId, numOfConn, sessions);
  j["SuperConns"] = listJson(superConns, [](const SuperConns& s) {
    ordered_json e;
    e["serverId"] = s.serverId;
    // Here "bindId" holds an object of four ids, whereas in the client pool entries it is a plain
    // string.
    e["bindId"] = details(s.superConfig);
    e["timeCreated"] = FormatTime(s.timeCreated);
    e["ip"] = s.ip;
    e["lastPong"] = FormatTime(s.lastPong);
    return e;
  });
  j["ClientPool"] = clientPoolJson(clientPool);
  // Adds to the object already begun, so in the gateway reports the memory figures follow the
  // pools instead of leading.
  memoryFigures(j);
  j["Report"] = reportJson(p.report);
  return j.dump();
}

std::string SystemGWServerJson(const ProcessFacts& p, const std::string& gatewayId, const std::string& refId,
                               std::int64_t numOfConn, const std::map<std::string, SessionDetails>& sessions,
                               const std::optional<std::vector<ClientPool>>& clientPool) {
  ordered_json j = gatewayHead(p, gatewayId, refId, numOfConn, sessions);
  j["ClientPool"] = clientPoolJson(clientPool);
  memoryFigures(j);
  j["Report"] = reportJson(p.report);
  return j.dump();
}

}  // namespace bn::schema
