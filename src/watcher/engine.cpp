/*
 * Turns typed calls into requests to the container engine and its JSON answers into plain structs.
 * A public operation names the statuses it accepts and goes through expect, which sends by call
 * and makes a failure of any other status; a Parse function then reads the body where a result is
 * wanted. The parsers touch neither socket nor object, so they work on any text. An Engine holds
 * just the socket path, so no call here leaves state behind for the next one.
 */
#include "watcher/engine.hpp"

#include <cstdlib>

#include "net/http_client.hpp"

namespace bn::watcher {
namespace {

using json = nlohmann::json;

constexpr const char* kDefaultSocket = "/var/run/docker.sock";
// The host part is only the Host header: the request travels over the socket.
constexpr const char* kBase = "http://localhost/v1.39";

// The false argument turns exceptions off: bad input, an empty body included, comes back as a
// discarded value and becomes an ordinary failure.
Result<json> parse(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    return err("engine answer is not JSON");
  }
  return j;
}

// A missing key, a value of another type and a j that is no object all give "", so callers cannot
// tell these from an empty text. The type check matters because get would throw on a mismatch.
std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Fractions count as absent too: 3 reads as 3, but 3.0 gives 0.
int64_t number(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// The pointer leads into j, so it must not outlive j or be used after j is moved from.
const json* object(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

Result<std::string> EngineSocketPath(std::string_view dockerHost) {
  if (dockerHost.empty()) {
    return std::string(kDefaultSocket);
  }
  constexpr std::string_view scheme = "unix://";
  if (dockerHost.substr(0, scheme.size()) != scheme || dockerHost.size() == scheme.size()) {
    return err("DOCKER_HOST: only a local socket (unix:///path) is supported, not \"" + std::string(dockerHost) +
               "\"");
  }
  return std::string(dockerHost.substr(scheme.size()));
}

Result<std::string> EngineSocketFromEnvironment() {
  const char* v = std::getenv("DOCKER_HOST");
  // An unset variable and an empty one both lead to the default socket.
  return EngineSocketPath(v ? v : "");
}

Result<std::vector<NetworkInfo>> ParseNetworks(std::string_view body) {
  auto j = parse(body);
  if (!j) {
    return j.error();
  }
  if (!j->is_array()) {
    return err("engine answer is not a list of networks");
  }
  std::vector<NetworkInfo> out;
  for (const json& n : *j) {
    // An odd element is dropped alone; the rest of the list still counts.
    if (!n.is_object()) {
      continue;
    }
    NetworkInfo info{text(n, "Id"), text(n, "Name"), 0};
    // Without a "Containers" object the count stays 0, so 0 alone does not prove that a network is
    // unused.
    if (const json* c = object(n, "Containers")) {
      info.containers = static_cast<int>(c->size());
    }
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::vector<ContainerInfo>> ParseContainers(std::string_view body) {
  auto j = parse(body);
  if (!j) {
    return j.error();
  }
  if (!j->is_array()) {
    return err("engine answer is not a list of containers");
  }
  std::vector<ContainerInfo> out;
  for (const json& c : *j) {
    if (!c.is_object()) {
      continue;
    }
    ContainerInfo info{text(c, "Id"), {}, text(c, "State")};
    if (auto it = c.find("Names"); it != c.end() && it->is_array()) {
      for (const json& n : *it) {
        if (n.is_string()) {
          info.Names.push_back(n.get<std::string>());
        }
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

Result<ContainerState> ParseInspect(std::string_view body) {
  auto j = parse(body);
  if (!j) {
    return j.error();
  }
  if (!j->is_object()) {
    return err("engine answer is not a container");
  }
  ContainerState s;
  s.Id = text(*j, "Id");
  s.Name = text(*j, "Name");
  s.RestartCount = number(*j, "RestartCount");
  if (const json* st = object(*j, "State")) {
    auto r = st->find("Running");
    s.Running = r != st->end() && r->is_boolean() && r->get<bool>();
    s.Pid = number(*st, "Pid");
  }
  if (const json* ns = object(*j, "NetworkSettings")) {
    if (const json* nets = object(*ns, "Networks")) {
      // A network that gives no address still gets an entry, with "" as its value; readers must
      // check for that.
      for (const auto& [name, n] : nets->items()) {
        if (n.is_object()) {
          s.Addresses[name] = text(n, "IPAddress");
        }
      }
    }
  }
  // Must stay last: the pointers taken above lead into *j, which this move empties.
  s.raw = std::move(*j);
  return s;
}

Result<std::string> ParseCreated(std::string_view body) {
  auto j = parse(body);
  if (!j) {
    return j.error();
  }
  // A missing, empty or non-text id is a failure, so a successful result is never "".
  std::string id = j->is_object() ? text(*j, "Id") : "";
  if (id.empty()) {
    return err("engine answer holds no id");
  }
  return id;
}

// A body {"message":"no such network"} gives that text; one that is not JSON, or has no message,
// gives for example "engine answered status 500".
std::string EngineFailure(long status, std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_object()) {
    if (std::string m = text(j, "message"); !m.empty()) {
      return m;
    }
  }
  return "engine answered status " + std::to_string(status);
}

std::string PullFailure(std::string_view body) {
  // One JSON object per line of progress; a failure is a line with "error".
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    std::string_view line = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Blank or broken lines parse to a discarded value and are passed over. For a body of {} and
    // {"error":"x"} on two lines, the first ends at offset 2, the next starts at 3, and "x" is
    // returned.
    json j = json::parse(line, nullptr, false);
    if (j.is_object()) {
      if (std::string e = text(j, "error"); !e.empty()) {
        return e;
      }
    }
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  return "";
}

// Sends one request and leaves the judging of the status to expect. The path is appended as it
// stands, query included, so ids and names put into it must need no URL escaping.
Result<Engine::Answer> Engine::call(const std::string& method, const std::string& path, const std::string& body) {
  net::HttpRequest req;
  req.method = method;
  req.url = std::string(kBase) + path;
  req.unixSocket = socket_;
  // A body given with any other method is not sent.
  if (method == "POST") {
    req.body = body;
    req.headers.emplace_back("Content-Type", "application/json");
  }
  auto a = net::SendHttp(req);
  if (!a) {
    return a.error();
  }
  return Answer{a->status, std::move(a->body)};
}

// A failure is either the transport's error or the engine's refusal; both reach the caller as one
// error, without the status.
Result<Engine::Answer> Engine::expect(const std::string& method, const std::string& path, const std::string& body,
                                      std::initializer_list<long> statuses) {
  auto a = call(method, path, body);
  if (!a) {
    return a.error();
  }
  for (long st : statuses) {
    if (a->status == st) {
      return a;
    }
  }
  return err(EngineFailure(a->status, a->body));
}

Result<> Engine::Ping() {
  auto a = expect("GET", "/_ping", "", {200});
  if (!a) {
    return a.error();
  }
  return ok();
}

Result<> Engine::PullImage(const std::string& image, const std::string& tag) {
  auto a = expect("POST", "/images/create?fromImage=" + image + "&tag=" + tag, "", {200});
  if (!a) {
    return a.error();
  }
  if (std::string e = PullFailure(a->body); !e.empty()) {
    return err(e);
  }
  return ok();
}

Result<bool> Engine::ImageExists(const std::string& image) {
  // 404 is accepted as an answer here: false means the image is absent, while an error means the
  // engine could not be asked or failed.
  auto a = expect("GET", "/images/" + image + "/json", "", {200, 404});
  if (!a) {
    return a.error();
  }
  return a->status == 200;
}

Result<std::vector<NetworkInfo>> Engine::Networks() {
  auto a = expect("GET", "/networks", "", {200});
  if (!a) {
    return a.error();
  }
  return ParseNetworks(a->body);
}

Result<NetworkInfo> Engine::InspectNetwork(const std::string& id) {
  auto a = expect("GET", "/networks/" + id, "", {200});
  if (!a) {
    return a.error();
  }
  // Wrapped in brackets, the single object can go through the list reader. A body such as null
  // becomes [null], whose element is skipped, and the empty list is caught below.
  auto list = ParseNetworks("[" + a->body + "]");
  if (!list) {
    return list.error();
  }
  if (list->empty()) {
    return err("engine answer is not a network");
  }
  return list->front();
}

Result<std::string> Engine::CreateNetwork(const json& body) {
  auto a = expect("POST", "/networks/create", body.dump(), {200, 201});
  if (!a) {
    return a.error();
  }
  return ParseCreated(a->body);
}

Result<> Engine::RemoveNetwork(const std::string& id) {
  auto a = expect("DELETE", "/networks/" + id, "", {200, 204});
  if (!a) {
    return a.error();
  }
  return ok();
}

Result<std::vector<ContainerInfo>> Engine::Containers() {
  // Without all=1 the engine lists running containers only, and stopped ones, which still hold
  // their names, would be missed.
  auto a = expect("GET", "/containers/json?all=1", "", {200});
  if (!a) {
    return a.error();
  }
  return ParseContainers(a->body);
}

Result<std::string> Engine::CreateContainer(const std::string& name, const json& body) {
  auto a = expect("POST", "/containers/create?name=" + name, body.dump(), {201});
  if (!a) {
    return a.error();
  }
  return ParseCreated(a->body);
}

Result<> Engine::StartContainer(const std::string& id) {
  // 304 is the engine's answer for a container that already runs, so starting twice succeeds.
  auto a = expect("POST", "/containers/" + id + "/start", "", {204, 304});
  if (!a) {
    return a.error();
  }
  return ok();
}

Result<ContainerState> Engine::InspectContainer(const std::string& id) {
  auto a = expect("GET", "/containers/" + id + "/json", "", {200});
  if (!a) {
    return a.error();
  }
  return ParseInspect(a->body);
}

Result<> Engine::RemoveContainer(const std::string& id) {
  // force=1 lets a running container be removed without a stop first. Removing one that is already
  // gone is a failure, as 404 is not accepted.
  auto a = expect("DELETE", "/containers/" + id + "?force=1", "", {204});
  if (!a) {
    return a.error();
  }
  return ok();
}

Result<> Engine::RestartContainer(const std::string& id) {
  auto a = expect("POST", "/containers/" + id + "/restart", "", {204});
  if (!a) {
    return a.error();
  }
  return ok();
}

Result<std::string> Engine::Logs(const std::string& id) {
  // The request does not ask to follow the output, so the answer ends with what has been written
  // and the call returns even while the container runs.
  auto a = expect("GET", "/containers/" + id + "/logs?stdout=1&stderr=1", "", {200});
  if (!a) {
    return a.error();
  }
  return std::move(a->body);
}

}  // namespace bn::watcher
