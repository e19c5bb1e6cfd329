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
  if (askGroups) {
    std::tie(status, groups) = co_await (service::TokenValidation(rt_, conf_, token) &&
                                         service::GroupValidation(rt_, conf_, r.Id, r.TargetServerId));
  } else {
    status = co_await service::TokenValidation(rt_, conf_, token);
  }
  AdmissionVerdict v;
  v.tokenValid = status.has_value();
  if (groups) {
    v.groups = std::move(groups->GroupIds);
  }
  co_return v;
}

Task<std::optional<schema::GatewayList>> ServiceDiscovery::exchange(const schema::GatewayList& known) {
  std::string nonce = util::RandStringRunes(4, false);
  std::string encrypted = co_await service::GetEncryptedKey(rt_, conf_, nonce);
  schema::GatewayReport report;
  report.GatewayList = known;
  report.EncryptedData = encrypted;
  std::string json = schema::ToJson(report);
  util::DbgLog(json);
  co_return co_await service::ExchangeGatewayList(rt_, conf_, json);
}

}  // namespace bn::tunnel
