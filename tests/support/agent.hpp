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
// The start of the line that may follow it, telling what to do.
inline const char* const kHintPrefix = " [BN Agent] ";

// The failure text of the top-level handler's line, when that line ends the output (a hint line
// may follow it); "" when there is none, and a remark when other output follows.
inline std::string FailureText(const std::string& out) {
  const size_t at = out.rfind(kExceptionBanner);
  if (at == std::string::npos) {
    return "";
  }
  const size_t start = at + std::string(kExceptionBanner).size();
  const size_t eol = out.find('\n', start);
  if (eol == std::string::npos) {
    return out.substr(start);
  }
  const std::string rest = out.substr(eol + 1);
  if (!rest.empty() && (!rest.starts_with(kHintPrefix) || rest.find('\n') != rest.size() - 1)) {
    return "<followed by other output>";
  }
  return out.substr(start, eol - start);
}

// The hint line after the failure line, without its prefix; "" when there is none.
inline std::string HintText(const std::string& out) {
  const size_t at = out.rfind(kExceptionBanner);
  const size_t eol = at == std::string::npos ? std::string::npos : out.find('\n', at);
  if (eol == std::string::npos || eol + 1 >= out.size()) {
    return "";
  }
  std::string rest = out.substr(eol + 1);
  if (!rest.starts_with(kHintPrefix)) {
    return "";
  }
  rest = rest.substr(std::string(kHintPrefix).size());
  return rest.substr(0, rest.find('\n'));
}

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
