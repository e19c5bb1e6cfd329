#pragma once
// The metrics of one role, served as Prometheus text on the role's health listener.
//
// Events that happen once per connection or session (a session begun, a refusal, a re-dial, a
// service call, a control message) go to prometheus-cpp counters and histograms. The relayed bytes,
// which move on every message, are counted by each session into counters of its own that only its
// pumps write; the scrape folds them in, with what ended sessions left behind. The gauges are read
// from the role's registry when scraped, so they cannot drift from what /health shows.
//
// Every label takes its values from a small fixed set and every series exists from the start: the
// number of series does not grow with traffic.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace prometheus {
class Registry;
class Counter;
class Histogram;
}  // namespace prometheus

namespace bn::tunnel {

// The bytes one session relays each way. Each direction has one writer, its pump.
struct RelayTally {
  std::atomic<std::uint64_t> up{0};    // from the consumer towards the resource
  std::atomic<std::uint64_t> down{0};  // back
};

// Adds n to a counter that only the calling pump writes (no read-modify-write instruction).
inline void Tally(std::atomic<std::uint64_t>* counter, std::size_t n) {
  if (counter) {
    counter->store(counter->load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
}

// Control messages of one role by code and direction; WebSockets count what they carry.
class ControlTally {
 public:
  void in(std::string_view payload) { count(payload, 0); }
  void out(std::string_view payload) { count(payload, 1); }
  // The codes counted, in order; anything else counts as "other", the last.
  static const std::vector<std::string_view>& Codes();
  std::uint64_t value(std::size_t code, int direction) const {
    return counts_[code][direction].load(std::memory_order_relaxed);
  }

 private:
  void count(std::string_view payload, int direction);
  static constexpr std::size_t kMax = 40;
  std::atomic<std::uint64_t> counts_[kMax][2] = {};
};

class RoleMetrics {
 public:
  // The role's mode (-mod) picks the label values its series have.
  explicit RoleMetrics(std::string mode);
  ~RoleMetrics();
  RoleMetrics(const RoleMetrics&) = delete;
  RoleMetrics& operator=(const RoleMetrics&) = delete;

  // A session's byte counters while it relays; what they hold joins the role's totals when the
  // handle goes.
  class Relay {
   public:
    Relay() = default;
    Relay(Relay&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), tally_(std::move(o.tally_)) {}
    Relay& operator=(Relay&&) = delete;
    Relay(const Relay&) = delete;
    ~Relay();
    std::atomic<std::uint64_t>* up() const { return tally_ ? &tally_->up : nullptr; }
    std::atomic<std::uint64_t>* down() const { return tally_ ? &tally_->down : nullptr; }

   private:
    friend class RoleMetrics;
    Relay(RoleMetrics* owner, std::unique_ptr<RelayTally> t) : owner_(owner), tally_(std::move(t)) {}
    RoleMetrics* owner_ = nullptr;
    std::unique_ptr<RelayTally> tally_;
  };
  Relay relay();

  // A session began relaying.
  void sessionStarted();
  // A set-up refused or failed; reason is one of the role's set (others are ignored).
  void refused(std::string_view reason);
  // A dial after a failure or a lost connection; target "gateway" or "service".
  void redial(std::string_view target);
  // How long a service call took; call is one of the role's set.
  void serviceCall(std::string_view call, std::chrono::steady_clock::duration took);
  const std::shared_ptr<ControlTally>& control() const { return control_; }

  // What the gauges read when scraped: sessions relaying now, super connections held or up.
  void observe(std::function<std::size_t()> sessions, std::function<std::size_t()> supers);

  // What the gauges read now: sessions, super connections.
  std::pair<std::size_t, std::size_t> gauges() const;

  // Every series, in the text format 0.0.4.
  std::string Serialize() const;

  // Totals so far (tests, and the scrape).
  std::uint64_t relayed(bool up) const;
  double refusals(std::string_view reason) const;

 private:
  void retire(RelayTally& t);

  std::string mode_;
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Counter* sessions_ = nullptr;
  std::vector<std::pair<std::string, prometheus::Counter*>> refusals_;
  std::vector<std::pair<std::string, prometheus::Counter*>> redials_;
  std::vector<std::pair<std::string, prometheus::Histogram*>> calls_;
  std::shared_ptr<ControlTally> control_ = std::make_shared<ControlTally>();

  mutable std::mutex mu_;  // the sessions relaying and what ended ones left; once per session
  std::unordered_set<RelayTally*> live_;
  std::uint64_t endedUp_ = 0;
  std::uint64_t endedDown_ = 0;
  std::function<std::size_t()> sessionsNow_;
  std::function<std::size_t()> supersNow_;
};

// Awaits a service call and notes how long it took under call (when there is a metrics object).
template <class T>
boost::asio::awaitable<T> Timed(RoleMetrics* m, const char* call, boost::asio::awaitable<T> a) {
  const auto start = std::chrono::steady_clock::now();
  T r = co_await std::move(a);
  if (m) {
    m->serviceCall(call, std::chrono::steady_clock::now() - start);
  }
  co_return r;
}

// The figures of this process the standard process_* series give, read from /proc/self.
struct ProcessFigures {
  double cpuSeconds = 0;
  double residentBytes = 0;
  double virtualBytes = 0;
  double openFds = 0;
  double maxFds = 0;
  double startTimeSeconds = 0;  // since the Unix epoch
};
ProcessFigures ReadProcessFigures();

}  // namespace bn::tunnel
