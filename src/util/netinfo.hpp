#pragma once
// The host's network identity: its addresses and its hardware address.
#include <chrono>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace bn::util {

// How old the addresses GetCurrentIPAddrs gives may be.
inline constexpr std::chrono::seconds IP_ADDRS_REFRESH{10};

// Every address of every interface, up or not, interfaces in index order, as read at most
// IP_ADDRS_REFRESH ago.
std::vector<std::string> GetCurrentIPAddrs();
// The first IPv4 address that is not loopback on an interface that is up and not loopback.
Result<std::string> ExternalIP();
// The hardware address of the first interface that is up and has one ("aa:bb:..."); "" when none.
std::string MacAddr();

}  // namespace bn::util
