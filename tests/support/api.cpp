/*
 * Performs single HTTP exchanges through libcurl and runs the real agent in api mode as a child
 * process next to an OAuth2 provider. The rig's constructor starts the provider first, writes its
 * address into the agent's configuration, launches the agent and reads the chosen port from its
 * output. The address, root certificate and name mapping found there are reused by call().
 * signIn() builds on both kinds of request and follows the redirects by hand, since apiRequest
 * returns them as answers.
 */
#include "support/api.hpp"

#include <curl/curl.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "crypto/cipher.hpp"
#include "support/standin.hpp"
#include "util/base64.hpp"

namespace bn::test {
namespace {

// libcurl may deliver a body in several pieces, hence the append. Returning anything but the full
// byte count would make it abort the transfer.
size_t collectBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Called once per header line. The status line and the closing empty line hold no colon and are
// skipped; "Location: /x\r\n" is stored as "location" with "/x".
size_t collectHeader(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // For an empty value find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole line
    // ending is erased.
    value.erase(value.find_last_not_of("\r\n") + 1);
    static_cast<std::multimap<std::string, std::string>*>(user)->emplace(name, value);
  }
  return size * n;
}

}  // namespace

// The lookup is exact and the stored names are in lower case, so ask for "location". For a
// repeated field, read headers directly to see all its values.
std::string ApiAnswer::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

ApiAnswer apiRequest(const std::string& method, const std::string& url, const std::string& body,
                     const HeaderList& headers, const std::string& caFile, const std::string& resolve) {
  ApiAnswer a;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // A POST or PUT without content still needs the field set, so that an empty body is sent with
  // its length. libcurl doesn't copy this data; body has to outlive the perform call. The explicit
  // size keeps zero bytes intact.
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  curl_slist* resolved = resolve.empty() ? nullptr : curl_slist_append(nullptr, resolve.c_str());
  curl_easy_setopt(c, CURLOPT_RESOLVE, resolved);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // An empty proxy string overrides proxy variables of the environment, which could otherwise
  // divert loopback requests.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  if (!caFile.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &collectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a.headers);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  } else {
    // Replaces whatever part of a body had arrived before the failure.
    a.body = curl_easy_strerror(rc);
  }
  // The handle refers to both lists during the transfer, so they are freed after it.
  curl_slist_free_all(list);
  curl_slist_free_all(resolved);
  curl_easy_cleanup(c);
  return a;
}

ApiModeRig::ApiModeRig(const TestDeployment& deployment, bool tls, const std::map<std::string, std::string>& env)
    : owner_(deployment.opensslAgent("api pass")), user_(deployment.opensslAgent("user pass")) {
  SubscriptionEntry owner, user;
  owner.id = owner_;
  owner.isOwner = true;
  user.id = user_;
  // Must be running before the configuration is written, because its url() goes into the oa2
  // setting.
  provider_ = std::make_unique<OAuth2Provider>(deployment, std::vector<SubscriptionEntry>{owner, user});
  home_.write("api.yml", "bn-config:\n  conf:\n    mod: api\n    apt: \"0\"\n    cid: " + owner_.uid +
                             "\n    oa2: " + provider_->url() + "\n    hca: \"\"\n    tls: " +
                             (tls ? "true" : "false") + "\n  cred:\n    publicCrt: " +
                             util::Base64Encode(owner_.chainPem) + "\n    privateKey: " +
                             util::Base64Encode(owner_.keyPem) + "\n");
  std::filesystem::copy(std::string(BN_SOURCE_DIR) + "/webui-assets", home_.file("webui-assets"),
                        std::filesystem::copy_options::recursive);
  ProcOptions o = agentEnv(home_, deployment);
  // The passphrase store holds the passphrase stamped with the deployment's cell key.
  deployment.exportEnv();
  // Pads with blanks to 36 characters: a passphrase of 8 gets 28. The comparison keeps the
  // unsigned subtraction from wrapping when it is longer.
  std::string padded = owner_.pass + std::string(owner_.pass.size() < 36 ? 36 - owner_.pass.size() : 0, ' ');
  o.env["BN_CSC"] = crypto::timeStampEnc(padded).value();
  // Applied last, so the caller's entries win over the ones set here, BN_CSC included.
  for (const auto& [k, v] : env) {
    o.env[k] = v;
  }
  child_ = std::make_unique<Child>(std::vector<std::string>{BN_AGENT_BIN, "-cfg", "api.yml"}, o);
  const std::string marker = tls ? "launched with TLS/SSL port# " : "available with port# ";
  if (!child_->waitForOutput(marker)) {
    throw std::runtime_error("the api mode did not start: " + child_->out() + child_->err());
  }
  const std::string out = child_->out();
  // With apt "0" the port isn't known beforehand; stoi reads the digits after the marker and stops
  // at the first other character.
  const int port = std::stoi(out.substr(out.find(marker) + marker.size()));
  url_ = (tls ? "https://agent.test:" : "http://127.0.0.1:") + std::to_string(port);
  if (tls) {
    resolve_ = "agent.test:" + std::to_string(port) + ":127.0.0.1";
    caFile_ = deployment.rootCertFile();
  }
}

// Stops the agent while its provider still runs; the members are destroyed afterwards.
ApiModeRig::~ApiModeRig() { child_->stop(SIGINT); }

ApiAnswer ApiModeRig::call(const std::string& method, const std::string& pathAndQuery, const std::string& body,
                           const HeaderList& headers) const {
  return apiRequest(method, url_ + pathAndQuery, body, headers, caFile_, resolve_);
}

// Three exchanges: the console redirects to the provider, the login form is posted there, and the
// redirect back is opened at the agent, which then sets the cookie.
std::string ApiModeRig::signIn() {
  ApiAnswer first = call("GET", "/v1.1beta/webui");
  const std::string authorize = first.header("location");
  if (first.status != 301 || authorize.empty()) {
    return "";
  }
  ApiAnswer signedIn = apiRequest("POST", authorize, formOf({{"usr_id", user_.uid}, {"usr_pwd", user_.pass}}),
                                  {{"Content-Type", "application/x-www-form-urlencoded"}});
  const std::string back = signedIn.header("location");
  // The redirect must lead back to this agent, because the next call keeps just the part after
  // url_.
  if (back.rfind(url_, 0) != 0) {
    return "";
  }
  ApiAnswer console = call("GET", back.substr(url_.size()));
  std::string cookie = console.header("set-cookie");
  // Cuts the attributes off: "bn-config=abc; Path=/" gives "bn-config=abc".
  return console.status == 200 ? cookie.substr(0, cookie.find(';')) : "";
}

}  // namespace bn::test
