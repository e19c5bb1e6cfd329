/*
 * Builds the connect request from settings and live state, and converts it to and from JSON,
 * including the time format used inside it. ConnectRecord fills a record, ToJson writes it with
 * the two usage values nested under "report", and ConnectRequestFromJson reverses that. TimeText
 * and ParseTimeText form a pair: a default time point stands for Go's zero time in both
 * directions, so changing one side means changing the other.
 */
#include "service/connect_request.hpp"

#include <cstdio>

#include "settings/config.hpp"
#include "schema/gojson.hpp"
#include "schema/url_json.hpp"

namespace bn::service {
namespace {

using schema::OJson;
using Clock = std::chrono::system_clock;

// Seconds from 1970 to Go's zero time, 0001-01-01T00:00:00Z.
constexpr std::int64_t kZeroTimeUnix = -62135596800;

// Days since 1970-01-01, negative before it: 1970-01-02 gives 1. The date must exist;
// ParseTimeText checks that before calling.
std::int64_t daysFromCivil(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days(year(y) / month(m) / day(d)).time_since_epoch().count();
}

}  // namespace

std::string TimeText(Clock::time_point t) {
  using namespace std::chrono;
  // The default time point is also the first instant of 1970, so that instant is written as the
  // zero time too.
  if (t == Clock::time_point{}) {
    return "0001-01-01T00:00:00Z";
  }
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Rounding down instead of toward zero keeps the time of day positive before 1970: one second
  // before the epoch is day -1 at 23:59:59.
  auto dp = floor<days>(ns);
  year_month_day ymd{sys_days(dp)};
  hh_mm_ss<nanoseconds> tod(ns - dp);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<long long>(tod.seconds().count()));
  std::string out = buf;
  if (long long frac = tod.subseconds().count(); frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", frac);
    std::string f = buf;
    // Half a second is first ".500000000" and then ".5". The loop stops at a digit because the
    // fraction is not zero.
    while (f.back() == '0') {
      f.pop_back();
    }
    out += f;
  }
  return out + "Z";
}

Result<Clock::time_point> ParseTimeText(std::string_view s) {
  auto bad = [&] {
    return err("parsing time " + schema::GoQuote(s) + " as \"2006-01-02T15:04:05Z07:00\": cannot parse");
  };
  // Reads exactly len digits at pos and fails rather than reading past the end. On failure out may
  // hold a partial number.
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) {
      return false;
    }
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') {
        return false;
      }
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  // The length test must stand before the first s[...] access. Twenty characters is the shortest
  // full form, "2006-01-02T15:04:05Z".
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, sec)) {
    return bad();
  }
  size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    // The first digit counts 100000000 nanoseconds, so ".25" gives 200000000 + 50000000. After
    // nine digits the scale is 0 and further digits add nothing.
    std::int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) {
      return bad();
    }
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // The offset has to be the end of the text: sign, two digits, colon and two digits make six
    // characters.
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) || i + 6 != s.size()) {
      return bad();
    }
    // The offset is subtracted further down: 12:00:00+02:00 has the offset 7200 and becomes
    // 10:00:00 UTC.
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return bad();
  }
  using namespace std::chrono;
  // The calendar check catches days that a month lacks, such as February 30, or February 29
  // outside a leap year. A second of 60 is refused.
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 59 || d < 1 ||
      !year_month_day(year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))).ok()) {
    return err("parsing time " + schema::GoQuote(s) + ": day, month or time out of range");
  }
  std::int64_t unix =
      daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + sec - offset;
  // This has to come before the range check, which would reject the year 1. The comparison is made
  // in UTC, so the same instant written with another offset matches too.
  if (unix == kZeroTimeUnix && nanos == 0) {
    return Clock::time_point{};
  }
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
  constexpr std::int64_t kLimit = INT64_MAX / 1000000000 - 1;
  // The limit is 9223372035 seconds, one less than the whole seconds that fit, which leaves room
  // to add a fraction of up to 999999999 nanoseconds without overflow.
  if (unix < -kLimit || unix > kLimit) {
    return err("parsing time " + schema::GoQuote(s) + ": year outside of the supported range");
  }
  return Clock::time_point(duration_cast<Clock::duration>(seconds(unix) + nanoseconds(nanos)));
}

// Takes a snapshot: settings are copied, and the token and usage values are read from live at the
// time of the call. OperationType, ResourceAddress, ResourceNetwork, BindId and Ip are not set
// here and keep their defaults.
ConnectRequest ConnectRecord(const settings::Config& settings, const settings::LiveState& live, std::string kind) {
  ConnectRequest r;
  r.CompressionLevel = settings.CompressionLevel;
  r.VLAN = settings.VLAN;
  r.Id = settings.Id;
  r.CFToken = live.token();
  r.ClientType = std::move(kind);
  r.TargetServerId = settings.TargetServerId;
  r.Version = settings.Version;
  r.GatewayHost = settings.GatewayHost;
  r.GroupID = settings.GroupID;
  r.LastUsage = live.LastUsage.load();
  r.LastReport = live.LastReport.load();
  r.ReferenceID = settings.ReferenceID;
  return r;
}

std::string ToJson(const ConnectRequest& r) {
  OJson j = OJson::object();
  j["compressionLevel"] = r.CompressionLevel;
  j["op"] = r.OperationType;
  j["resourceAddress"] = r.ResourceAddress;
  j["resourceNetwork"] = r.ResourceNetwork;
  j["VLAN"] = r.VLAN;
  j["id"] = r.Id;
  j["CFToken"] = r.CFToken;
  j["clientType"] = r.ClientType;
  j["bindId"] = r.BindId;
  j["targetServerId"] = r.TargetServerId;
  j["version"] = r.Version;
  // UrlJson leaves out the user name and password, so a request read back from this text does not
  // have them.
  j["ghost"] = schema::UrlJson(r.GatewayHost);
  j["groupId"] = r.GroupID;
  OJson report = OJson::object();
  report["lastUsage"] = r.LastUsage;
  report["lastReport"] = TimeText(r.LastReport);
  j["report"] = std::move(report);
  j["ip"] = r.Ip;
  j["refId"] = r.ReferenceID;
  // Texts that are not valid UTF-8 are written with replacement characters instead of failing.
  return j.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

// The texts of type errors name the peers' own record types ("Config", "conf.Report"), as they
// always have in our logs.
Result<ConnectRequest> ConnectRequestFromJson(std::string_view json) {
  auto parsed = schema::parseJson(json);
  if (!parsed) {
    return parsed.error();
  }
  const OJson& j = *parsed;
  if (!j.is_object()) {
    // A bare null counts as an empty request, while other values that are no object are errors.
    if (j.is_null()) {
      return ConnectRequest{};
    }
    return err("json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type conf.Config");
  }
  schema::GoReader r(j, "Config");
  ConnectRequest c;
  // All the flat members are read before the first result is tested. Their errors therefore win
  // over those in "ghost" and "report", and no partly filled record is returned.
  for (auto res :
       {r.get("compressionLevel", c.CompressionLevel), r.get("op", c.OperationType),
        r.get("resourceAddress", c.ResourceAddress), r.get("resourceNetwork", c.ResourceNetwork), r.get("VLAN", c.VLAN),
        r.get("id", c.Id), r.get("CFToken", c.CFToken), r.get("clientType", c.ClientType), r.get("bindId", c.BindId),
        r.get("targetServerId", c.TargetServerId), r.get("version", c.Version), r.get("groupId", c.GroupID),
        r.get("ip", c.Ip), r.get("refId", c.ReferenceID)}) {
    if (!res) {
      return res.error();
    }
  }
  if (const OJson* ghost = r.member("ghost")) {
    if (!ghost->is_object()) {
      return r.typeError("ghost", *ghost, "url.URL");
    }
    auto u = schema::UrlFromJson(*ghost);
    if (!u) {
      return u.error();
    }
    c.GatewayHost = std::move(*u);
  }
  // The two values are nested in the text but sit directly in the record, so a second reader works
  // on the inner object and names "Report" as its type.
  if (const OJson* rep = r.member("report")) {
    if (!rep->is_object()) {
      return r.typeError("report", *rep, "conf.Report");
    }
    schema::GoReader rr(*rep, "Report");
    if (auto res = rr.get("lastUsage", c.LastUsage); !res) {
      return res.error();
    }
    if (const OJson* when = rr.member("lastReport")) {
      if (!when->is_string()) {
        return rr.typeError("lastReport", *when, "time.Time");
      }
      // The zero time that TimeText writes for a default time point comes back as that same
      // default.
      auto t = ParseTimeText(when->get<std::string>());
      if (!t) {
        return t.error();
      }
      c.LastReport = *t;
    }
  }
  return c;
}

}  // namespace bn::service
