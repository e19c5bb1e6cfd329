/*
 * Starts the helper services of the tests as child processes and talks to them over HTTP with
 * libcurl. A StandIn writes its configuration file, launches the service on port 0 and learns the
 * real address from the line the service prints; start() later reuses that address. The TLS files
 * and the service identity are made with openssl on first use and cached for the rest of the
 * program. Requests go through exchange(), which reports a transport failure as status 0 with the
 * error text in the body.
 */
#include "support/standin.hpp"

#include <curl/curl.h>
#include <signal.h>

#include <cctype>
#include <stdexcept>
#include <thread>

namespace bn::test {

ProcOptions agentEnv(const TempDir& home, const TestDeployment& deployment) {
  ProcOptions o;
  o.cwd = home.path();
  o.env = deployment.env();
  // insert() does not replace existing keys, so a value from the deployment would win over one
  // listed here.
  o.env.insert({{"HOME", home.path()},
                {"BN_GATEWAY_LIST_VALIDATE_MS", "300"},
                {"BN_REPORT_DUR_MS", "500"},
                {"BN_PAIRING_TIMEOUT_MS", "1500"},
                {"BN_PENDING_TIMEOUT_MS", "5000"},
                // an interrupted role lets open sessions run this long before it closes them
                {"BN_DRAIN_GRACE_MS", "2000"}});
  // These are taken out of the inherited environment, so the machine that runs the tests cannot
  // influence the agent through them.
  o.unset = {"CF_INSTANCE_INDEX", "BN_INSTANCE_INDEX", "VCAP_APPLICATION", "HTTP_PROXY", "HTTPS_PROXY",
             "http_proxy", "https_proxy"};
  return o;
}

const TlsFiles& testTlsFiles() {
  // Declared before files, because the initializer writes into it; being static, it keeps the
  // files on disk until the program ends. If a command fails, the exception leaves files
  // uninitialized and the next call tries again.
  static const TempDir dir;
  static const TlsFiles files = [] {
    const std::string& d = dir.path();
    auto check = [](const RunResult& r) {
      if (r.status != 0) {
        throw std::runtime_error("openssl failed: " + r.out + r.err);
      }
    };
    check(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "root.key", "-out", "root.pem", "-days",
                   "2", "-subj", "/CN=Test Root", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                   "keyUsage=critical,keyCertSign,cRLSign"},
                  d));
    check(openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj",
                   "/CN=localhost"},
                  d));
    dir.write("server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
    check(openssl({"x509", "-req", "-in", "server.csr", "-CA", "root.pem", "-CAkey", "root.key", "-CAcreateserial",
                   "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
                  d));
    return TlsFiles{dir.file("root.pem"), dir.file("server.pem"), dir.file("server.key")};
  }();
  return files;
}

const std::map<std::string, std::string>& serviceIdentity(const TestDeployment& deployment) {
  // References into a std::map stay valid when other entries are added, so the returned one can be
  // kept. A failure leaves the entry empty, and the next call makes the identity anew.
  static std::map<std::string, std::map<std::string, std::string>> made;  // by root certificate
  auto& files = made[deployment.rootCertFile()];
  if (files.empty()) {
    OpensslAgent svc = deployment.opensslAgent("service pass");
    TempDir dir;
    dir.write("enc.key", svc.keyPem);
    // Without a cipher option openssl writes the key unencrypted, and -traditional keeps it in
    // PKCS#1 form.
    auto r = openssl({"rsa", "-traditional", "-in", dir.file("enc.key"), "-passin", "pass:" + svc.pass, "-out",
                      dir.file("plain.key")});
    if (r.status != 0) {
      throw std::runtime_error("openssl could not open the service key: " + r.err);
    }
    files = {{"service.pem", svc.chainPem}, {"service.key", dir.read("plain.key")}};
  }
  return files;
}

StandIn::StandIn(const std::string& config, bool tls, const std::map<std::string, std::string>& files,
                 const std::map<std::string, std::string>& env)
    : config_(config), env_(env) {
  for (const auto& [name, content] : files) {
    dir_.write(name, content);
  }
  if (tls) {
    tls_ = testTlsFiles();
    // The leading newline starts a new top-level YAML key even when the given text does not end
    // its last line. The section stays in config_, so a restart gets it too.
    config_ += "\ntls:\n  cert: " + tls_.cert + "\n  key: " + tls_.key + "\n";
  }
  launch("127.0.0.1:0");
}

void StandIn::start() {
  if (child_ && child_->running()) {
    return;
  }
  launch(url_.substr(url_.find("://") + 3));
}

// The configuration file is rewritten for each launch because the listen line differs. Every Child
// has its own output files, so the address found below comes from the new process and not from an
// earlier one.
void StandIn::launch(const std::string& listen) {
  dir_.write("standin.yml", "listen: " + listen + "\n" + config_);
  ProcOptions o;
  o.env = env_;
  child_ = std::make_unique<Child>(
      std::vector<std::string>{std::string(BN_BIN_DIR) + "/standin_service", dir_.file("standin.yml")}, o);
  const std::string prefix = "standin listening on ";
  if (!child_->waitForOutput(prefix)) {
    throw std::runtime_error("the stand-in service did not start: " + child_->out() + child_->err());
  }
  std::string out = child_->out();
  size_t at = out.find(prefix) + prefix.size();
  url_ = out.substr(at, out.find('\n', at) - at);
}

StandIn::~StandIn() { stop(); }

// Can be called repeatedly, since Child::stop() only returns the stored status after the end. The
// Child is kept, so out() still works on a stopped service.
void StandIn::stop() {
  if (child_) {
    child_->stop(SIGTERM);
  }
}

namespace {
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  // curl takes any other count than the one it passed in as a write error and aborts the transfer.
  return size * n;
}

// curl calls this once per header line. "Content-Type: text/html\r\n" is stored as "content-type"
// with the value "text/html"; the status line and the final blank line have no colon and are
// skipped. Of repeated headers the last one stays, and a header without a value gives "".
size_t collectHeader(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    size_t from = line.find_first_not_of(' ', colon + 1);
    size_t to = line.find_last_not_of("\r\n");
    (*static_cast<std::map<std::string, std::string>*>(user))[name] =
        from == std::string::npos || to < from ? "" : line.substr(from, to - from + 1);
  }
  return size * n;
}
}  // namespace

namespace {
HttpAnswer exchange(const std::string& url, const std::string* form, const std::map<std::string, std::string>& headers,
                    const std::string& caFile) {
  HttpAnswer a;
  CURL* c = curl_easy_init();
  if (form) {
    // Setting the fields turns the request into a POST. curl does not copy the text, so form has
    // to live until the transfer is done.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
  }
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // An empty proxy string makes curl ignore the proxy variables of the environment, so loopback
  // requests go out directly.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  if (!caFile.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &collectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a.headers);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  } else {
    // Replaces any part of the body that arrived before the failure; status keeps its 0.
    a.body = curl_easy_strerror(rc);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return a;
}
}  // namespace

HttpAnswer httpGet(const std::string& url, const std::map<std::string, std::string>& headers,
                   const std::string& caFile) {
  return exchange(url, nullptr, headers, caFile);
}

HttpAnswer httpPost(const std::string& url, const std::string& form, const std::map<std::string, std::string>& headers,
                    const std::string& caFile) {
  return exchange(url, &form, headers, caFile);
}

std::string StandIn::get(const std::string& path) const {
  HttpAnswer a = httpGet(url_ + path, {}, tls_.root);
  // Only a missing answer throws; an HTTP error such as 404 returns its body like any other
  // answer.
  if (a.status == 0) {
    throw std::runtime_error("GET " + url_ + path + ": " + a.body);
  }
  return a.body;
}

Tinyproxy::Tinyproxy() : port_(freePort()) {
  dir_.write("tinyproxy.conf", "Port " + std::to_string(port_) +
                                   "\nListen 127.0.0.1\nTimeout 60\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n"
                                   "LogFile \"" +
                                   dir_.file("tinyproxy.log") + "\"\n");
  // With -d tinyproxy stays in the foreground, so the Child's pid is the proxy itself and SIGTERM
  // in the destructor reaches it.
  child_ = std::make_unique<Child>(std::vector<std::string>{"tinyproxy", "-d", "-c", dir_.file("tinyproxy.conf")});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Readiness shows in the log file, which reads as "" until it exists. An early exit ends the
  // wait at once instead of using up the 20 seconds.
  while (log().find("Accepting connections") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline || !child_->running()) {
      throw std::runtime_error("tinyproxy did not start: " + log() + child_->out() + child_->err());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Tinyproxy::~Tinyproxy() { child_->stop(SIGTERM); }

std::string Tinyproxy::log() const { return dir_.read("tinyproxy.log"); }

}  // namespace bn::test
