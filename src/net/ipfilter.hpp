#pragma once
// The IP filter of the gateways: every address of a forwarded chain, and the connection's own remote
// address, must lie in an allowed network and must not be blocked; loopback addresses are exempt.
#include <string>
#include <string_view>
#include <vector>

namespace bn::net {

struct IpFilter {
  std::vector<std::string> WhiteList;  // CIDR networks
  std::vector<std::string> BlockList;  // single addresses

  // chain: the "x-forwarded-for" list (", "-separated), or the remote address when there is none.
  bool Validate(std::string_view chain) const;
  // Checks the forwarded chain (when present) and the connection's own remote address as well, so a
  // forged header cannot lift a blocked peer into the allowed lists.
  bool ValidateRequest(std::string_view forwardedFor, std::string_view remoteAddr) const;
};

bool IsInCidrList(const std::vector<std::string>& list, std::string_view address);
bool IsInIpList(const std::vector<std::string>& list, std::string_view address);

}  // namespace bn::net
