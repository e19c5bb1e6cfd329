/*
 * Decides whether a request's addresses may pass, from a list of allowed networks and a list of
 * blocked addresses. ValidateRequest hands the forwarded chain and the remote address to Validate,
 * which splits the text, strips ports and tests each address with IsInCidrList and IsInIpList.
 * Addresses are normalized before comparison, so both spellings of an IPv4 address get the same
 * verdict. An address that cannot be parsed is refused, whereas a bad list entry is skipped.
 */
#include "net/ipfilter.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "util/helpers.hpp"
#include "util/log.hpp"

namespace bn::net {
namespace ip = boost::asio::ip;

namespace {

// host part of "host:port", "[v6]:port", or nullopt-like empty when there is no port
bool splitHostPort(std::string_view e, std::string& host) {
  // "[::1]:80" has its bracket at index 4 and yields "::1". The colon must follow the bracket
  // directly; the port text itself is not checked.
  if (!e.empty() && e.front() == '[') {
    size_t close = e.find(']');
    if (close == std::string_view::npos || close + 1 >= e.size() || e[close + 1] != ':') {
      return false;
    }
    host = std::string(e.substr(1, close - 1));
    return true;
  }
  size_t colon = e.rfind(':');
  if (colon == std::string_view::npos || e.find(':') != colon) {
    return false;  // no port, or a bare IPv6 address
  }
  host = std::string(e.substr(0, colon));
  return true;
}

}  // namespace

// Go's rules: a v4-mapped address counts as IPv4; v4 addresses match only v4 networks and v6
// addresses only v6 networks.
static ip::address normalize(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  return a;
}

static bool contains(const ip::network_v4& net, const ip::address_v4& a) {
  return (a.to_uint() & net.netmask().to_uint()) == (net.address().to_uint() & net.netmask().to_uint());
}

static bool contains(const ip::network_v6& net, const ip::address_v6& a) {
  auto x = a.to_bytes(), y = net.address().to_bytes();
  unsigned bits = net.prefix_length();
  // Compares byte by byte while prefix bits remain. A /20 runs with bits 20, 12 and 4: two whole
  // bytes, then the mask 0xf0. A /0 skips the loop and matches every IPv6 address.
  for (size_t i = 0; i < x.size() && bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((x[i] & mask) != (y[i] & mask)) {
      return false;
    }
  }
  return true;
}

bool IsInCidrList(const std::vector<std::string>& list, std::string_view address) {
  boost::system::error_code ec;
  auto addr = ip::make_address(std::string(address), ec);
  if (ec) {
    return false;
  }
  addr = normalize(addr);
  for (const std::string& entry : list) {
    std::string e = util::TrimBlanks(entry);
    boost::system::error_code e4, e6;
    auto net4 = ip::make_network_v4(e, e4);
    // IPv6 is tried only when IPv4 parsing failed, so both errors set means the entry is neither.
    // A bare address without "/length" is invalid here; one host needs /32 or /128.
    auto net6 = e4 ? ip::make_network_v6(e, e6) : ip::network_v6();
    if (e4 && e6) {
      util::ErrLog("invalid CIDR address:", e);
      continue;
    }
    if (!e4 && addr.is_v4() && contains(net4, addr.to_v4())) {
      return true;
    }
    if (e4 && addr.is_v6() && contains(net6, addr.to_v6())) {
      return true;
    }
  }
  return false;
}

bool IsInIpList(const std::vector<std::string>& list, std::string_view address) {
  boost::system::error_code ec;
  auto addr = ip::make_address(std::string(address), ec);
  if (ec) {
    return false;
  }
  for (const std::string& entry : list) {
    auto other = ip::make_address(util::TrimBlanks(entry), ec);
    if (!ec && normalize(other) == normalize(addr)) {
      return true;
    }
  }
  return false;
}

bool IpFilter::Validate(std::string_view chain) const {
  size_t start = 0;
  // The <= lets an empty chain, or the empty element after a trailing ", ", run through the loop
  // once and fail to parse, so both are refused.
  while (start <= chain.size()) {
    size_t sep = chain.find(", ", start);
    std::string_view element = chain.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    std::string host;
    if (!splitHostPort(element, host)) {
      util::ErrLog("the request port might not be specified. continuing validation..");
      host = std::string(element);
    }
    host = util::TrimBlanks(host);
    boost::system::error_code ec;
    auto addr = ip::make_address(host, ec);
    if (ec) {
      util::ErrLog("ip mulformatted: ", std::string(element));
      return false;
    }
    // The exemption covers this element alone; the rest of the chain is still checked.
    if (normalize(addr).is_loopback()) {
      util::InfoLog("Loopback address. Request exempt from the whitelist/blocklist.");
    } else if (!IsInCidrList(WhiteList, host) || IsInIpList(BlockList, host)) {
      util::InfoLog("ip is prohibited.");
      return false;
    }
    if (sep == std::string_view::npos) {
      break;
    }
    start = sep + 2;
  }
  util::InfoLog("ip passed filtering with x-forward-for.");
  return true;
}

bool IpFilter::ValidateRequest(std::string_view forwardedFor, std::string_view remoteAddr) const {
  if (forwardedFor.empty()) {
    return Validate(remoteAddr);
  }
  // Both must pass, and an empty remoteAddr is refused.
  return Validate(forwardedFor) && Validate(remoteAddr);
}

}  // namespace bn::net
