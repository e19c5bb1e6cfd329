// The role validations: a pure parse of the agent configuration into each family's settings.
#include <cstdlib>
#include <initializer_list>

#include "settings/config.hpp"
#include "crypto/cert.hpp"
#include "schema/gojson.hpp"
#include "util/helpers.hpp"
#include "util/log.hpp"
#include "util/netinfo.hpp"

namespace bn::settings {
namespace {

// Evaluates expr once. On failure the enclosing function returns the error and lhs keeps its
// value; otherwise the result is moved into lhs. It fits only functions whose return type can be
// built from an error.
#define BN_TRY_ASSIGN(lhs, expr) \
  do {                           \
    auto r_ = (expr);            \
    if (!r_) {                   \
      return r_.error();         \
    }                            \
    lhs = std::move(*r_);        \
  } while (0)

// The same early return for calls whose value is not needed. The commas of a braced list do no
// harm here because the parentheses of requireAll enclose them; a bare braced list would be split
// into several macro arguments.
#define BN_TRY(expr)     \
  do {                   \
    auto r_ = (expr);    \
    if (!r_) {           \
      return r_.error(); \
    }                    \
  } while (0)

// A URL setting, trimmed; a parse failure is returned to the caller.
Result<schema::Url> urlReturned(std::string_view text) { return schema::ParseUrl(util::TrimSpace(text)); }

// A URL setting, trimmed; a parse failure is raised to the top-level handler.
schema::Url urlRaised(std::string_view text) {
  auto u = urlReturned(text);
  if (!u) {
    // The exception passes through the Init method as well, so isValidSettings stays false, as
    // ownRole left it.
    throw Failure(u.error());
  }
  return std::move(*u);
}

// How a URL that does not parse ends start-up.
enum class OnBadUrl { Return, Raise };

// One required text setting: empty is the failure msg; otherwise it fills its field, if it names one.
struct Required {
  const char* key;
  const char* msg;
  std::string* text = nullptr;
  schema::Url* url = nullptr;
  OnBadUrl onBadUrl = OnBadUrl::Return;
};

// These three helpers decide what requireAll does with a value: present only checks that it is not
// empty, text also copies it, and url also parses it. The stored pointers refer to fields of the
// settings object being filled, which has to outlive the requireAll call.
Required present(const char* key, const char* msg) { return {key, msg}; }
Required text(const char* key, const char* msg, std::string& field) { return {key, msg, &field}; }
Required url(const char* key, const char* msg, schema::Url& field, OnBadUrl bad) {
  return {key, msg, nullptr, &field, bad};
}

// A run of required settings, checked and taken in the order given; the first failure ends it.
Result<> requireAll(const ConfMap& agt, std::initializer_list<Required> run) {
  // Fields taken before a failure keep their new values, so a failed validation can leave the
  // object partly filled; isValidSettings is what tells whether it may be used.
  for (const Required& r : run) {
    const std::string& v = confText(agt, r.key);
    if (v.empty()) {
      return err(r.msg);
    }
    if (r.text) {
      *r.text = v;
    }
    if (r.url) {
      // Raise leaves by exception, past the caller's BN_TRY; Return hands the parse error back
      // like an empty setting's message.
      if (r.onBadUrl == OnBadUrl::Raise) {
        *r.url = urlRaised(v);
      } else {
        BN_TRY_ASSIGN(*r.url, urlReturned(v));
      }
    }
  }
  return ok();
}

// The health API's address, when one is given.
void healthPort(Config& c, const ConfMap& agt) {
  if (const std::string& hc = confText(agt, "_hc"); !hc.empty()) {
    c.HealthPort = hc;
  }
}

// _du must be an integer whatever source it came from, and one the refresh timer can hold.
Result<std::int64_t> durationSetting(const ConfMap& agt) {
  auto it = agt.find("_du");
  // Nothing is converted: an absent key, a boolean and the text "60" all fail.
  if (it == agt.end() || !std::holds_alternative<std::int64_t>(it->second)) {
    return err("incompatible flag (duration) type. want integer.");
  }
  std::int64_t du = std::get<std::int64_t>(it->second);
  // The limit itself passes. Zero and negative values pass too, and refreshSettings reads them as
  // no refresh.
  if (du > AUTOREFRESH_DUR) {
    return err("incompatible flag (duration) value. want at most " + std::to_string(AUTOREFRESH_DUR) + " seconds.");
  }
  return du;
}

// Looks at the fields, not at the configuration, so optionalCredentials has to run first for "_ci"
// and "_cs" to count.
Result<> clientCredentialsSet(const Config& c) {
  if (c.ClientId.empty()) {
    return err("no client id is set.");
  }
  if (c.ClientSecret.empty()) {
    return err("no client secret is set");
  }
  return ok();
}

// An empty setting leaves its field alone, so an id or secret stored earlier survives.
void optionalCredentials(Config& c, const ConfMap& agt) {
  if (const std::string& ci = confText(agt, "_ci"); !ci.empty()) {
    c.ClientId = ci;
  }
  if (const std::string& cs = confText(agt, "_cs"); !cs.empty()) {
    c.ClientSecret = cs;
  }
}

// -dur above 0: the refresh period and the provider; the start fetches the first token.
Result<> refreshSettings(Config& c, const ConfMap& agt) {
  std::int64_t du = 0;
  // Comes before the test for 0, so a missing or non-integer "_du" fails the client and server
  // validations even when no refresh is wanted.
  BN_TRY_ASSIGN(du, durationSetting(agt));
  if (du <= 0) {
    return ok();
  }
  BN_TRY(clientCredentialsSet(c));
  c.Duration = du;
  util::InfoLog("refresh duration is specified. Token auto-refresh is set.");
  BN_TRY(requireAll(agt, {url("_oa", "no oauth provisioner is specified.", c.OAuthURL, OnBadUrl::Raise)}));
  // Replaces whatever path "_oa" carried; only the rest of the URL is taken from the setting.
  c.OAuthURL.Path = "/oauth/token";
  // Set last, so a failure above does not switch refreshing on without credentials and a provider
  // URL.
  c.AutoRefreshSet = true;
  return ok();
}

// The resource of the server roles: a host and a port list unless the role serves a VLAN.
Result<> resourceSettings(Config& c, const ConfMap& agt, std::string& host, std::string& ports) {
  // With a VLAN neither "_rh" nor "_rp" is read, and host and ports stay as they were.
  if (confBool(agt, "_vn")) {
    c.VLAN = true;
    return ok();
  }
  BN_TRY(requireAll(agt, {text("_rh", "Resource Host is required.", host)}));
  // The default port list is the text "0", not an empty one, so requireAll would let it through.
  if (confText(agt, "_rp") == "0") {
    return err("Resource Port is required.");
  }
  ports = confText(agt, "_rp");
  return ok();
}

// The text member of the platform's application record; its absence is raised.
std::string vcapText(const schema::OJson& vcap, const char* key) {
  auto it = vcap.find(key);
  // The type is tested before get, which would otherwise throw the JSON library's own type error
  // instead of a Failure that names the key.
  if (it == vcap.end() || !it->is_string()) {
    throw Failure(std::string("VCAP_APPLICATION has no text \"") + key + "\"");
  }
  return it->get<std::string>();
}

// Who this gateway instance is: the platform's application in Cloud Foundry, else this host.
Result<> instanceIdentity(Config& c, const ConfMap& agt, const char* noHostMsg) {
  const char* vcapEnv = std::getenv("VCAP_APPLICATION");
  // Set but empty counts as not being on the platform. applies() in needs.cpp makes the same test
  // for OffPlatform; if the two differed, MissingFor would report "_gh" wrongly.
  if (vcapEnv && *vcapEnv) {
    // There are two ways to fail here: text that is not JSON, or not an object, is returned as an
    // error, while an object without the expected members throws.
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
    if (uris == vcap->end() || !uris->is_array() || uris->empty() || !(*uris)[0].is_string()) {
      throw Failure("VCAP_APPLICATION has no text in \"application_uris\"");
    }
    // Only the first entry is used, with the scheme put in front of it. "_gh" is not consulted on
    // this path, even when it is set.
    BN_TRY_ASSIGN(c.GatewayHost, urlReturned("https://" + (*uris)[0].get<std::string>()));
    return ok();
  }
  // Off the platform the id comes from MacAddr and "_gh" becomes required; noHostMsg lets each
  // role keep its own wording.
  c.GatewayID = util::MacAddr();
  return requireAll(agt, {url("_gh", noHostMsg, c.GatewayHost, OnBadUrl::Raise)});
}

// Zone, service and gateway port of the gateway roles, whose presence the caller checked.
Result<> gatewaySettings(GatewaySettings& c, const ConfMap& agt) {
  // Stores without testing for empty text, which is why callers run present on "_zn" and "_sh"
  // first. "_gt" may still be "0" for the plain gateway; the two gw: roles refuse that before they
  // come here.
  c.Zone = confText(agt, "_zn");
  BN_TRY_ASSIGN(c.ServiceURL, urlReturned(confText(agt, "_sh")));
  c.FuseModePort = confText(agt, "_gt");
  return ok();
}

// Every validation starts invalid and accepts only its own role.
Result<> ownRole(Config& c, std::string_view role, const char* otherRoleMsg) {
  // Cleared before the role is compared, so an object that passed earlier does not stay marked
  // valid after a failed run. The caller has to set ClientType beforehand.
  c.isValidSettings = false;
  if (c.ClientType != role) {
    return err(otherRoleMsg);
  }
  return ok();
}

// A new identity whose stored passphrase becomes the client secret. The start stores it again.
Result<std::shared_ptr<crypto::Cert>> identity(Config& c) {
  // Version has to be filled in before this, because the certificate object is built from it. If
  // the passphrase cannot be fetched, ClientSecret keeps its value.
  auto cert = std::make_shared<crypto::Cert>(c.Version);
  auto pass = cert->fetchPassphrase();
  if (!pass) {
    return pass.error();
  }
  c.ClientSecret = std::move(*pass);
  return cert;
}

}  // namespace

// With a VLAN the port list is checked ahead of all other settings. The client needs "_rp" only
// with a VLAN, the server roles only without one. Credentials are stored before refreshSettings
// and the HealthAuth check, since both test the stored fields.
Result<> ClientSettings::InitClientConfig(const ConfMap& agt) {
  BN_TRY(ownRole(*this, "client", "ambiguous agent mode."));
  if (confBool(agt, "_vn")) {
    VLAN = true;
    if (confText(agt, "_rp") == "0") {
      return err("VLAN Resource Port list is required.");
    }
    ResourcePorts = confText(agt, "_rp");
  }
  BN_TRY(requireAll(agt, {
                             text("_gp", "group id is required in client mode.", GroupID),
                             url("_gh", "gateway info is required.", GatewayHost, OnBadUrl::Raise),
                             text("_id", "agent id is required.", Id),
                             text("_lp", "Local port is not present.", LocalPort),
                             text("_ts", "Target Server Id is required.", TargetServerId),
                         }));
  healthPort(*this, agt);
  optionalCredentials(*this, agt);
  BN_TRY(refreshSettings(*this, agt));
  // HealthAuth is only read here, so the caller has to decide it earlier. When "_du" is above 0
  // refreshSettings has already checked the credentials; this covers a client without refresh.
  if (HealthAuth) {
    BN_TRY(clientCredentialsSet(*this));
  }
  isValidSettings = true;
  return ok();
}

// HealthPort is taken before the required settings, so it is filled even when one of them fails.
// The resource is checked only after gateway, group, id and zone.
Result<> ServerSettings::InitServerConfig(const ConfMap& agt) {
  BN_TRY(ownRole(*this, "server", "ambiguous agent mode."));
  healthPort(*this, agt);
  BN_TRY(requireAll(agt, {
                             url("_gh", "Gateway info is required.", GatewayHost, OnBadUrl::Raise),
                             text("_gp", "group id is required in server mode.", GroupID),
                             text("_id", "agent id is required.", Id),
                             text("_zn", "Zone Id's required in the server mode.", Zone),
                         }));
  BN_TRY(resourceSettings(*this, agt, ResourceHost, ResourcePorts));
  // Optional for this role: empty text leaves ServiceURL untouched, but text that is given has to
  // parse.
  if (const std::string& sh = confText(agt, "_sh"); !sh.empty()) {
    BN_TRY_ASSIGN(ServiceURL, urlReturned(sh));
  }
  optionalCredentials(*this, agt);
  BN_TRY(refreshSettings(*this, agt));
  isValidSettings = true;
  return ok();
}

// "_zn" and "_sh" are only tested in the first run, which keeps their place in the order of
// messages; gatewaySettings stores them afterwards. A missing "_gh" is reported last, and only off
// the platform.
Result<> GatewaySettings::InitGatewayConfig(const ConfMap& agt) {
  BN_TRY(ownRole(*this, "gateway", "ambiguous agent mode."));
  BN_TRY(requireAll(agt, {
                             present("_zn", "Zone Id's required in the gateway mode."),
                             present("_sh", "Service URL's required in the gateway mode."),
                             text("_lp", "Local port is not present.", LocalPort),
                         }));
  BN_TRY(gatewaySettings(*this, agt));
  BN_TRY(instanceIdentity(*this, agt, "gateway host (-hst) is required for non-Cloud Foundry deployments."));
  util::InfoLog("Id:", GatewayID);
  isValidSettings = true;
  return ok();
}

Result<> GatewaySettings::InitGWClientConfig(const ConfMap& agt) {
  BN_TRY(ownRole(*this, "gw:client", "invalid agent mode."));
  BN_TRY(requireAll(agt, {
                             present("_zn", "Zone Id's required in the gw:client fuse-mode."),
                             text("_gp", "group id is required.", GroupID),
                             text("_id", "agent id is required.", Id),
                             text("_ts", "Target Server Id is required.", TargetServerId),
                             present("_sh", "Service URL's required in the gw:client fuse mode."),
                             text("_lp", "Local port is not present.", LocalPort),
                         }));
  // requireAll refuses only empty text, so the "0" that means no port was given needs a test of
  // its own.
  if (confText(agt, "_gt") == "0") {
    return err("Gateway Port(s) is required in gw:client fuse-mode.");
  }
  BN_TRY(gatewaySettings(*this, agt));
  // more local addresses to listen on; "0" gives none
  ResourcePorts = confText(agt, "_rp") == "0" ? std::string() : confText(agt, "_rp");
  BN_TRY(instanceIdentity(*this, agt, "gateway host (-hst) is required for none-Cloud Foundry deployments."));
  util::InfoLog("c.GatewayID:", GatewayID);
  isValidSettings = true;
  return ok();
}

Result<> GatewaySettings::InitGWServerConfig(const ConfMap& agt) {
  BN_TRY(ownRole(*this, "gw:server", "invalid agent mode."));
  BN_TRY(requireAll(agt, {
                             text("_id", "agent id is required.", Id),
                             present("_zn", "Zone Id's required in the gw:server fuse-mode."),
                             text("_gp", "group id is required.", GroupID),
                             present("_sh", "Service URL's required in the gw:server fuse mode."),
                         }));
  if (confText(agt, "_gt") == "0") {
    return err("Gateway Port(s) is required in gw:client fuse-mode.");
  }
  BN_TRY(resourceSettings(*this, agt, ResourceHost, ResourcePorts));
  BN_TRY(gatewaySettings(*this, agt));
  // Without a VLAN this repeats what resourceSettings stored. With one, resourceSettings skipped
  // "_rp", and this line is what carries the configured text over, "0" included.
  ResourcePorts = confText(agt, "_rp");
  BN_TRY(instanceIdentity(*this, agt, "gateway host (-hst) is required for none-Cloud Foundry deployments."));
  util::InfoLog("Id:" + GatewayID);
  isValidSettings = true;
  return ok();
}

// The identity comes first, so a passphrase that cannot be fetched is reported before any missing
// setting. The certificate stays in a local until all checks have passed and only then reaches
// Cert.
Result<> TokenSettings::InitXClientConfig(const ConfMap& agt) {
  BN_TRY(ownRole(*this, "x:client", "ambiguous agent mode."));
  std::shared_ptr<crypto::Cert> cert;
  BN_TRY_ASSIGN(cert, identity(*this));
  BN_TRY(requireAll(agt, {
                             text("_gp", "group id is required in client mode.", GroupID),
                             url("_gh", "gateway info is required.", GatewayHost, OnBadUrl::Raise),
                             text("_lp", "local port is not present.", LocalPort),
                             text("_ts", "target Server Id is required.", TargetServerId),
                             text("_ci", "client id is not specified.", ClientId),
                             url("_oa", "no oauth IdP is specified.", OAuthURL, OnBadUrl::Return),
                         }));
  healthPort(*this, agt);
  Cert = std::move(cert);
  isValidSettings = true;
  return ok();
}

Result<> TokenSettings::InitXServerConfig(const ConfMap& agt) {
  BN_TRY(ownRole(*this, "x:server", "ambiguous agent mode."));
  // Assigned directly, so unlike in InitXClientConfig Cert is already set when a later check
  // fails.
  BN_TRY_ASSIGN(Cert, identity(*this));
  healthPort(*this, agt);
  BN_TRY(requireAll(agt, {
                             url("_gh", "Gateway info is required.", GatewayHost, OnBadUrl::Raise),
                             text("_gp", "group id is required in server mode.", GroupID),
                             text("_rh", "Resource Host is required.", ResourceHost),
                             text("_ci", "client id is not specified.", ClientId),
                             url("_oa", "no oauth IdP is specified.", OAuthURL, OnBadUrl::Return),
                         }));
  isValidSettings = true;
  return ok();
}

// Failures come in this order: passphrase, client id and provider URL, groups, key pair if tls is
// set, then local port and gateway host. Groups are appended to GroupInfo, which is not cleared
// here, so the method expects a fresh object.
Result<> TokenSettings::InitXGatewayConfig(const ConfMap& agt, const std::optional<YAML::Node>& cred,
                                           const std::vector<YAML::Node>* subGroup, bool tls) {
  BN_TRY(ownRole(*this, "x:gateway", "ambiguous agent mode."));
  std::shared_ptr<crypto::Cert> cert;
  BN_TRY_ASSIGN(cert, identity(*this));
  BN_TRY(requireAll(agt, {
                             text("_ci", "client id is not specified.", ClientId),
                             url("_oa", "no oauth IdP is specified.", OAuthURL, OnBadUrl::Return),
                         }));
  util::DbgLog("grp", subGroup ? *subGroup : std::vector<YAML::Node>{});
  // A null pointer fails, but an empty list passes; GroupInfo then gains no group, and
  // GroupValidationV2 has none to match.
  if (!subGroup) {
    return err("missing subscription group setting, please verify the config");
  }
  for (const YAML::Node& g : *subGroup) {
    if (!g.IsMap()) {
      throw Failure("interface conversion: subscription group is " + yamlKindName(yamlKind(g)) + ", not mapping");
    }
    GroupList gl;
    gl.Name = yamlText(g["name"]);
    // Blanks around ids need no care here: for "a, b" GroupValidationV2 trims each id when it
    // compares.
    gl.GroupIds = util::Split(yamlText(g["ids"]), ',');
    GroupInfo.push_back(std::move(gl));
  }
  if (util::DebugMode()) {
    schema::OJson groups = schema::OJson::array();
    for (const GroupList& gl : GroupInfo) {
      groups.push_back({{"Name", gl.Name}, {"groupIds", gl.GroupIds}});
    }
    // The replace handler keeps a name with invalid UTF-8 from making dump throw, so a debug line
    // cannot end start-up.
    util::DbgLog("GroupInfo:", groups.dump(-1, ' ', false, schema::OJson::error_handler_t::replace));
  }
  if (tls) {
    // Both members are needed with tls; without it cred is not looked at.
    if (!cred || !(*cred)["publicCrt"] || !(*cred)["privateKey"]) {
      return err("missing keypair");
    }
    BN_TRY(cert->LoadPublicCrt(yamlText((*cred)["publicCrt"])));
    cert->SetRawPrivateKey(yamlText((*cred)["privateKey"]));
    TLS = true;
  }
  // The local pointer is empty after this move, so the calls that load the key pair have to stay
  // above it.
  Cert = std::move(cert);
  BN_TRY(requireAll(agt, {text("_lp", "Local port is not present.", LocalPort)}));
  FuseModePort = confText(agt, "_gt");
  // This role takes its client id as gateway id instead of calling instanceIdentity, so the first
  // requireAll has to come before this line.
  GatewayID = ClientId;
  BN_TRY(requireAll(agt, {url("_gh", "gateway host (-hst) is required in x:gateway mode.", GatewayHost,
                              OnBadUrl::Return)}));
  util::InfoLog("Id:", GatewayID);
  isValidSettings = true;
  return ok();
}

// Answers whether source and target are both ids of the named group. All texts are compared
// trimmed and case-sensitively. With the ids "a, b", source "a" and target "b" pass, while "a" and
// "c" do not. One id can satisfy both sides when source and target are equal.
bool TokenSettings::GroupValidationV2(std::string_view group, std::string_view source, std::string_view target) const {
  std::string g = util::TrimSpace(group), s = util::TrimSpace(source), t = util::TrimSpace(target);
  for (const GroupList& gl : GroupInfo) {
    if (util::TrimSpace(gl.Name) == g) {
      bool src = false, tgt = false;
      for (const std::string& id : gl.GroupIds) {
        std::string i = util::TrimSpace(id);
        src = src || i == s;
        tgt = tgt || i == t;
      }
      // The first group with the name decides; a later one of the same name is not consulted.
      return src && tgt;
    }
  }
  return false;
}

}  // namespace bn::settings
