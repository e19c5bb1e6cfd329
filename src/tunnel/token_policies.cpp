// The token-secured family's policies: bearer tokens from an OAuth2 provider, subscription groups
// of the gateway's settings, and one fixed gateway.
#include <chrono>

#include "crypto/cert.hpp"
#include "service/service.hpp"
#include "tunnel/admission.hpp"
#include "tunnel/bearer.hpp"
#include "tunnel/dialer.hpp"
#include "tunnel/discovery.hpp"
#include "util/log.hpp"
#include "util/netinfo.hpp"

namespace bn::tunnel {

namespace {
// Shared by both start() methods, so a missing own token reads the same on the admitting and the
// dialling side.
const char* const kNoOwnToken = "invalid client credential.";
}  // namespace

BearerAdmission::BearerAdmission(util::Runtime& rt, const settings::TokenSettings& gateway,
                                 std::shared_ptr<TokenSource> own)
    : rt_(rt), conf_(gateway), own_(std::move(own)) {}

// (Awaitables and their results are named, not temporaries of the co_await expression: g++ 12 may
// destroy those twice.)
Task<Result<>> BearerAdmission::start() {
  auto call = own_->get();
  const std::string token = co_await std::move(call);
  // The source signals failure with an empty token. Asking once at start makes a bad credential
  // show up before the first connection needs it.
  if (token.empty()) {
    co_return err(kNoOwnToken);
  }
  co_return ok();
}

// The connect request and the flag are unnamed because the verdict rests on the header alone. Each
// refusal returns before deviceId is set.
Task<AdmissionVerdict> BearerAdmission::check(const service::ConnectRequest&, const std::string& auth, bool) {
  AdmissionVerdict v;
  // A header that cannot be parsed is refused here, before either token call is made.
  auto token = BearerToken(auth);
  if (!token) {
    v.refused = token.error().msg;
    co_return v;
  }
  auto ownCall = own_->get();
  const std::string own = co_await std::move(ownCall);
  // The validation call needs the gateway's own token as well as the caller's. Without it the
  // caller cannot be checked, so the answer is a refusal.
  if (own.empty()) {
    v.refused = "bearer token invalid";
    co_return v;
  }
  // The call takes the address of this copy. As a named local it lives in the coroutine frame and
  // outlasts the await.
  schema::Url provider = conf_.OAuthURL;
  auto call = service::TokenValidationV2(rt_, &provider, own, *token);
  std::optional<schema::TokenStatus> status = co_await std::move(call);
  // An answer without a device id proves no one.
  if (!status || status->DevId.empty()) {
    v.refused = "authentication failed. verify oauth token and zone id.";
    co_return v;
  }
  v.deviceId = status->DevId;
  co_return v;
}

std::optional<std::string> BearerAdmission::groupRefusal(const service::ConnectRequest& r,
                                                         const AdmissionVerdict& v) const {
  // Runs on the verdict of check(): the device id is the one the provider returned, while group
  // and target come from the request. An empty optional means that access is granted.
  if (!conf_.GroupValidationV2(r.GroupID, v.deviceId, r.TargetServerId)) {
    return "access to the resource is not permited for groupId:" + r.GroupID + " and serverId:" + r.TargetServerId;
  }
  return std::nullopt;
}

// The single gateway entry is built once here, and exchange() hands out the same one each time,
// including its creation time.
FixedDiscovery::FixedDiscovery(const settings::TokenSettings& server) : key_(server.ClientId + ":x0") {
  info_.GatewayID = util::MacAddr();
  // Zone keeps its default when there is no certificate or no leaf in it; construction goes on
  // either way.
  if (server.Cert && server.Cert->leaf()) {
    info_.Zone = server.Cert->GetDevID();
  } else {
    util::DbgLog("x509 cert is not avaialble");
  }
  info_.ReferenceID = "x0";
  info_.TimeCreated =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  info_.Active = true;
  info_.CFURL = server.GatewayHost.String();
}

Task<std::optional<schema::GatewayList>> FixedDiscovery::exchange(const schema::GatewayList&) {
  // The caller's list is ignored and no remote party is asked, so the result is never an empty
  // optional.
  co_return schema::GatewayList{{key_, info_}};
}

Task<Result<>> BearerDialer::start() {
  auto call = tokens_->get();
  const std::string token = co_await std::move(call);
  if (token.empty()) {
    co_return err(kNoOwnToken);
  }
  co_return ok();
}

Task<Result<WSocketPtr>> BearerDialer::dial(Executor ex, const service::ConnectRequest& record,
                                            const std::optional<GatewayInstance>& instance,
                                            HandshakeRefusal* refusal) {
  // The token is requested again for each dial instead of being kept from start(), so a token the
  // source has renewed is picked up.
  auto call = tokens_->get();
  const std::string token = co_await std::move(call);
  if (token.empty()) {
    // The client type changes the wording alone; without a token no dial is attempted.
    if (record.ClientType == "x:admin") {
      co_return err("bearer token invalid.");
    }
    if (record.ClientType == "x:client") {
      co_return err("bearer token invalid. process may need relaunched.");
    }
    co_return err("bearer token invalid");
  }
  // DialGateway receives a pointer to this credential, so it must stay a named local until the
  // await below has finished.
  const DialCredential credential{"Bearer " + token, true};
  auto dial = DialGateway(ex, record, instance, refusal, &credential);
  Result<WSocketPtr> ws = co_await std::move(dial);
  co_return ws;
}

}  // namespace bn::tunnel
