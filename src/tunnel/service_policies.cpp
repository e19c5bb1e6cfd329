// The plain family's policies: the connectivity service decides.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "service/service.hpp"
#include "tunnel/admission.hpp"
#include "tunnel/discovery.hpp"
#include "tunnel/metrics.hpp"
#include "util/helpers.hpp"
#include "util/log.hpp"

namespace bn::tunnel {
using namespace boost::asio::experimental::awaitable_operators;

// Bad credentials come back as text in refused, not as an error. With askGroups false, groups
// stays unset, and groupRefusal() turns down such a verdict.
Task<AdmissionVerdict> ServiceAdmission::check(const service::ConnectRequest& r, const std::string& auth,
                                               bool askGroups) {
  AdmissionVerdict v;
  // Without a header the service is not contacted, so asked is not set on this path.
  if (auth.empty()) {
    v.refused = "incompatible authorization header.";
    co_return v;
  }
  std::optional<schema::TokenStatus> status;
  std::optional<settings::GroupList> groups;
  service::Reach tokenReach, groupReach;
  if (askGroups) {
    // Both questions run at the same time, and && resumes once both have answered. An empty answer
    // does not cut the other short; an exception from one cancels the other.
    std::tie(status, groups) =
        co_await (Timed(metrics_, "token_validation", service::TokenValidation(rt_, conf_, auth, &tokenReach)) &&
                  Timed(metrics_, "group_validation",
                        service::GroupValidation(rt_, conf_, r.Id, r.TargetServerId, &groupReach)));
  } else {
    status = co_await Timed(metrics_, "token_validation", service::TokenValidation(rt_, conf_, auth, &tokenReach));
  }
  v.asked = true;
  if (!status) {
    v.refused = "authentication failed. verify oauth token and zone id.";
  }
  // Kept apart from refused, so a caller can tell an unreachable service from a rejected token.
  v.serviceUnavailable = tokenReach.failed || groupReach.failed;
  if (groups) {
    v.groups = std::move(groups->GroupIds);
  }
  co_return v;
}

std::optional<std::string> ServiceAdmission::groupRefusal(const service::ConnectRequest& r,
                                                          const AdmissionVerdict& v) const {
  // Comes before the group test: an agent that targets its own id is refused even when its group
  // would match.
  if (r.Id == r.TargetServerId) {
    return "group validation failed. verify the agent ids. id(s):" + r.Id;
  }
  // Unset and empty lists both refuse. With groups {g1, g2}, a request for g2 passes and one for
  // g3 does not.
  if (!v.groups || v.groups->empty() || !util::StringInSlice(r.GroupID, *v.groups)) {
    return "group is invalid. verify the service connection/detail or if the agent ids are in the same group. agent "
           "ids: " +
           r.Id + ", " + r.TargetServerId;
  }
  return std::nullopt;
}

// An unset result makes Server::exchangeLoop() retry after a jittered wait, while an empty list
// makes it drop every gateway it knows.
Task<std::optional<schema::GatewayList>> ServiceDiscovery::exchange(const schema::GatewayList& known) {
  std::string nonce = util::RandStringRunes(4, false);
  service::Reach reach;
  std::string encrypted = co_await Timed(metrics_, "key", service::GetEncryptedKey(rt_, conf_, nonce, &reach));
  schema::GatewayReport report;
  report.GatewayList = known;
  report.EncryptedData = encrypted;
  std::string json = schema::ToJson(report);
  util::DbgLog(json);
  auto list = co_await Timed(metrics_, "gateway_list", service::ExchangeGatewayList(rt_, conf_, json, &reach));
  // Said once when the service goes out of reach (at the start, the first exchange), not every 10 s.
  if (reach.failed && !unreachable_) {
    util::ErrLog(service::ServiceUnreachable(conf_, reach.reason) + ": no gateway list, so no super connection, until it answers");
  }
  // Updated after the test above, so failures at exchanges 1, 2 and 4 with a success at 3 are
  // logged at 1 and 4.
  unreachable_ = reach.failed;
  co_return list;
}

}  // namespace bn::tunnel
