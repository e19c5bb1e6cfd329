// The role validations of the settings record.
#include <cstdlib>

#include "conf/config.hpp"
#include "conf/service.hpp"
#include "schema/gojson.hpp"
#include "crypto/cert.hpp"
#include "util/helpers.hpp"
#include "util/log.hpp"
#include "util/netinfo.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

namespace bn::conf {
namespace {

using bn::conf::confBool;
using bn::conf::confText;

// A URL setting, trimmed; a parse failure is returned to the caller.
Result<schema::Url> urlReturned(std::string_view text) { return schema::ParseUrl(util::TrimSpace(text)); }

// A URL setting, trimmed; a parse failure is raised to the top-level handler.
schema::Url urlRaised(std::string_view text) {
  auto u = urlReturned(text);
  if (!u) {
    throw Failure(u.error());
  }
  return std::move(*u);
}

// A required text setting: empty is the given failure.
Result<std::string> required(const conf::ConfMap& agt, const std::string& key, const char* msg) {
  // Serves two purposes: with BN_TRY_ASSIGN the value is stored, with BN_TRY only its presence is
  // checked.
  const std::string& v = confText(agt, key);
  if (v.empty()) {
    return err(msg);
  }
  return v;
}

// Leaves the enclosing function on an error, so that function must return a Result itself; lhs is
// not touched in that case. The expression is evaluated once, and the do/while makes the macro a
// single statement.
#define BN_TRY_ASSIGN(lhs, expr) \
  do {                           \
    auto r_ = (expr);            \
    if (!r_) {                   \
      return r_.error();         \
    }                            \
    lhs = std::move(*r_);        \
  } while (0)

// The same for results whose value is not needed.
#define BN_TRY(expr)     \
  do {                   \
    auto r_ = (expr);    \
    if (!r_) {           \
      return r_.error(); \
    }                    \
  } while (0)

// _du must be an integer whatever source it came from, and one the refresh timer can hold.
Result<std::int64_t> durationSetting(const conf::ConfMap& agt) {
  auto it = agt.find("_du");
  // A missing _du fails just like one of the wrong type, so an agent without auto-refresh still
  // needs the setting, with the value 0.
  if (it == agt.end() || !std::holds_alternative<std::int64_t>(it->second)) {
    return err("incompatible flag (duration) type. want integer.");
  }
  std::int64_t du = std::get<std::int64_t>(it->second);
  // Only the upper bound is tested. Zero and negative values pass, and refreshSettings takes them
  // as refresh turned off.
  if (du > AUTOREFRESH_DUR) {
    return err("incompatible flag (duration) value. want at most " + std::to_string(AUTOREFRESH_DUR) + " seconds.");
  }
  return du;
}

// Looks at the record and not at the settings map, so it has to run after optionalCredentials.
Result<> clientCredentialsSet(const Config& c) {
  if (c.ClientId.empty()) {
    return err("no client id is set.");
  }
  if (c.ClientSecret.empty()) {
    return err("no client secret is set");
  }
  return ok();
}

// An empty setting is skipped, so credentials already in the record are kept.
void optionalCredentials(Config& c, const conf::ConfMap& agt) {
  if (const std::string& ci = confText(agt, "_ci"); !ci.empty()) {
    c.ClientId = ci;
  }
  if (const std::string& cs = confText(agt, "_cs"); !cs.empty()) {
    c.ClientSecret = cs;
  }
}

Result<> refreshSettings(Config& c, const conf::ConfMap& agt, util::Runtime& rt) {
  std::int64_t du = 0;
  BN_TRY_ASSIGN(du, durationSetting(agt));
  if (du > 0) {
    // Checked before AutoRefresh, which uses both values at once to fetch the first token.
    BN_TRY(clientCredentialsSet(c));
    BN_TRY(c.AutoRefresh(agt, rt));
  }
  return ok();
}

// The resource of the server roles: a host and a port list unless the role serves a VLAN.
Result<> resourceSettings(Config& c, const conf::ConfMap& agt) {
  // With VLAN set, neither the host nor the port list is looked at, and both keep their previous
  // values.
  if (confBool(agt, "_vn")) {
    c.VLAN = true;
    return ok();
  }
  BN_TRY_ASSIGN(c.ResourceHost, required(agt, "_rh", "Resource Host is required."));
  // The text "0" stands for a port list that was not set.
  if (confText(agt, "_rp") == "0") {
    return err("Resource Port is required.");
  }
  c.ResourcePorts = confText(agt, "_rp");
  return ok();
}

// The text member of the platform's application record; its absence is raised.
std::string vcapText(const schema::OJson& vcap, const char* key) {
  auto it = vcap.find(key);
  if (it == vcap.end() || !it->is_string()) {
    throw Failure(std::string("VCAP_APPLICATION has no text \"") + key + "\"");
  }
  return it->get<std::string>();
}

// Who this gateway instance is: the platform's application in Cloud Foundry, else this host.
Result<> instanceIdentity(Config& c, const conf::ConfMap& agt, const char* noHostMsg) {
  const char* vcapEnv = std::getenv("VCAP_APPLICATION");
  // A variable that exists but is empty counts as not set, and the host settings are used.
  if (vcapEnv && *vcapEnv) {
    auto vcap = schema::parseJson(vcapEnv);
    if (!vcap) {
      return vcap.error();
    }
    if (!vcap->is_object()) {
      return err("json: cannot unmarshal " + std::string(vcap->type_name()) +
                 " into Go value of type map[string]interface {}");
    }
    c.GatewayID = vcapText(*vcap, "application_id");
    auto uris = vcap->find("application_uris");
    // The order of the tests matters: the first element may be read only once the member is known
    // to be a non-empty array.
    if (uris == vcap->end() || !uris->is_array() || uris->empty() || !(*uris)[0].is_string()) {
      throw Failure("VCAP_APPLICATION has no text in \"application_uris\"");
    }
    // Only the first route is used, with the scheme put in front. The _gh setting is not consulted
    // in this branch.
    BN_TRY_ASSIGN(c.GatewayHost, urlReturned("https://" + (*uris)[0].get<std::string>()));
    return ok();
  }
  // Without the platform's record the hardware address serves as the id, and _gh becomes
  // mandatory.
  c.GatewayID = util::MacAddr();
  std::string gh;
  BN_TRY_ASSIGN(gh, required(agt, "_gh", noHostMsg));
  c.GatewayHost = urlRaised(gh);
  return ok();
}

// Zone, service and gateway port of the gateway roles, whose presence the caller checked.
Result<> gatewaySettings(Config& c, const conf::ConfMap& agt) {
  // Must run before sendInitialUsage, whose request is built from Zone and ServiceURL.
  c.Zone = confText(agt, "_zn");
  BN_TRY_ASSIGN(c.ServiceURL, urlReturned(confText(agt, "_sh")));
  c.FuseModePort = confText(agt, "_gt");
  return ok();
}

// A gateway role starts only once its first usage report was answered or has failed.
// A failed report has been logged by the call; start-up goes on.
void sendInitialUsage(const Config& c, bool logReady, util::Runtime& rt) {
  // Blocks until the report is done. UsageReporting copies the service URL, zone, gateway host and
  // gateway id from the record, so these must be filled in first.
  util::InfoLog("instantiate usage..");
  (void)util::waitFor(rt.io().get_executor(), UsageReporting(rt, c, c.live->LastUsage.load()));
  if (logReady) {
    util::InfoLog("ready the usage.");
  }
}

// Every validation starts invalid and accepts only its own role.
Result<> ownRole(Config& c, std::string_view role, const char* otherRoleMsg) {
  // Clearing the flag first means that an error at a later step, returned or thrown, leaves the
  // record marked invalid. Each validation sets it to true as its last step.
  c.isValidSettings = false;
  if (c.ClientType != role) {
    return err(otherRoleMsg);
  }
  return ok();
}

// A new identity with its passphrase registered; the passphrase becomes the client secret.
Result<std::shared_ptr<crypto::Cert>> registerIdentity(Config& c) {
  // ClientSecret is replaced only if the registration succeeds. The certificate is returned and
  // not stored, so the caller decides when the record receives it.
  auto cert = std::make_shared<crypto::Cert>(c.Version);
  auto pass = cert->RegisterPassphrase();
  if (!pass) {
    return pass.error();
  }
  c.ClientSecret = std::move(*pass);
  return cert;
}

}  // namespace

// Settings are checked one after another and the first failure ends the run. Fields filled up to
// that point keep their new values, so isValidSettings, and not the state of single fields, tells
// whether the record can be used.
Result<> Config::InitClientConfig(const conf::ConfMap& agt, util::Runtime& rt) {
  BN_TRY(ownRole(*this, "client", "ambiguous agent mode."));
  // A client needs the port list for a VLAN, whereas resourceSettings skips it for the server
  // roles. Without _vn the client does not read _rp.
  if (confBool(agt, "_vn")) {
    VLAN = true;
    if (confText(agt, "_rp") == "0") {
      return err("VLAN Resource Port list is required.");
    }
    ResourcePorts = confText(agt, "_rp");
  }
  BN_TRY_ASSIGN(GroupID, required(agt, "_gp", "group id is required in client mode."));
  std::string gh;
  BN_TRY_ASSIGN(gh, required(agt, "_gh", "gateway info is required."));
  // A malformed gateway address is thrown as a Failure, while a missing one was returned just
  // above; callers have to expect both.
  GatewayHost = urlRaised(gh);
  BN_TRY_ASSIGN(Id, required(agt, "_id", "agent id is required."));
  BN_TRY_ASSIGN(LocalPort, required(agt, "_lp", "Local port is not present."));
  if (const std::string& hc = confText(agt, "_hc"); !hc.empty()) {
    HealthPort = hc;
  }
  BN_TRY_ASSIGN(TargetServerId, required(agt, "_ts", "Target Server Id is required."));
  // Has to come before refreshSettings, which demands the credentials when _du is above zero and
  // then waits for a token from the provider.
  optionalCredentials(*this, agt);
  BN_TRY(refreshSettings(*this, agt, rt));
  // Health authentication needs the credentials even when auto-refresh is off and refreshSettings
  // did not ask for them.
  if (HealthAuth) {
    BN_TRY(clientCredentialsSet(*this));
  }
  isValidSettings = true;
  return ok();
}

Result<> Config::InitServerConfig(const conf::ConfMap& agt, util::Runtime& rt) {
  BN_TRY(ownRole(*this, "server", "ambiguous agent mode."));
  if (const std::string& hc = confText(agt, "_hc"); !hc.empty()) {
    HealthPort = hc;
  }
  std::string gh;
  BN_TRY_ASSIGN(gh, required(agt, "_gh", "Gateway info is required."));
  GatewayHost = urlRaised(gh);
  BN_TRY_ASSIGN(GroupID, required(agt, "_gp", "group id is required in server mode."));
  BN_TRY_ASSIGN(Id, required(agt, "_id", "agent id is required."));
  BN_TRY_ASSIGN(Zone, required(agt, "_zn", "Zone Id's required in the server mode."));
  BN_TRY(resourceSettings(*this, agt));
  // The service URL is optional for a server: an absent one is skipped, but a malformed one is
  // still an error.
  if (const std::string& sh = confText(agt, "_sh"); !sh.empty()) {
    BN_TRY_ASSIGN(ServiceURL, urlReturned(sh));
  }
  optionalCredentials(*this, agt);
  BN_TRY(refreshSettings(*this, agt, rt));
  isValidSettings = true;
  return ok();
}

Result<> Config::InitGatewayConfig(const conf::ConfMap& agt, util::Runtime& rt) {
  BN_TRY(ownRole(*this, "gateway", "ambiguous agent mode."));
  // These three are checked for presence before one of them is stored, so a missing setting leaves
  // Zone, ServiceURL and LocalPort as they were.
  BN_TRY(required(agt, "_zn", "Zone Id's required in the gateway mode."));
  BN_TRY(required(agt, "_sh", "Service URL's required in the gateway mode."));
  BN_TRY(required(agt, "_lp", "Local port is not present."));
  BN_TRY(gatewaySettings(*this, agt));
  LocalPort = confText(agt, "_lp");
  BN_TRY(instanceIdentity(*this, agt, "gateway host (-hst) is required for non-Cloud Foundry deployments."));
  util::InfoLog("Id:", GatewayID);
  // Comes after the identity is known because the report carries the gateway's id and host. Its
  // outcome does not decide whether the settings are valid.
  sendInitialUsage(*this, false, rt);
  isValidSettings = true;
  return ok();
}

Result<> Config::InitGWClientConfig(const conf::ConfMap& agt, util::Runtime& rt) {
  BN_TRY(ownRole(*this, "gw:client", "invalid agent mode."));
  BN_TRY(required(agt, "_zn", "Zone Id's required in the gw:client fuse-mode."));
  BN_TRY_ASSIGN(GroupID, required(agt, "_gp", "group id is required."));
  BN_TRY_ASSIGN(Id, required(agt, "_id", "agent id is required."));
  BN_TRY_ASSIGN(TargetServerId, required(agt, "_ts", "Target Server Id is required."));
  BN_TRY(required(agt, "_sh", "Service URL's required in the gw:client fuse mode."));
  BN_TRY(required(agt, "_lp", "Local port is not present."));
  // This role insists on a gateway port, "0" meaning none; the plain gateway role stores _gt
  // without this test.
  if (confText(agt, "_gt") == "0") {
    return err("Gateway Port(s) is required in gw:client fuse-mode.");
  }
  BN_TRY(gatewaySettings(*this, agt));
  LocalPort = confText(agt, "_lp");
  BN_TRY(instanceIdentity(*this, agt, "gateway host (-hst) is required for none-Cloud Foundry deployments."));
  util::InfoLog("c.GatewayID:", GatewayID);
  sendInitialUsage(*this, true, rt);
  isValidSettings = true;
  return ok();
}

Result<> Config::InitGWServerConfig(const conf::ConfMap& agt, util::Runtime& rt) {
  BN_TRY(ownRole(*this, "gw:server", "invalid agent mode."));
  BN_TRY_ASSIGN(Id, required(agt, "_id", "agent id is required."));
  BN_TRY(required(agt, "_zn", "Zone Id's required in the gw:server fuse-mode."));
  BN_TRY_ASSIGN(GroupID, required(agt, "_gp", "group id is required."));
  BN_TRY(required(agt, "_sh", "Service URL's required in the gw:server fuse mode."));
  if (confText(agt, "_gt") == "0") {
    return err("Gateway Port(s) is required in gw:client fuse-mode.");
  }
  BN_TRY(resourceSettings(*this, agt));
  BN_TRY(gatewaySettings(*this, agt));
  // Needed for the VLAN case, where resourceSettings returns before it stores the ports. Without
  // VLAN it writes the same value once more.
  ResourcePorts = confText(agt, "_rp");
  BN_TRY(instanceIdentity(*this, agt, "gateway host (-hst) is required for none-Cloud Foundry deployments."));
  util::InfoLog("Id:" + GatewayID);
  sendInitialUsage(*this, true, rt);
  isValidSettings = true;
  return ok();
}

Result<> Config::InitXClientConfig(const conf::ConfMap& agt) {
  BN_TRY(ownRole(*this, "x:client", "ambiguous agent mode."));
  std::shared_ptr<crypto::Cert> cert;
  // The identity is made before the other settings are checked, so ClientSecret is already
  // replaced if one of them fails. The certificate waits in a local variable and enters the record
  // only after the last check.
  BN_TRY_ASSIGN(cert, registerIdentity(*this));
  BN_TRY_ASSIGN(GroupID, required(agt, "_gp", "group id is required in client mode."));
  std::string gh;
  BN_TRY_ASSIGN(gh, required(agt, "_gh", "gateway info is required."));
  GatewayHost = urlRaised(gh);
  BN_TRY_ASSIGN(LocalPort, required(agt, "_lp", "local port is not present."));
  if (const std::string& hc = confText(agt, "_hc"); !hc.empty()) {
    HealthPort = hc;
  }
  BN_TRY_ASSIGN(TargetServerId, required(agt, "_ts", "target Server Id is required."));
  BN_TRY_ASSIGN(ClientId, required(agt, "_ci", "client id is not specified."));
  std::string oa;
  BN_TRY_ASSIGN(oa, required(agt, "_oa", "no oauth IdP is specified."));
  BN_TRY_ASSIGN(OAuthURL, urlReturned(oa));
  Cert = std::move(cert);
  isValidSettings = true;
  return ok();
}

Result<> Config::InitXServerConfig(const conf::ConfMap& agt) {
  BN_TRY(ownRole(*this, "x:server", "ambiguous agent mode."));
  // Unlike in the client variant, the certificate goes straight into the record and stays there
  // even if a later check fails.
  BN_TRY_ASSIGN(Cert, registerIdentity(*this));
  if (const std::string& hc = confText(agt, "_hc"); !hc.empty()) {
    HealthPort = hc;
  }
  std::string gh;
  BN_TRY_ASSIGN(gh, required(agt, "_gh", "Gateway info is required."));
  GatewayHost = urlRaised(gh);
  BN_TRY_ASSIGN(GroupID, required(agt, "_gp", "group id is required in server mode."));
  BN_TRY_ASSIGN(ResourceHost, required(agt, "_rh", "Resource Host is required."));
  BN_TRY_ASSIGN(ClientId, required(agt, "_ci", "client id is not specified."));
  std::string oa;
  BN_TRY_ASSIGN(oa, required(agt, "_oa", "no oauth IdP is specified."));
  BN_TRY_ASSIGN(OAuthURL, urlReturned(oa));
  isValidSettings = true;
  return ok();
}

Result<> Config::InitXGatewayConfig(const conf::ConfMap& agt, const std::optional<YAML::Node>& cred,
                                    const std::vector<YAML::Node>* subGroup, bool tls) {
  BN_TRY(ownRole(*this, "x:gateway", "ambiguous agent mode."));
  std::shared_ptr<crypto::Cert> cert;
  BN_TRY_ASSIGN(cert, registerIdentity(*this));
  BN_TRY_ASSIGN(ClientId, required(agt, "_ci", "client id is not specified."));
  std::string oa;
  BN_TRY_ASSIGN(oa, required(agt, "_oa", "no oauth IdP is specified."));
  BN_TRY_ASSIGN(OAuthURL, urlReturned(oa));
  // Runs before the null check, so a missing list is logged as an empty one and then rejected.
  util::DbgLog("grp", subGroup ? *subGroup : std::vector<YAML::Node>{});
  if (!subGroup) {
    return err("missing subscription group setting, please verify the config");
  }
  for (const YAML::Node& g : *subGroup) {
    // An entry that is not a mapping is thrown, not returned; the groups before it have already
    // been added to GroupInfo.
    if (!g.IsMap()) {
      throw Failure("interface conversion: subscription group is " + conf::yamlKindName(conf::yamlKind(g)) +
                    ", not mapping");
    }
    GroupList gl;
    gl.Name = conf::yamlText(g["name"]);
    // The ids are one comma-separated text: "a,b" gives a and b. GroupValidationV2 trims each id
    // when it compares, so blanks around the commas do not matter.
    gl.GroupIds = util::Split(conf::yamlText(g["ids"]), ',');
    GroupInfo.push_back(std::move(gl));
  }
  // The test avoids building the JSON text when nothing would be logged.
  if (util::DebugMode()) {
    schema::OJson groups = schema::OJson::array();
    for (const GroupList& gl : GroupInfo) {
      groups.push_back({{"Name", gl.Name}, {"groupIds", gl.GroupIds}});
    }
    util::DbgLog("GroupInfo:", groups.dump(-1, ' ', false, schema::OJson::error_handler_t::replace));
  }
  if (tls) {
    // The optional is tested before it is dereferenced. A missing certificate and a missing key
    // give the same message.
    if (!cred || !(*cred)["publicCrt"] || !(*cred)["privateKey"]) {
      return err("missing keypair");
    }
    BN_TRY(cert->LoadPublicCrt(conf::yamlText((*cred)["publicCrt"])));
    cert->SetRawPrivateKey(conf::yamlText((*cred)["privateKey"]));
    TLS = true;
  }
  // Stored only after the keypair was taken over, so a failed load leaves the record's Cert as it
  // was.
  Cert = std::move(cert);
  BN_TRY_ASSIGN(LocalPort, required(agt, "_lp", "Local port is not present."));
  FuseModePort = confText(agt, "_gt");
  // This role is identified by its client id; it neither calls instanceIdentity nor sends an
  // initial usage report.
  GatewayID = ClientId;
  std::string gh;
  BN_TRY_ASSIGN(gh, required(agt, "_gh", "gateway host (-hst) is required in x:gateway mode."));
  BN_TRY_ASSIGN(GatewayHost, urlReturned(gh));
  util::InfoLog("Id:", GatewayID);
  isValidSettings = true;
  return ok();
}

// Fetches the first token and waits for it. It starts no timer, but leaves Duration and OAuthURL
// in the record. ClientType, ClientId and ClientSecret must be set beforehand.
Result<> Config::AutoRefresh(const conf::ConfMap& agt, util::Runtime& rt) {
  BN_TRY_ASSIGN(Duration, durationSetting(agt));
  util::InfoLog("refresh duration is specified. Token auto-refresh is set.");
  std::string oa;
  BN_TRY_ASSIGN(oa, required(agt, "_oa", "no oauth provisioner is specified."));
  OAuthURL = urlRaised(oa);
  // The same path that TokenRefresh sets; its setPath also clears a RawPath left over from
  // parsing.
  OAuthURL.Path = "/oauth/token";
  util::InfoLog("Fetching new token..");
  std::optional<schema::Token> tok;
  // Other roles skip the fetch, so for them the function ends in the throw below.
  if (ClientType == "client" || ClientType == "server" || ClientType == "gw:client" || ClientType == "gw:server") {
    tok = util::waitFor(rt.io().get_executor(), TokenRefresh(rt, ClientId, ClientSecret, OAuthURL));
  }
  if (!tok || tok->AccessToken.empty()) {
    throw Failure("token invalid");
  }
  // The live state is shared, so service calls already queued with this record pick up the new
  // token as well.
  live->setToken(tok->AccessToken);
  // Both divisions round down: 3599 seconds are shown as 59 minutes.
  util::InfoLog("Token refreshed. The token will be expired in " + std::to_string(tok->ExpiresIn / 60) +
                " minutes. Approx. " + std::to_string(Duration / 60) + " minutes to the next auto-refresh.");
  return ok();
}

// True if the group lists both agents. With group dev holding "a, b", source a and target b pass,
// while a and c do not. Names and ids are compared trimmed and case-sensitively, and a source
// equal to the target needs just one matching entry.
bool Config::GroupValidationV2(std::string_view group, std::string_view source, std::string_view target) const {
  std::string g = util::TrimSpace(group), s = util::TrimSpace(source), t = util::TrimSpace(target);
  for (const GroupList& gl : GroupInfo) {
    if (util::TrimSpace(gl.Name) == g) {
      bool src = false, tgt = false;
      for (const std::string& id : gl.GroupIds) {
        std::string i = util::TrimSpace(id);
        // The flags accumulate over the loop, so the order of the ids does not matter.
        src = src || i == s;
        tgt = tgt || i == t;
      }
      // The first group of that name decides; a later one with the same name is not consulted.
      return src && tgt;
    }
  }
  return false;
}

}  // namespace bn::conf
