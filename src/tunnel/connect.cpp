/*
 * Turns a connect request into handshake headers and dials the gateway with them through the proxy
 * chosen for its URL.
 */
#include "tunnel/connect.hpp"

#include "settings/proxy.hpp"
#include "util/base64.hpp"
#include "util/branding.hpp"
#include "util/log.hpp"

namespace bn::tunnel {

std::map<std::string, std::string> ConnectHeaders(const service::ConnectRequest& copy,
                                                  const std::optional<GatewayInstance>& instance) {
  const auto& b = util::Branding();
  std::map<std::string, std::string> h;
  h[b.HEADER_CONFIG] = util::Base64Encode(service::ToJson(copy));
  h[b.HEADER_AUTH] = copy.CFToken;
  if (instance) {
    // An x anywhere in the reference selects HEADER_INST: "x0" does so, while a reference without
    // one uses HEADER_CF_INST.
    bool platformless = instance->referenceId.find('x') != std::string::npos;
    h[platformless ? b.HEADER_INST : b.HEADER_CF_INST] = instance->key;
  }
  return h;
}

Task<Result<WSocketPtr>> DialGateway(Executor ex, const service::ConnectRequest& copy,
                                     const std::optional<GatewayInstance>& instance, HandshakeRefusal* refusal,
                                     const DialCredential* credential) {
  DialOptions o;
  o.headers = ConnectHeaders(copy, instance);
  // Runs after ConnectHeaders so that the credential overwrites the token already placed in the
  // authorization header.
  if (credential) {
    o.headers[util::Branding().HEADER_AUTH] = credential->authorization;
    o.trustDeploymentRoot = credential->trustDeploymentRoot;
  }
  std::string url = copy.GatewayHost.String();
  o.proxy = settings::ProxySetting(url);
  // Checked before the cast and before any network traffic, so an invalid level fails without a
  // dial.
  if (auto r = ValidCompressionLevel(copy.CompressionLevel); !r) {
    util::ErrLog("compression level#", copy.CompressionLevel, "is invalid. err:", r.error());
    co_return r.error();
  }
  o.compressionLevel = static_cast<int>(copy.CompressionLevel);
  co_return co_await DialWebSocket(ex, url, o, refusal);
}

}  // namespace bn::tunnel
