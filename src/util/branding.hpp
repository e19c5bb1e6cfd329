#pragma once
// The process-wide record of brand texts.
#include <string>

namespace bn::util {

struct BrandingConfig {
  std::string CONFIG_MAIN = "/.bn";
  std::string BRAND_CONFIG = "BN";
  std::string ART_NAME = "agent";
  std::string LOGO;
  std::string COPY_RIGHT;
  std::string HEADER_PLUGIN = "bn-plugin";
  std::string HEADER_CONFIG = "bn-config";
  std::string HEADER_AUTH = "Authorization";
  std::string HEADER_SUB_ID = "Quarro-Zone-Id";
  std::string HEADER_CF_INST = "X-CF-APP-INSTANCE";
  std::string ENV_CF_INST_IDX = "CF_INSTANCE_INDEX";
  std::string HEADER_INST = "X-BN-APP-INSTANCE";
  std::string ENV_INST_IDX = "BN_INSTANCE_INDEX";
  std::string USER_MAIN;  // computed when the process starts
  std::string CLIENT_SECRET_FILE = "client_secret";
  std::string URL_CA;
  std::string URL_WATCHER_CONF;  // computed when the process starts
  std::string URL_ISSUE_TRACKER;
};

// The record; USER_MAIN and URL_WATCHER_CONF are computed on first use.
BrandingConfig& Branding();
// Fills the fields start-up sets (everything except USER_MAIN and URL_WATCHER_CONF).
void FillBranding();
// The per-user directory: USER_MAIN + CONFIG_MAIN.
std::string UserDir();

inline constexpr const char* VERSION = "v1.1beta.kestrel.2736";

}  // namespace bn::util
