#pragma once
// The validated settings record of one role run. What changes while the role runs lives in its
// LiveState; the "bn-config" header carries a ConnectRequest built from both.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema/url.hpp"
#include "conf/confset.hpp"
#include "conf/live.hpp"
#include "util/error.hpp"

namespace bn::crypto {
class Cert;  // the agent identity (certificates and keys)
}  // namespace bn::crypto
namespace bn::util {
class Runtime;
}  // namespace bn::util

namespace bn::conf {

// 100 years of 356 days; also the longest -dur the refresh timer is given.
inline constexpr std::int64_t AUTOREFRESH_DUR = 3075840000;

struct GroupList {
  std::string Name;
  std::vector<std::string> GroupIds;
};

struct Config {
  std::int64_t CompressionLevel = 0;
  std::string FileToUpload;
  std::string FileToDownload;
  std::string OperationType;
  std::string ResourceHost;
  std::string ResourcePorts;
  std::string ResourceAddress;
  std::string ResourceNetwork;
  bool VLAN = false;
  std::string Id;
  std::string ClientType;
  std::string BindId;
  std::string TargetServerId;
  std::string LocalPort;
  std::string FuseModePort;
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
  std::vector<std::string> WhiteList;
  std::vector<std::string> BlockList;
  std::shared_ptr<crypto::Cert> Cert;
  bool TLS = false;
  std::string AdminId;
  std::string AdminSecret;
  bool Debug = false;
  std::vector<std::string> Ip;
  std::string GatewayID;
  std::string ReferenceID;
  bool isValidSettings = false;
  std::vector<GroupList> GroupInfo;
  // Token, service certificate and usage counters; never null, and shared by copies of the record.
  std::shared_ptr<LiveState> live = std::make_shared<LiveState>();

  bool IsValidSettings() const { return isValidSettings; }

  // The role validations: each checks the keys its role needs, in a fixed order, fills the rest of
  // the record and marks it valid. Unparsable gateway addresses are raised (Failure), not returned.
  // Those given the runtime wait there for service calls (the start-up token, the first usage
  // report), so they must not run on one of its I/O threads.
  Result<> InitClientConfig(const conf::ConfMap& agt, util::Runtime& rt);
  Result<> InitServerConfig(const conf::ConfMap& agt, util::Runtime& rt);
  Result<> InitGatewayConfig(const conf::ConfMap& agt, util::Runtime& rt);
  Result<> InitXClientConfig(const conf::ConfMap& agt);
  Result<> InitXServerConfig(const conf::ConfMap& agt);
  // cred: the cred section, if any; subGroup: the subGroup list, nullptr when there is none.
  Result<> InitXGatewayConfig(const conf::ConfMap& agt, const std::optional<YAML::Node>& cred,
                              const std::vector<YAML::Node>* subGroup, bool tls);
  Result<> InitGWClientConfig(const conf::ConfMap& agt, util::Runtime& rt);
  Result<> InitGWServerConfig(const conf::ConfMap& agt, util::Runtime& rt);
  // The start-up token fetch of the client and server roles.
  Result<> AutoRefresh(const conf::ConfMap& agt, util::Runtime& rt);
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

// The settings step: runs a one-shot command (which ends the process) or prints the banner and
// fills the settings every role shares.
Result<std::shared_ptr<Config>> SettingsStep(const conf::ConfigSet& cs);

}  // namespace bn::conf
