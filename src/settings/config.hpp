#pragma once
// The validated settings of one role run: a record of what every role shares, and one record per
// role family that adds its own fields. Building them is a pure parse of the configuration set (no
// service call, no file written); what a role's start needs from the services is done by its start
// (service/startup.hpp). What changes while the role runs lives in its LiveState; the "bn-config"
// header carries a ConnectRequest built from both.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema/url.hpp"
#include "settings/confset.hpp"
#include "settings/live.hpp"
#include "util/error.hpp"

namespace bn::crypto {
class Cert;  // the agent identity (certificates and keys)
}  // namespace bn::crypto

namespace bn::settings {

// 100 years of 356 days; also the longest -dur the refresh timer is given.
inline constexpr std::int64_t AUTOREFRESH_DUR = 3075840000;

struct GroupList {
  std::string Name;
  std::vector<std::string> GroupIds;
};

// What every role shares: the settings step's fields, those the "bn-config" header carries, and
// those the service calls and the health API read.
struct Config {
  Config() = default;
  Config(const Config&) = default;
  Config& operator=(const Config&) = default;
  Config(Config&&) = default;
  Config& operator=(Config&&) = default;
  virtual ~Config() = default;

  std::int64_t CompressionLevel = 0;
  bool VLAN = false;
  std::string Id;
  std::string ClientType;
  std::string TargetServerId;
  std::string HealthPort;
  bool HealthAuth = false;
  std::string Version;
  std::string ClientId;
  std::string ClientSecret;
  schema::Url GatewayHost;
  schema::Url OAuthURL;
  schema::Url ServiceURL;
  std::string Zone;
  std::string GroupID;
  std::int64_t Duration = 0;
  // -dur asked for a token at start and its renewal every Duration seconds.
  bool AutoRefreshSet = false;
  std::vector<std::string> WhiteList;
  std::vector<std::string> BlockList;
  std::string GatewayID;
  std::string ReferenceID;
  bool isValidSettings = false;
  // Token, service certificate and usage counters; never null, and shared by copies of the record.
  std::shared_ptr<LiveState> live = std::make_shared<LiveState>();

  bool IsValidSettings() const { return isValidSettings; }
};

// The client role.
struct ClientSettings : Config {
  std::string LocalPort;
  std::string ResourcePorts;  // with VLAN: more local addresses to listen on
  Result<> InitClientConfig(const ConfMap& agt);
};

// The server role.
struct ServerSettings : Config {
  std::string ResourceHost;
  std::string ResourcePorts;
  Result<> InitServerConfig(const ConfMap& agt);
};

// The gateway and the two fuse roles (a gateway with a client end or a server end).
struct GatewaySettings : Config {
  std::string LocalPort;
  std::string FuseModePort;
  std::string ResourceHost;   // gw:server
  std::string ResourcePorts;  // gw:server; gw:client: more local addresses to listen on
  Result<> InitGatewayConfig(const ConfMap& agt);
  Result<> InitGWClientConfig(const ConfMap& agt);
  Result<> InitGWServerConfig(const ConfMap& agt);
};

// The token-secured family: an identity whose passphrase is the client secret.
struct TokenSettings : Config {
  std::string LocalPort;      // x:client, x:gateway
  std::string FuseModePort;   // x:gateway
  std::string ResourceHost;   // x:server
  std::shared_ptr<crypto::Cert> Cert;
  bool TLS = false;
  std::vector<GroupList> GroupInfo;

  Result<> InitXClientConfig(const ConfMap& agt);
  Result<> InitXServerConfig(const ConfMap& agt);
  // cred: the cred section, if any; subGroup: the subGroup list, nullptr when there is none.
  Result<> InitXGatewayConfig(const ConfMap& agt, const std::optional<YAML::Node>& cred,
                              const std::vector<YAML::Node>* subGroup, bool tls);
  // The local group check of x:gateway: both ids must belong to the named group.
  bool GroupValidationV2(std::string_view group, std::string_view source, std::string_view target) const;
};

// Steps of the settings step that belong to later layers (plugins) are filled in by those layers at
// start-up. A step whose hook is missing fails with a message naming it; none is skipped silently.
struct SettingsHooks {
  // Reads plugins.yml now and launches the plugins later in the background.
  std::function<Result<>()> startPlugins;
};
SettingsHooks& Hooks();

// The settings step, after the one-shot commands (cli/oneshot.hpp) found none to run: prints the
// banner and fills the settings every role shares.
Result<Config> SettingsStep(const ConfigSet& cs);

}  // namespace bn::settings
