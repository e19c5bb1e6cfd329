#pragma once
// Runs the real agent executable in a fresh working directory with a fresh home.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace bn::test {

// The line the top-level handler ends a failed start-up with, before the failure text.
inline const char* const kExceptionBanner = " [BN Agent] main pacakge exception: ";

struct Agent {
  TempDir work, home;
  std::chrono::milliseconds timeout = std::chrono::seconds(60);  // per run
  RunResult operator()(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    return withInput(std::move(args), std::nullopt, std::move(env));
  }
  // The same with the given text as standard input (the answers of a dialogue).
  RunResult withInput(std::vector<std::string> args, std::optional<std::string> input,
                      std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), BN_AGENT_BIN);
    ProcOptions o;
    o.cwd = work.path();
    o.env = std::move(env);
    o.env["HOME"] = home.path();
    o.unset = {"CF_INSTANCE_INDEX", "BN_INSTANCE_INDEX", "VCAP_APPLICATION"};
    if (!o.env.count("BN_CSC")) {
      o.unset.push_back("BN_CSC");
    }
    o.input = std::move(input);
    return run(args, o, timeout);
  }
  std::vector<std::filesystem::path> logFiles() const {
    std::vector<std::filesystem::path> out;
    if (std::filesystem::exists(home.file(".bn"))) {
      for (auto& e : std::filesystem::directory_iterator(home.file(".bn"))) {
        out.push_back(e.path());
      }
    }
    return out;
  }
};

}  // namespace bn::test
