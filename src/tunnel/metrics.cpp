/*
 * Counts what a role does and renders it as Prometheus text. The constructor fixes the label
 * values from the mode and makes the registry's counters and histograms; events then find theirs
 * by label value. Relayed bytes take another path: relay() hands each session its own tally, a
 * scrape sums the live tallies, and the handle's destructor folds its tally into the ended totals.
 * Serialize joins the registry's families with those FoldedSeries builds on the spot. One mutex
 * guards the live set, the ended totals and the gauge callbacks; the RoleMetrics must outlive the
 * handles it gave out.
 */
#include "tunnel/metrics.hpp"

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tunnel/control.hpp"
#include "util/branding.hpp"

namespace bn::tunnel {
namespace prom = prometheus;

namespace {

enum class Family { Gateway, Server, Client };

// The suffix decides unless the mode starts with "gw:": "gw:server" ends with "server" and is
// still a gateway, as is a mode that matches neither suffix.
Family familyOf(std::string_view mode) {
  if (mode.ends_with("server") && !mode.starts_with("gw:")) {
    return Family::Server;
  }
  if (mode.ends_with("client") && !mode.starts_with("gw:")) {
    return Family::Client;
  }
  return Family::Gateway;  // the gateways, the fuse modes among them
}

// These strings are the whole set for the family: refused() drops a reason that is not listed
// here, so a new reason has to be added here as well as at its caller.
std::vector<std::string> refusalReasons(Family f) {
  switch (f) {
    case Family::Gateway:
      return {"ip", "auth", "group", "no_server", "limit", "pairing_timeout", "duplicate"};
    case Family::Server:
      return {"no_gateway", "bind", "resource"};
    case Family::Client:
      return {"refused", "unreachable"};
  }
  return {};
}

std::vector<std::string> redialTargets(Family f) {
  if (f == Family::Server) {
    return {"gateway", "service"};
  }
  return {};
}

std::vector<std::string> serviceCalls(Family f) {
  switch (f) {
    case Family::Gateway:
      return {"token_validation", "group_validation", "usage_report"};
    case Family::Server:
      return {"key", "gateway_list"};
    case Family::Client:
      return {};
  }
  return {};
}

// A linear scan is enough for lists this short. The pointers belong to the registry; nullptr means
// the label value is not in this role's set, and callers then do nothing or report 0.
template <class T>
T* find(const std::vector<std::pair<std::string, T*>>& v, std::string_view key) {
  for (const auto& [k, p] : v) {
    if (k == key) {
      return p;
    }
  }
  return nullptr;
}

prom::MetricFamily family(std::string name, std::string help, prom::MetricType type) {
  prom::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

// A ClientMetric has a field for each metric type and the serializer reads the one named by the
// family's type, so gauge() belongs in Gauge families and counter() in Counter families.
prom::ClientMetric gauge(double v, std::vector<prom::ClientMetric::Label> labels = {}) {
  prom::ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = v;
  return m;
}

prom::ClientMetric counter(double v, std::vector<prom::ClientMetric::Label> labels = {}) {
  prom::ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = v;
  return m;
}

// The message's code, as the roles read it; "" for a message they would drop.
std::string codeOf(std::string_view payload) {
  auto m = DecodeControl(payload);
  return m ? (*m)[MSG_CODE] : std::string();
}

}  // namespace

// A code's position here is its row in counts_, so the list must stay shorter than kMax: 24
// entries against 40 rows. "other" has to stay last, because count() falls through to the last
// row.
const std::vector<std::string_view>& ControlTally::Codes() {
  static const std::vector<std::string_view> codes = {
      CONN_REQUEST,      CONN_ACK,    CONN_ESTABLISHED,  BIND_REQUEST,
      SESSION_READY,     SERVER_STANDBY, SERVER_ACK,     FTP_REQUEST,
      FTP_ACK,           FTP_ESTABLISHED, FTP_BIND_UPLOAD, FTP_SESSION_READY,
      FTP_STANDBY,       FTP_SERVER_ACK, FTP_BIND_DOWNLOAD, FILE_NAME_INQUIRY,
      FILE_NAME,         FILE_SIZE_INQUIRY, FILE_SIZE,   FTP_RESPNSE_FILE_NAME_UPLOAD,
      FTP_RESPNSE_FILE_NAME_DWLOAD, FILE_OPEN_FAILED, FILE_RENAMED, "other"};
  return codes;
}

void ControlTally::count(std::string_view payload, int direction) {
  const auto& codes = Codes();
  const std::string code = codeOf(payload);
  std::size_t i = 0;
  // The search stops on the last index without comparing it: with 24 codes, i ends at 23 at most,
  // which is "other". A payload that cannot be decoded ends there too.
  while (i + 1 < codes.size() && codes[i] != code) {
    ++i;
  }
  counts_[i][direction].fetch_add(1, std::memory_order_relaxed);
}

// The series read when scraped: relayed bytes, the gauges, the control messages, the process and
// the build.
class FoldedSeries : public prom::Collectable {
 public:
  // Keeps a reference to m, so the object must not outlive the metrics it reads.
  explicit FoldedSeries(const RoleMetrics& m, std::string mode) : m_(m), mode_(std::move(mode)) {}
  std::vector<prom::MetricFamily> Collect() const override;

 private:
  const RoleMetrics& m_;
  std::string mode_;
};

RoleMetrics::RoleMetrics(std::string mode) : mode_(std::move(mode)), registry_(std::make_shared<prom::Registry>()) {
  // Reads mode_, not the parameter, which has been moved from by now.
  const Family f = familyOf(mode_);
  sessions_ = &prom::BuildCounter()
                   .Name("bn_sessions_total")
                   .Help("Sessions that began relaying.")
                   .Register(*registry_)
                   .Add({});
  // A counter family with one counter per value of its label, all made now.
  auto labelled = [this](const char* name, const char* help, const char* label, const std::vector<std::string>& values) {
    auto& family = prom::BuildCounter().Name(name).Help(help).Register(*registry_);
    std::vector<std::pair<std::string, prom::Counter*>> out;
    for (const auto& v : values) {
      // Add returns a reference to a counter the registry keeps, so its address stays good as long
      // as registry_ is held. Making each one now lets a series show 0 before its first event.
      out.emplace_back(v, &family.Add({{label, v}}));
    }
    return out;
  };
  refusals_ = labelled("bn_sessions_refused_total", "Session set-ups refused or failed, by reason.", "reason",
                       refusalReasons(f));
  redials_ = labelled("bn_redials_total", "Dials after a failure or a lost connection, by target.", "target",
                      redialTargets(f));
  auto& calls = prom::BuildHistogram()
                    .Name("bn_service_call_duration_seconds")
                    .Help("Duration of calls on the connectivity service, by call.")
                    .Register(*registry_);
  for (const auto& c : serviceCalls(f)) {
    // Bounds are in seconds, from 5 ms to 10 s. A call of 30 ms first counts in the 0.05 bucket;
    // one of 12 s only in the implicit infinite bucket.
    calls_.emplace_back(
        c, &calls.Add({{"call", c}}, prom::Histogram::BucketBoundaries{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                                                       2.5, 5, 10}));
  }
}

RoleMetrics::~RoleMetrics() = default;

RoleMetrics::Relay RoleMetrics::relay() {
  auto t = std::make_unique<RelayTally>();
  {
    std::lock_guard lk(mu_);
    // The set holds a bare pointer while the handle owns the tally; retire() removes it before the
    // memory goes.
    live_.insert(t.get());
  }
  return Relay(this, std::move(t));
}

RoleMetrics::Relay::~Relay() {
  // A moved-from handle has no owner, so a tally is retired once however often its handle moved.
  // This body runs before tally_ is destroyed, so the reference passed on is still valid.
  if (owner_ && tally_) {
    owner_->retire(*tally_);
  }
}

// Adding to the totals and leaving the live set happen under one lock, so a scrape sees these
// bytes exactly once. The session's pumps must have stopped: bytes tallied after the loads would
// be lost.
void RoleMetrics::retire(RelayTally& t) {
  std::lock_guard lk(mu_);
  endedUp_ += t.up.load(std::memory_order_relaxed);
  endedDown_ += t.down.load(std::memory_order_relaxed);
  live_.erase(&t);
}

// With 100 bytes left by ended sessions and live tallies of 20 and 5, the result is 125. A live
// tally may move on while it is read, and the next scrape picks up the rest.
std::uint64_t RoleMetrics::relayed(bool up) const {
  std::lock_guard lk(mu_);
  std::uint64_t n = up ? endedUp_ : endedDown_;
  for (const RelayTally* t : live_) {
    n += (up ? t->up : t->down).load(std::memory_order_relaxed);
  }
  return n;
}

void RoleMetrics::sessionStarted() { sessions_->Increment(); }

void RoleMetrics::refused(std::string_view reason) {
  if (auto* c = find(refusals_, reason)) {
    c->Increment();
  }
}

double RoleMetrics::refusals(std::string_view reason) const {
  auto* c = find(refusals_, reason);
  return c ? c->Value() : 0;
}

void RoleMetrics::redial(std::string_view target) {
  if (auto* c = find(redials_, target)) {
    c->Increment();
  }
}

void RoleMetrics::serviceCall(std::string_view call, std::chrono::steady_clock::duration took) {
  if (auto* h = find(calls_, call)) {
    // Converts clock ticks to fractional seconds, the unit of the buckets: 250 ms is observed as
    // 0.25.
    h->Observe(std::chrono::duration<double>(took).count());
  }
}

// The callbacks run at scrape time, on the scraping thread, so whatever they capture must live as
// long as scrapes can happen. The lock keeps a scrape from copying a function while it is
// replaced.
void RoleMetrics::observe(std::function<std::size_t()> sessions, std::function<std::size_t()> supers) {
  std::lock_guard lk(mu_);
  sessionsNow_ = std::move(sessions);
  supersNow_ = std::move(supers);
}

std::vector<prom::MetricFamily> FoldedSeries::Collect() const {
  std::vector<prom::MetricFamily> out;
  auto bytes = family("bn_relay_bytes_total", "Payload bytes relayed; up: from the consumer towards the resource.",
                      prom::MetricType::Counter);
  bytes.metric.push_back(counter(static_cast<double>(m_.relayed(true)), {{"direction", "up"}}));
  bytes.metric.push_back(counter(static_cast<double>(m_.relayed(false)), {{"direction", "down"}}));
  out.push_back(std::move(bytes));

  auto [sessions, supers] = m_.gauges();
  auto active = family("bn_sessions_active", "Sessions relaying now.", prom::MetricType::Gauge);
  active.metric.push_back(gauge(static_cast<double>(sessions)));
  out.push_back(std::move(active));
  auto held = family("bn_super_connections", "Super connections held (gateway) or up (server).",
                     prom::MetricType::Gauge);
  held.metric.push_back(gauge(static_cast<double>(supers)));
  out.push_back(std::move(held));

  auto control = family("bn_control_messages_total", "Control messages by code and direction.",
                        prom::MetricType::Counter);
  const auto& codes = ControlTally::Codes();
  for (std::size_t i = 0; i < codes.size(); ++i) {
    // The direction index is the one in() and out() pass to count(): 0 is in, 1 is out. Codes
    // never seen are written too, with 0.
    for (int d = 0; d < 2; ++d) {
      control.metric.push_back(counter(static_cast<double>(m_.control()->value(i, d)),
                                       {{"code", std::string(codes[i])}, {"direction", d == 0 ? "in" : "out"}}));
    }
  }
  out.push_back(std::move(control));

  auto build = family("bn_build_info", "The agent's version and mode; always 1.", prom::MetricType::Gauge);
  build.metric.push_back(gauge(1, {{"mode", mode_}, {"version", util::VERSION}}));
  out.push_back(std::move(build));

  const ProcessFigures p = ReadProcessFigures();
  auto one = [&out](const char* name, const char* help, prom::MetricType type, double v) {
    auto f = family(name, help, type);
    f.metric.push_back(type == prom::MetricType::Counter ? counter(v) : gauge(v));
    out.push_back(std::move(f));
  };
  one("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", prom::MetricType::Counter,
      p.cpuSeconds);
  one("process_resident_memory_bytes", "Resident memory size in bytes.", prom::MetricType::Gauge, p.residentBytes);
  one("process_virtual_memory_bytes", "Virtual memory size in bytes.", prom::MetricType::Gauge, p.virtualBytes);
  one("process_open_fds", "Number of open file descriptors.", prom::MetricType::Gauge, p.openFds);
  one("process_max_fds", "Maximum number of open file descriptors.", prom::MetricType::Gauge, p.maxFds);
  one("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
      prom::MetricType::Gauge, p.startTimeSeconds);
  return out;
}

// Copies the callbacks under the lock and calls them after releasing it, so locks they take are
// never nested inside mu_. A callback that was not set reads as 0.
std::pair<std::size_t, std::size_t> RoleMetrics::gauges() const {
  std::function<std::size_t()> s, u;
  {
    std::lock_guard lk(mu_);
    s = sessionsNow_;
    u = supersNow_;
  }
  return {s ? s() : 0, u ? u() : 0};
}

std::string RoleMetrics::Serialize() const {
  std::vector<prom::MetricFamily> families = registry_->Collect();
  auto folded = FoldedSeries(*this, mode_).Collect();
  families.insert(families.end(), std::make_move_iterator(folded.begin()), std::make_move_iterator(folded.end()));
  // Sorting by name mixes the registry's families with the folded ones into one fixed order,
  // whichever source they came from.
  std::sort(families.begin(), families.end(),
            [](const prom::MetricFamily& a, const prom::MetricFamily& b) { return a.name < b.name; });
  return prom::TextSerializer().Serialize(families);
}

// Figures whose source cannot be read keep their 0, so a scrape still succeeds without them.
ProcessFigures ReadProcessFigures() {
  ProcessFigures p;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and brackets: the fields follow its last ')'.
  if (auto close = stat.rfind(')'); close != std::string::npos && tick > 0) {
    // Skips the bracket and the blank after it, so f[0] is field 3 and field(14) reads f[11]. A
    // field past the end gives 0.
    std::istringstream in(stat.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
    // fields from the state (field 3 of the file) on: utime 14, stime 15, starttime 22, vsize 23, rss 24
    auto field = [&f](std::size_t n) { return n - 3 < f.size() ? std::stod(f[n - 3]) : 0.0; };
    // CPU times are in clock ticks: at 100 ticks a second, 250 user and 50 system ticks make 3
    // seconds. The resident size is in pages, the virtual size already in bytes.
    p.cpuSeconds = (field(14) + field(15)) / tick;
    p.virtualBytes = field(23);
    p.residentBytes = field(24) * page;
    std::ifstream procStat("/proc/stat");
    // Walks /proc/stat word by word; the word after "btime" is the boot time in epoch seconds. The
    // process start is counted in ticks since boot, so boot 1000 and 500 ticks at 100 a second
    // give 1005.
    for (std::string key; procStat >> key;) {
      if (key == "btime") {
        double boot = 0;
        procStat >> boot;
        p.startTimeSeconds = boot + field(22) / tick;
        break;
      }
    }
  }
  std::error_code ec;
  // The error_code forms end the loop on a failure instead of throwing out of the scrape.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    p.openFds += 1;
  }
  if (p.openFds > 0) {
    p.openFds -= 1;  // the descriptor of the listing itself
  }
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    // No limit is shown as -1, since RLIM_INFINITY as a number would look like a real, huge limit.
    p.maxFds = lim.rlim_cur == RLIM_INFINITY ? -1 : static_cast<double>(lim.rlim_cur);
  }
  return p;
}

}  // namespace bn::tunnel
