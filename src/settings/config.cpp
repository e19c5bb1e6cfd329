/*
 * Fills the settings every role shares from the loaded agent map, in one pass from top to bottom.
 * The typed accessors throw when a key is missing or holds another kind, while a setting that is
 * refused comes back as an error result. With plugins turned on, the hook in Hooks() must have
 * been installed before SettingsStep runs.
 */
#include "settings/config.hpp"

#include "util/branding.hpp"
#include "util/helpers.hpp"
#include "util/log.hpp"

namespace bn::settings {

using settings::confBool;
using settings::confInt;
using settings::confText;

SettingsHooks& Hooks() {
  static SettingsHooks h;
  return h;
}

Result<Config> SettingsStep(const settings::ConfigSet& cs) {
  const settings::ConfMap& agt = cs.agent();
  util::LGPrint();
  Config c;
  c.HealthAuth = false;
  c.ReferenceID = util::INST_INDEX();
  c.Version = util::VERSION;
  util::InfoLog("Rev:", c.Version);
  c.ClientType = confText(agt, "_md");
  c.HealthAuth = confBool(agt, "_sc");
  if (const std::string& wl = confText(agt, "_wl"); !wl.empty()) {
    c.WhiteList = util::Split(wl, ',');
  }
  if (const std::string& bl = confText(agt, "_bl"); !bl.empty()) {
    c.BlockList = util::Split(bl, ',');
  }
  if (const std::string& tk = confText(agt, "_tk"); !tk.empty()) {
    c.live->setToken(tk);
  }
  if (confBool(agt, "_pg")) {
    if (!Hooks().startPlugins) {
      return err("plugins are not available in this build");
    }
    if (auto r = Hooks().startPlugins(); !r) {
      return r.error();
    }
  }
  auto cp = agt.find("_cp");
  // Looked up by hand, so that a missing or non-integer level gives this error result and not the
  // accessor's Failure.
  if (cp == agt.end() || !std::holds_alternative<std::int64_t>(cp->second)) {
    return err("incompatible flag (compression) type. want integer.");
  }
  std::int64_t level = std::get<std::int64_t>(cp->second);
  if (level < -2 || level > 9) {
    return err("compression ration is out-of-range.", "-cps takes -2 to 9, not " + std::to_string(level));
  }
  c.CompressionLevel = level;
  util::InfoLog("Agent websocket compression is being negotiated at level", level);
  c.Duration = AUTOREFRESH_DUR;
  return c;
}

}  // namespace bn::settings
