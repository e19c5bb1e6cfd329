/*
 * Holds one table of what each mode requires and uses it twice: ModeHelp prints it for reading,
 * MissingFor tests it against a configuration. Both walk the same rows, so a flag added there
 * shows up in both. The rows restate by hand the order and conditions of the Init methods in
 * validate.cpp, so a requirement changed in one place has to be changed in the other. Nothing here
 * accepts or refuses a configuration.
 */
#include "settings/needs.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace bn::settings {
namespace {

// When a setting is required.
enum class When { Always, WithVlan, WithoutVlan, OffPlatform };

struct Need {
  const char* flag;  // without dash
  const char* key;
  When when = When::Always;
};

struct ModeNeeds {
  std::string_view mode;
  std::vector<Need> required;  // in the order the mode's validation checks them
  const char* besides;         // what the mode needs that its validation does not check
};

const std::vector<ModeNeeds>& table() {
  // Built once, on the first call; later calls share the same rows.
  static const std::vector<ModeNeeds> t = {
      {"client",
       {{"rpt", "_rp", When::WithVlan}, {"grp", "_gp"}, {"hst", "_gh"}, {"aid", "_id"}, {"lpt", "_lp"}, {"tid", "_ts"}},
       "-tkn (or -dur with -cid -csc -oa2)"},
      {"server",
       {{"hst", "_gh"}, {"grp", "_gp"}, {"aid", "_id"}, {"zon", "_zn"}, {"rht", "_rh", When::WithoutVlan},
        {"rpt", "_rp", When::WithoutVlan}},
       "-sst to learn its gateways, -tkn (or -dur with -cid -csc -oa2)"},
      {"gateway", {{"zon", "_zn"}, {"sst", "_sh"}, {"lpt", "_lp"}, {"hst", "_gh", When::OffPlatform}},
       "-gpt to listen on, -tkn for the service"},
      {"x:client", {{"grp", "_gp"}, {"hst", "_gh"}, {"lpt", "_lp"}, {"tid", "_ts"}, {"cid", "_ci"}, {"oa2", "_oa"}},
       "its key's passphrase (BN_CSC or the client_secret file)"},
      {"x:server", {{"hst", "_gh"}, {"grp", "_gp"}, {"rht", "_rh"}, {"cid", "_ci"}, {"oa2", "_oa"}},
       "its key's passphrase (BN_CSC or the client_secret file)"},
      {"x:gateway", {{"cid", "_ci"}, {"oa2", "_oa"}, {"lpt", "_lp"}, {"hst", "_gh"}},
       "-cfg with a subGroup section (with -tls: publicCrt and privateKey in cred)"},
      {"gw:client",
       {{"zon", "_zn"}, {"grp", "_gp"}, {"aid", "_id"}, {"tid", "_ts"}, {"sst", "_sh"}, {"lpt", "_lp"}, {"gpt", "_gt"},
        {"hst", "_gh", When::OffPlatform}},
       "-tkn for the service"},
      {"gw:server",
       {{"aid", "_id"}, {"zon", "_zn"}, {"grp", "_gp"}, {"sst", "_sh"}, {"gpt", "_gt"}, {"rht", "_rh", When::WithoutVlan},
        {"rpt", "_rp", When::WithoutVlan}, {"hst", "_gh", When::OffPlatform}},
       "-tkn for the service"},
      {"api", {}, "-apt to listen on"},
      {"oauth2", {}, "-cfg with an authGroup section, -apt to listen on"},
  };
  return t;
}

// A port list or gateway port of "0" is the default that means none was given.
bool empty(const ConfMap& agt, const char* key) {
  auto it = agt.find(key);
  if (it == agt.end()) {
    return true;
  }
  const std::string* text = std::get_if<std::string>(&it->second);
  if (!text) {
    return false;  // a value of another kind is not missing; reading it fails on its own
  }
  const std::string_view k(key);
  // Only these two keys treat "0" as missing; a "_lp" of "0" counts as given.
  return text->empty() || ((k == "_rp" || k == "_gt") && *text == "0");
}

bool applies(When when, const ConfMap& agt) {
  auto vlan = agt.find("_vn");
  // An absent "_vn", or one that is not a boolean, counts as no VLAN.
  const bool v = vlan != agt.end() && std::holds_alternative<bool>(vlan->second) && std::get<bool>(vlan->second);
  switch (when) {
    case When::WithVlan:
      return v;
    case When::WithoutVlan:
      return !v;
    case When::OffPlatform: {
      // An empty variable counts as unset, the same test instanceIdentity makes before it asks for
      // "_gh".
      const char* vcap = std::getenv("VCAP_APPLICATION");
      return !vcap || !*vcap;
    }
    case When::Always:
      break;
  }
  return true;
}

}  // namespace

std::string ModeHelp(const std::function<bool(std::string_view)>& available) {
  std::string out = "Modes (-mod) and the flags each needs:\n";
  for (const ModeNeeds& m : table()) {
    std::string line = "  " + std::string(m.mode);
    // Pads the mode to column 13 and leaves at least one space after a longer name: "  server" has
    // 8 characters and gets 5 spaces.
    line.resize(std::max<size_t>(line.size() + 1, 13), ' ');
    std::string always, vlan, noVlan;
    for (const Need& n : m.required) {
      std::string f = " -" + std::string(n.flag);
      (n.when == When::WithVlan ? vlan : n.when == When::WithoutVlan ? noVlan : always) += f;
    }
    // Each collected flag starts with a space, so substr(1) drops the first one. For "server" the
    // line goes on "-hst -grp -aid -zon, -rht -rpt (not with -vln)"; "api" gets "no flag".
    // OffPlatform flags are listed among the unconditional ones.
    line += always.empty() ? std::string("no flag") : always.substr(1);
    if (!noVlan.empty()) {
      line += "," + noVlan + " (not with -vln)";
    }
    if (!vlan.empty()) {
      line += ", with -vln:" + vlan;
    }
    line += "; besides: " + std::string(m.besides);
    if (!available(m.mode)) {
      line += " [not in this build]";
    }
    out += line + "\n";
  }
  return out;
}

std::string MissingFor(std::string_view mode, const ConfMap& agt) {
  for (const ModeNeeds& m : table()) {
    if (m.mode != mode) {
      continue;
    }
    std::string missing;
    for (const Need& n : m.required) {
      // The condition is tested first, so a setting that does not apply is not reported. A client
      // without a VLAN that has only "_gp" and "_gh" gets "missing for -mod client: -aid -lpt
      // -tid".
      if (applies(n.when, agt) && empty(agt, n.key)) {
        missing += " -" + std::string(n.flag);
      }
    }
    return missing.empty() ? "" : "missing for -mod " + std::string(mode) + ":" + missing;
  }
  return "";
}

}  // namespace bn::settings
