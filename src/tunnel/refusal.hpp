#pragma once
// Why a gateway refused a connect request, as the refused agent learns it: a short reason from a
// fixed set, in a header of our own beside the 401 and its fixed body. Nothing beyond the set is
// told (which check failed in detail stays in the gateway's log), and an agent shows only a value
// of the set, whatever a peer sends.
#include <array>
#include <utility>
#include <string_view>

namespace bn::tunnel {

inline constexpr std::string_view kRefusalHeader = "bn-refusal";

enum class Refusal {
  None,                // a refusal the set does not name: no header
  TokenRefused,        // the service did not accept the agent's token (-tkn)
  TargetUnknown,       // no server of the id (-tid) and group (-grp) is connected, or they share no group
  SessionLimit,        // the gateway holds as many sessions as it may
  ServiceUnavailable,  // the gateway could not ask the connectivity service
};

inline constexpr std::array<std::pair<Refusal, std::string_view>, 4> kRefusalTexts{{
    {Refusal::TokenRefused, "token refused"},
    {Refusal::TargetUnknown, "target unknown"},
    {Refusal::SessionLimit, "session limit"},
    {Refusal::ServiceUnavailable, "service unavailable"},
}};

// The header's value; empty for None.
constexpr std::string_view RefusalText(Refusal r) {
  for (const auto& [reason, text] : kRefusalTexts) {
    if (reason == r) {
      return text;
    }
  }
  return {};
}

// A header value read back; None for anything outside the set.
constexpr Refusal ParseRefusal(std::string_view text) {
  for (const auto& [reason, t] : kRefusalTexts) {
    if (t == text) {
      return reason;
    }
  }
  return Refusal::None;
}

}  // namespace bn::tunnel
