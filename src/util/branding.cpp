/*
 * Keeps one process-wide record of texts in a function-local static. The first call of Branding()
 * builds it, with the home directory and the watcher address filled in; FillBranding() later
 * overwrites other fields in place through the same reference, and UserDir() joins two fields
 * afresh at each call. The record has no lock, so FillBranding() has to finish before other
 * threads read it.
 */
#include "util/branding.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace bn::util {
namespace {

std::string homeDir() {
  // HOME names the home directory of the running user; the password database is the fallback.
  if (const char* h = std::getenv("HOME"); h && *h) {
    return h;
  }
  // getpwuid returns null for a user id without an entry, so the pointer is tested before its
  // field.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    return pw->pw_dir;
  }
  // With neither source the result is empty, and UserDir() then gives "/.bn".
  return {};
}

const char* const kLogo = R"(
  ____  _   _        _                    _
 | __ )| \ | |      / \   __ _  ___ _ __ | |_
 |  _ \|  \| |     / _ \ / _` |/ _ \ '_ \| __|
 | |_) | |\  |    / ___ \ (_| |  __/ | | | |_
 |____/|_| \_|   /_/   \_\__, |\___|_| |_|\__|
                         |___/
)";

}  // namespace

BrandingConfig& Branding() {
  static BrandingConfig b = [] {
    BrandingConfig c;
    c.USER_MAIN = homeDir();
    c.URL_WATCHER_CONF = "https://connectivity.invalid/watcher/watcher.yml";
    return c;
  }();
  return b;
}

void FillBranding() {
  BrandingConfig& b = Branding();
  b.CONFIG_MAIN = "/.bn";
  b.BRAND_CONFIG = "BN";
  b.ART_NAME = "agent";
  b.LOGO = kLogo;
  b.COPY_RIGHT = "Copyright (c) the BN agent developers";
  b.HEADER_PLUGIN = "bn-plugin";
  b.HEADER_CONFIG = "bn-config";
  b.HEADER_AUTH = "Authorization";
  b.HEADER_SUB_ID = "Quarro-Zone-Id";
  b.HEADER_CF_INST = "X-CF-APP-INSTANCE";
  b.ENV_CF_INST_IDX = "CF_INSTANCE_INDEX";
  b.HEADER_INST = "X-BN-APP-INSTANCE";
  b.ENV_INST_IDX = "BN_INSTANCE_INDEX";
  b.CLIENT_SECRET_FILE = "client_secret";
  b.URL_CA = "https://ca.connectivity.invalid/v2beta";
  b.URL_ISSUE_TRACKER = "https://issues.connectivity.invalid/bn-agent";
}

std::string UserDir() { return Branding().USER_MAIN + Branding().CONFIG_MAIN; }

}  // namespace bn::util
