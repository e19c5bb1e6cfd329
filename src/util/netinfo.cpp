#include "util/netinfo.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

namespace bn::util {
namespace {

struct Iface {
  unsigned index = 0;
  unsigned flags = 0;
  std::vector<unsigned char> hw;
  std::vector<const sockaddr*> addrs;  // AF_INET and AF_INET6, in the system's order
};

// Reads every interface once; the addresses point into list, freed by the caller.
Result<std::vector<Iface>> interfaces(ifaddrs*& list) {
  if (::getifaddrs(&list) != 0) {
    return err(std::string("route ip+net: ") + std::strerror(errno));
  }
  std::map<std::string, Iface> byName;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    Iface& i = byName[a->ifa_name];
    i.flags = a->ifa_flags;
    if (!a->ifa_addr) {
      continue;
    }
    if (a->ifa_addr->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      i.hw.assign(ll->sll_addr, ll->sll_addr + std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr));
    } else if (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6) {
      i.addrs.push_back(a->ifa_addr);
    }
  }
  std::vector<Iface> out;
  for (auto& [name, i] : byName) {
    i.index = ::if_nametoindex(name.c_str());
    out.push_back(std::move(i));
  }
  std::stable_sort(out.begin(), out.end(), [](const Iface& a, const Iface& b) { return a.index < b.index; });
  return out;
}

std::string addrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

struct IfaddrsFree {
  ifaddrs* list = nullptr;
  ~IfaddrsFree() {
    if (list) {
      ::freeifaddrs(list);
    }
  }
};

std::vector<std::string> readIPAddrs() {
  IfaddrsFree hold;
  auto ifs = interfaces(hold.list);
  std::vector<std::string> out;
  if (!ifs) {
    return out;
  }
  for (const Iface& i : *ifs) {
    for (const sockaddr* a : i.addrs) {
      out.push_back(addrText(a));
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> GetCurrentIPAddrs() {
  // Every dial reports the addresses; reading them takes a netlink query and a socket per interface,
  // so they are read again only when the last reading is older than the refresh period.
  static std::mutex mu;
  static std::vector<std::string> addrs;
  static std::optional<std::chrono::steady_clock::time_point> readAt;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu);
  if (!readAt || now - *readAt >= IP_ADDRS_REFRESH) {
    addrs = readIPAddrs();
    readAt = now;
  }
  return addrs;
}

Result<std::string> ExternalIP() {
  IfaddrsFree hold;
  auto ifs = interfaces(hold.list);
  if (!ifs) {
    return ifs.error();
  }
  for (const Iface& i : *ifs) {
    if (!(i.flags & IFF_UP) || (i.flags & IFF_LOOPBACK)) {
      continue;
    }
    for (const sockaddr* a : i.addrs) {
      if (a->sa_family != AF_INET) {
        continue;
      }
      auto* in = reinterpret_cast<const sockaddr_in*>(a);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) {
        continue;
      }
      return addrText(a);
    }
  }
  return err("IP address info restricted.");
}

std::string MacAddr() {
  IfaddrsFree hold;
  auto ifs = interfaces(hold.list);
  if (!ifs) {
    return {};
  }
  for (const Iface& i : *ifs) {
    // An all-zero address (loopback) counts as none.
    bool any = std::any_of(i.hw.begin(), i.hw.end(), [](unsigned char b) { return b != 0; });
    if (!(i.flags & IFF_UP) || !any) {
      continue;
    }
    std::string out;
    static const char* kHex = "0123456789abcdef";
    for (unsigned char b : i.hw) {
      if (!out.empty()) {
        out += ':';
      }
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    return out;
  }
  return {};
}

}  // namespace bn::util
