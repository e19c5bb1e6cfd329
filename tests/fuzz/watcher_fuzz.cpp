// The watcher's readers of outside text: the instance map of the proxy watcher, the archive digests
// of the distribution settings and the container engine's answers. The first byte picks the reader.
// None may crash; what they accept must hold the properties their users rely on.
#include <string>

#include "fuzz/check.hpp"
#include "watcher/deploy.hpp"
#include "watcher/engine.hpp"
#include "watcher/upgrade.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bn::watcher;
  if (size == 0) {
    return 0;
  }
  const std::string in(bn::fuzz::text(data + 1, size - 1));
  switch (data[0] % 7) {
    case 0: {
      // An accepted map survives the round trip through the form the deployment writes.
      auto m = ParseIPMap(in);
      if (m) {
        ProcessLocker procs;
        for (const auto& [ref, ip] : *m) {
          procs.Put({ref, "id", ip, false, false});
        }
        auto back = ParseIPMap(GetIPMap(procs));
        FUZZ_CHECK(back && *back == *m, "instance map changed: %s", in.c_str());
      }
      break;
    }
    case 1: {
      auto d = ParseDigests(in);
      if (d) {
        for (const auto& [name, hex] : *d) {
          FUZZ_CHECK(!name.empty() && name.find('/') == std::string::npos && name.find(',') == std::string::npos,
                     "bad name taken: %s", in.c_str());
          FUZZ_CHECK(hex.size() == 64 && hex.find_first_not_of("0123456789abcdef") == std::string::npos,
                     "bad digest taken: %s", in.c_str());
        }
      }
      break;
    }
    case 2:
      (void)ParseNetworks(in);
      break;
    case 3:
      (void)ParseContainers(in);
      break;
    case 4:
      (void)ParseInspect(in);
      break;
    case 5: {
      auto id = ParseCreated(in);
      FUZZ_CHECK(!id || !id->empty(), "empty id taken: %s", in.c_str());
      break;
    }
    default:
      (void)EngineFailure(500, in);
      (void)PullFailure(in);
      break;
  }
  return 0;
}
