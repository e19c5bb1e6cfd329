// The -wtr runs that read the configuration: the deployment and the proxy watcher's settings.
#include <yaml-cpp/yaml.h>

#include <unistd.h>

#include "crypto/cert.hpp"
#include "schema/url.hpp"
#include "service/service.hpp"
#include "util/branding.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"
#include "watcher/deploy.hpp"
#include "watcher/proxy.hpp"
#include "watcher/upgrade.hpp"
#include "watcher/watcher.hpp"

namespace bn::watcher {
namespace {

// Only the presence of these keys is checked. "oauth2" is tested separately in RunWatcher, and
// "certsDir" may be absent.
const char* const kRequired[] = {"contRev",   "contArtURL", "instance",  "devId",    "httpPort",  "tcpPort",
                                 "customPort", "cpuPeriod", "cpuQuota", "cpuShared", "inMemory", "swapMemory"};
const char* const kProxyRequired[] = {"tcpPort", "httpPort", "instance", "devId"};

// Gives "" for a key that is absent, null, a list or a map, so callers cannot tell these cases
// apart.
std::string text(const YAML::Node& sec, const char* key) {
  const YAML::Node n = sec[key];
  return n && n.IsScalar() ? n.Scalar() : std::string();
}

Result<int64_t> integer(const YAML::Node& sec, const char* key) {
  try {
    // as() throws both for an absent key and for a value that does not convert; either becomes an
    // error that names the key, such as "watcher.cpuQuota is not an integer".
    return sec[key].as<int64_t>();
  } catch (const std::exception&) {
    return err(std::string("watcher.") + key + " is not an integer");
  }
}

template <size_t N>
Result<> required(const std::optional<YAML::Node>& sec, const char* const (&keys)[N]) {
  if (!sec || !sec->IsMap()) {
    return err("missing watcher in configuration.");
  }
  for (const char* k : keys) {
    // A key written without a value is defined and passes; text then reads it as "" and integer
    // reports an error.
    if (!(*sec)[k]) {
      return err("missing field(s) in the setting.");
    }
  }
  return ok();
}

// Joins without tidying: in /srv, "a/b" gives "/srv/a/b". When the working directory cannot be
// read, the result stays relative to ".".
std::string cwdPlus(const std::string& path) {
  if (!path.empty() && path[0] == '/') {
    return path;
  }
  char buf[4096];
  std::string dir = ::getcwd(buf, sizeof buf) ? buf : ".";
  return dir + "/" + path;
}

// The program path as invoked; the single-file form names itself.
std::string self(const std::string& argv0) {
  if (const char* v = std::getenv("BN_AGENT_SELF")) {
    return v;
  }
  return argv0;
}

Result<> fill(WatcherConfig& c, const YAML::Node& sec) {
  const std::pair<const char*, int64_t*> fields[] = {{"cpuPeriod", &c.cpuPeriod},
                                                    {"cpuQuota", &c.cpuQuota},
                                                    {"cpuShared", &c.cpuShared},
                                                    {"inMemory", &c.inMemory},
                                                    {"swapMemory", &c.swapMemory}};
  // Stops at the first bad value; the fields before it are already set, so the caller must give up
  // the configuration on an error.
  for (auto [key, field] : fields) {
    auto v = integer(sec, key);
    if (!v) {
      return v.error();
    }
    *field = *v;
  }
  return ok();
}

}  // namespace

// Checks the settings and credentials first, then fetches the container executable, and only then
// starts the daemon setup and the deployment. Errors up to that point return at once; later ones
// are held until the daemon setup has ended.
Result<> RunWatcher(settings::ConfigSet& cs, util::Runtime& rt, const std::string& argv0) {
  WatcherConfig c;
  const std::string cfgFile = settings::confText(cs.Template, "_cf");
  c.ExternalCfgFile = cfgFile.empty() ? "" : cwdPlus(cfgFile);
  util::DbgLog("_cff", c.ExternalCfgFile);
  if (auto r = required(cs.WatcherConf, kRequired); !r) {
    return r;
  }
  const YAML::Node& sec = *cs.WatcherConf;
  crypto::Cert cert;
  auto pass = cert.RegisterPassphrase();
  if (!pass) {
    util::ErrLog(pass.error());
    return pass.error();
  }
  c.clientSecret = *pass;
  c.devId = text(sec, "devId");
  std::string oauth = text(sec, "oauth2");
  oauth.erase(0, oauth.find_first_not_of(' '));
  // For a blank value the first erase empties the text; npos + 1 is then 0, which makes this erase
  // harmless.
  oauth.erase(oauth.find_last_not_of(' ') + 1);
  if (oauth.empty()) {
    return err("no oauth IdP is specified.");
  }
  auto provider = schema::ParseUrl(oauth);
  if (!provider) {
    return provider.error();
  }
  // Blocks until the token request ends. The token only proves that the credentials work; refresh
  // below fetches one of its own.
  auto token = util::waitFor(rt.io().get_executor(),
                             service::GetOAuthToken(rt, c.devId, c.clientSecret, *provider, std::nullopt));
  if (token.empty()) {
    return err("invalid cred to fetch token");
  }
  SetNetworkPlan(c);
  if (auto r = fill(c, sec); !r) {
    return r;
  }
  const UpgradeSettings dist = UpgradeSettings::FromEnvironment();
  // Replaces "{{contRev}}" in the URL with the revision, which also becomes the file name of the
  // unpacked executable.
  auto exe = FetchArt(dist, text(sec, "contArtURL"), "contRev", text(sec, "contRev"));
  if (!exe) {
    util::ErrLog(exe.error());
    return exe.error();
  }
  // Holds the full path of the executable, not of its directory.
  c.exeContDir = *exe;
  // The proxy watcher runs the container build of this program when one is given.
  const char* containerAgent = std::getenv("BN_CONTAINER_AGENT");
  c.exeWatrDir = containerAgent ? std::string(containerAgent) : cwdPlus(self(argv0));
  c.logDir = util::UserDir();
  c.Http_Port = text(sec, "httpPort");
  c.Tcp_Port = text(sec, "tcpPort");
  c.Custom_Port = text(sec, "customPort");
  auto n = integer(sec, "instance");
  if (!n) {
    return n.error();
  }
  c.NumInst = static_cast<int>(*n);
  c.ExternalCertDir = text(sec, "certsDir");
  c.extraEnv = PassedOnEnvironment();

  // The daemon is set up beside the deployment; the run ends once both have, and fails when the
  // deployment did.
  std::shared_future<void> daemon = InitWatcherD();
  Result<> deployed = ok();
  auto socket = EngineSocketFromEnvironment();
  // Recorded rather than returned, so that the wait for the daemon below still takes place.
  if (!socket) {
    deployed = socket.error();
  } else {
    Engine engine(*socket);
    Deployer d(engine, c);
    // Captures locals by reference, so it must not be called after this block has ended.
    auto refresh = [&]() -> Result<> {
      auto t = util::waitFor(rt.io().get_executor(),
                             service::GetOAuthToken(rt, c.devId, c.clientSecret, *provider, std::nullopt));
      size_t dot = t.find('.');
      // Exactly one dot is accepted: "s.p" passes, while "sp" and "s.p.q" are refused.
      if (t.empty() || dot == std::string::npos || t.find('.', dot + 1) != std::string::npos) {
        return err("root secret not renewed");
      }
      // A bearer token is "<signature>.<payload>": the payload names the device.
      return crypto::Cert::RefreshRootSecretByToken(t.substr(dot + 1), c.devId, c.clientSecret);
    };
    deployed = d.DeployWatcher(refresh);
  }
  // wait() only blocks and does not rethrow, so a failure of the daemon setup does not change the
  // result.
  daemon.wait();
  util::InfoLog("exited monitoring.");
  return deployed;
}

Result<std::shared_ptr<util::Mode>> NewProxyWatcher(settings::ConfigSet& cs, util::Runtime& rt) {
  if (auto r = required(cs.WatcherConf, kProxyRequired); !r) {
    return r.error();
  }
  const YAML::Node& sec = *cs.WatcherConf;
  crypto::Cert cert;
  // The passphrase itself is not used here, but failing to register it stops the proxy from being
  // created.
  if (auto pass = cert.RegisterPassphrase(); !pass) {
    util::ErrLog(pass.error());
    return pass.error();
  }
  ProxySettings p;
  // Replaces the default even when the value is empty. It needs its colon, as in ":57991", because
  // listenAddress refuses an address without one.
  p.httpPort = text(sec, "httpPort");
  p.tcpPort = text(sec, "tcpPort");
  const std::string role = settings::confText(cs.agent(), "_md");
  p.tcp = role == "client" || role == "x:client" || role == "gw:client";
  const char* lbip = std::getenv(kLbipVar);
  // An unset variable becomes "", which the proxy's Start logs as an invalid list while the
  // process stays up.
  p.lbip = lbip ? lbip : "";
  return NewProxy(rt, p);
}

}  // namespace bn::watcher
