// The plain family's policies: the connectivity service decides.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "service/service.hpp"
#include "tunnel/admission.hpp"
#include "tunnel/discovery.hpp"
#include "util/helpers.hpp"
#include "util/log.hpp"

namespace bn::tunnel {
using namespace boost::asio::experimental::awaitable_operators;

Task<AdmissionVerdict> ServiceAdmission::check(const service::ConnectRequest& r, const std::string& token,
                                               bool askGroups) {
  std::optional<schema::TokenStatus> status;
  std::optional<settings::GroupList> groups;
  service::Reach tokenReach, groupReach;
  if (askGroups) {
    std::tie(status, groups) = co_await (service::TokenValidation(rt_, conf_, token, &tokenReach) &&
                                         service::GroupValidation(rt_, conf_, r.Id, r.TargetServerId, &groupReach));
  } else {
    status = co_await service::TokenValidation(rt_, conf_, token, &tokenReach);
  }
  AdmissionVerdict v;
  v.tokenValid = status.has_value();
  v.serviceUnavailable = tokenReach.failed || groupReach.failed;
  if (groups) {
    v.groups = std::move(groups->GroupIds);
  }
  co_return v;
}

Task<std::optional<schema::GatewayList>> ServiceDiscovery::exchange(const schema::GatewayList& known) {
  std::string nonce = util::RandStringRunes(4, false);
  service::Reach reach;
  std::string encrypted = co_await service::GetEncryptedKey(rt_, conf_, nonce, &reach);
  schema::GatewayReport report;
  report.GatewayList = known;
  report.EncryptedData = encrypted;
  std::string json = schema::ToJson(report);
  util::DbgLog(json);
  auto list = co_await service::ExchangeGatewayList(rt_, conf_, json, &reach);
  // Said once when the service goes out of reach (at the start, the first exchange), not every 10 s.
  if (reach.failed && !unreachable_) {
    util::ErrLog(service::ServiceUnreachable(conf_, reach.reason) + ": no gateway list, so no super connection, until it answers");
  }
  unreachable_ = reach.failed;
  co_return list;
}

}  // namespace bn::tunnel
