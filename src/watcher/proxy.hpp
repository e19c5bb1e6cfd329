#pragma once
// The proxy watcher: an HTTP reverse proxy that honours the instance header and otherwise balances
// by the lowest rating, and for client-type roles a TCP forwarder, both over the instances named in
// WATHCER_ENV_LBIP.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/mode.hpp"

namespace bn::util {
class Runtime;
}

namespace bn::watcher {

struct ProxySettings {
  std::string httpPort = ":57991";
  std::string tcpPort = ":57990";
  std::string lbip;  // the instance map, as the environment gives it
  bool tcp = false;  // the TCP forwarder too
  // Connection attempts of the TCP forwarder per accepted connection, and the first pause between
  // them (doubled each time, up to 2 s).
  int connectAttempts = 8;
  std::chrono::milliseconds firstPause{100};
};

// The id with the smallest counter below 999999999; "" for an empty table.
std::string getTheLowestRatingHost(const std::map<std::string, int64_t>& rating);

// The rating table of the HTTP proxy: read and updated under one lock, so concurrent requests
// lose no update.
class Ratings {
 public:
  explicit Ratings(const std::map<std::string, std::string>& ips);
  // The instance a request goes to, given its instance header (nullopt: none), and its address:
  // the header's last ":" piece when it names an instance, else the lowest rating. Its counter
  // grows by one. Empty when there is no instance.
  std::pair<std::string, std::string> Choose(const std::optional<std::string_view>& header);
  std::map<std::string, int64_t> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> ips_;
  std::map<std::string, int64_t> rating_;
};

Result<std::shared_ptr<util::Mode>> NewProxy(util::Runtime& rt, const ProxySettings& p);

}  // namespace bn::watcher
