/*
 * Runs the real agent as an OAuth2 provider in a child process, with a configuration generated
 * from subscription entries. The constructor writes the configuration, assets and clock offset
 * into a temporary home before launch() starts the child and learns its port. restart() reuses
 * that home and pins the port, so url_ stays valid. The free functions at the end read and build
 * the URL-encoded text that sign-in tests exchange with it.
 */
#include "support/oauth2.hpp"

#include <curl/curl.h>
#include <signal.h>

#include <filesystem>
#include <stdexcept>

#include "util/base64.hpp"

namespace bn::test {
namespace {

// Gives a YAML flow list such as ["a", "b"]. Items are quoted but not escaped, so they must not
// contain double quotes or backslashes.
std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& i : items) {
    out += (out.size() > 1 ? ", \"" : "\"") + i + "\"";
  }
  return out + "]";
}

std::string escape(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.c_str(), static_cast<int>(s.size()));
  std::string out(e);
  // The buffer belongs to libcurl and has to be released with its own function, after the copy.
  curl_free(e);
  return out;
}

}  // namespace

// The indentation makes this one item of the authGroup list. validate and oidc go in verbatim and
// must be valid YAML themselves; empty redirectUris and oidc leave their keys out.
std::string SubscriptionEntry::yaml() const {
  std::string y = "    - scope: " + list(scope) + "\n      validate: " + validate +
                  "\n      publicCrt: " + util::Base64Encode(id.chainPem) +
                  "\n      privateKey: " + util::Base64Encode(id.keyPem) +
                  "\n      isOwner: " + (isOwner ? "true" : "false") + "\n";
  if (!redirectUris.empty()) {
    y += "      redirectUris: " + list(redirectUris) + "\n";
  }
  if (!oidc.empty()) {
    y += "      oidc: " + oidc + "\n";
  }
  return y;
}

OAuth2Provider::OAuth2Provider(const TestDeployment& deployment, const std::vector<SubscriptionEntry>& subs, bool tls,
                               const std::map<std::string, std::string>& env, const std::string& extraYaml)
    : tls_(tls) {
  std::string yaml = "bn-config:\n  conf:\n    mod: oauth2\n    apt: \"0\"\n    tls: " +
                     std::string(tls ? "true" : "false") + "\n  authGroup:\n";
  for (const SubscriptionEntry& s : subs) {
    yaml += s.yaml();
  }
  // Continues right after the last subscription, so its indentation decides where it belongs.
  yaml += extraYaml;
  home_.write("oauth2.yml", yaml);
  // The login page and its assets, as a deployment ships them beside the agent.
  std::filesystem::copy(std::string(BN_SOURCE_DIR) + "/oa2-assets", home_.file("oa2-assets"),
                        std::filesystem::copy_options::recursive);
  // The child is told this file's name through its environment, so the file is written before the
  // launch.
  setClockOffsetMinutes(0);
  options_ = agentEnv(home_, deployment);
  options_.env["BN_CLOCK_OFFSET_FILE"] = home_.file("clock-offset");
  for (const auto& [k, v] : env) {
    options_.env[k] = v;
  }
  launch();
  url_ = (tls ? "https://agent.test:" : "http://127.0.0.1:") + std::to_string(port_);
}

// Shared by the constructor and restart(); port_ is valid once it returns.
void OAuth2Provider::launch() {
  child_ = std::make_unique<Child>(std::vector<std::string>{BN_AGENT_BIN, "-cfg", "oauth2.yml"}, options_);
  const std::string marker = tls_ ? "launched with TLS/SSL port# " : "available via port# ";
  if (!child_->waitForOutput(marker)) {
    throw std::runtime_error("the oauth2 provider did not start: " + child_->out() + child_->err());
  }
  std::string out = child_->out();
  port_ = std::stoi(out.substr(out.find(marker) + marker.size()));
}

void OAuth2Provider::restart() {
  // SIGKILL allows no orderly shutdown, so the new process can rely only on what the old one had
  // already saved.
  child_->stop(SIGKILL);
  std::string yaml = home_.read("oauth2.yml");
  const std::string anyPort = "apt: \"0\"";
  // Found on the first restart alone: "0" becomes, say, "41234", and later restarts keep that.
  if (size_t at = yaml.find(anyPort); at != std::string::npos) {
    yaml.replace(at, anyPort.size(), "apt: \"" + std::to_string(port_) + "\"");
    home_.write("oauth2.yml", yaml);
  }
  launch();
}

OAuth2Provider::~OAuth2Provider() { child_->stop(SIGINT); }

void OAuth2Provider::setClockOffsetMinutes(int minutes) const {
  // The file holds seconds: 5 minutes are written as "300".
  home_.write("clock-offset", std::to_string(minutes * 60));
}

std::string queryParam(const std::string& url, const std::string& key) {
  size_t q = url.find('?');
  if (q == std::string::npos) {
    return "";
  }
  std::string query = url.substr(q + 1, url.find('#') == std::string::npos ? std::string::npos : url.find('#') - q - 1);
  size_t at = 0;
  // The <= admits an empty last piece, as after a trailing &; substr at the very end is still
  // valid.
  while (at <= query.size()) {
    size_t amp = query.find('&', at);
    std::string piece = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    size_t eq = piece.find('=');
    // Without "=" eq is npos and the whole piece is the key, which then yields "". The first match
    // wins.
    if (piece.substr(0, eq) == key) {
      std::string v = eq == std::string::npos ? "" : piece.substr(eq + 1);
      // Plus signs turn into blanks before unescaping, so an encoded plus survives: "a+b%2Bc"
      // gives "a b+c".
      for (char& c : v) {
        c = c == '+' ? ' ' : c;
      }
      int n = 0;
      char* d = curl_easy_unescape(nullptr, v.c_str(), static_cast<int>(v.size()), &n);
      std::string out(d, static_cast<size_t>(n));
      curl_free(d);
      return out;
    }
    if (amp == std::string::npos) {
      break;
    }
    at = amp + 1;
  }
  return "";
}

// Keeps the order of the pairs and escapes keys and values alike; a blank becomes %20.
std::string formOf(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    out += (out.empty() ? "" : "&") + escape(k) + "=" + escape(v);
  }
  return out;
}

}  // namespace bn::test
