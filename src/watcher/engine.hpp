#pragma once
// The container engine's HTTP API (version 1.39) over its local socket, through the libcurl client.
// Every call blocks: run them on the blocking pool or a thread of their own, never an I/O thread.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace bn::watcher {

// The engine's socket path from a DOCKER_HOST value ("unix:///path"); "" gives the default socket.
// Any other scheme is refused: the engine is reached on this host only.
Result<std::string> EngineSocketPath(std::string_view dockerHost);
// EngineSocketPath of the DOCKER_HOST of the environment.
Result<std::string> EngineSocketFromEnvironment();

struct NetworkInfo {
  std::string Id;
  std::string Name;
  int containers = 0;  // attached containers, when the answer says
};

struct ContainerInfo {
  std::string Id;
  std::vector<std::string> Names;  // as the engine gives them, with their leading "/"
  std::string State;
};

struct ContainerState {
  std::string Id;
  std::string Name;
  bool Running = false;
  int64_t Pid = 0;
  int64_t RestartCount = 0;
  std::map<std::string, std::string> Addresses;  // network name -> IPv4 address
  nlohmann::json raw;                           // the whole answer, for what the above misses
};

// Readers of the engine's answers. They take any bytes: a malformed answer is a failure, never a
// crash, and missing members read as empty.
Result<std::vector<NetworkInfo>> ParseNetworks(std::string_view body);
Result<std::vector<ContainerInfo>> ParseContainers(std::string_view body);
Result<ContainerState> ParseInspect(std::string_view body);
// The "Id" of a create answer.
Result<std::string> ParseCreated(std::string_view body);
// The failure text of a refused call: the answer's "message", else the status.
std::string EngineFailure(long status, std::string_view body);
// The first error a streamed pull answer reports ("" when none).
std::string PullFailure(std::string_view body);

class Engine {
 public:
  explicit Engine(std::string socketPath) : socket_(std::move(socketPath)) {}
  const std::string& SocketPath() const { return socket_; }

  Result<> Ping();
  // Pulls image:tag; the engine reports a failed pull inside a 200 answer as well.
  Result<> PullImage(const std::string& image, const std::string& tag);
  Result<bool> ImageExists(const std::string& image);

  Result<std::vector<NetworkInfo>> Networks();
  Result<NetworkInfo> InspectNetwork(const std::string& id);
  Result<std::string> CreateNetwork(const nlohmann::json& body);
  Result<> RemoveNetwork(const std::string& id);

  // Every container, running or not.
  Result<std::vector<ContainerInfo>> Containers();
  Result<std::string> CreateContainer(const std::string& name, const nlohmann::json& body);
  Result<> StartContainer(const std::string& id);
  Result<ContainerState> InspectContainer(const std::string& id);
  // Forced; volumes and links are kept.
  Result<> RemoveContainer(const std::string& id);
  Result<> RestartContainer(const std::string& id);
  // What the container wrote to its standard output and error so far, frames and all.
  Result<std::string> Logs(const std::string& id);

 private:
  struct Answer {
    long status;
    std::string body;
  };
  Result<Answer> call(const std::string& method, const std::string& path, const std::string& body);
  // The answer when its status is one of statuses, else the engine's failure text.
  Result<Answer> expect(const std::string& method, const std::string& path, const std::string& body,
                        std::initializer_list<long> statuses);
  std::string socket_;
};

}  // namespace bn::watcher
