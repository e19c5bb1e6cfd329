#pragma once
// The validated settings record of one role run; also the JSON record of the "bn-config" header.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "schema/url.hpp"
#include "util/confset.hpp"
#include "util/error.hpp"

namespace bn::util {
class Cert;  // the agent identity (certificates and keys)
}

namespace bn::conf {

inline constexpr std::int64_t AUTOREFRESH_DUR = 3075840000;  // 100 years of 356 days

struct Report {
  std::atomic<std::int64_t> LastUsage{0};
  std::chrono::system_clock::time_point LastReport{};
};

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
  std::shared_ptr<util::Cert> Cert;
  bool TLS = false;
  std::shared_ptr<conf::Report> Report = std::make_shared<conf::Report>();  // shared by copies of the record
  std::string AdminId;
  std::string AdminSecret;
  bool Debug = false;
  std::vector<std::string> Ip;
  std::string GatewayID;
  std::string ReferenceID;
  std::string PublicKey;
  bool isValidSettings = false;
  std::vector<GroupList> GroupInfo;

  // CFToken is replaced whole by the refresh task while the role reads it.
  std::string token() const;
  void setToken(std::string t);
  std::string BasicToken;

  bool IsValidSettings() const { return isValidSettings; }

 private:
  mutable std::shared_ptr<std::mutex> tokenMu_ = std::make_shared<std::mutex>();
  std::string CFToken;
};

// Steps of the settings step and the validations that belong to later layers (plugins, service
// calls, certificates) are filled in by those layers at start-up.
struct SettingsHooks {
  // Reads plugins.yml now and launches the plugins later in the background.
  std::function<Result<>()> startPlugins;
};
SettingsHooks& Hooks();

// The settings step: runs a one-shot command (which ends the process) or prints the banner and
// fills the settings every role shares.
Result<std::shared_ptr<Config>> SettingsStep(const util::ConfigSet& cs);

}  // namespace bn::conf
