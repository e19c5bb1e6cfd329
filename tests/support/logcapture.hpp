#pragma once
// Captures the console lines of the loggers for the life of the object.
#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.hpp"

namespace bn::test {

class LogCapture {
 public:
  LogCapture() {
    util::SetConsoleSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { util::SetConsoleSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Whether some line contains the text.
  bool has(std::string_view text) const {
    auto l = lines();
    return std::any_of(l.begin(), l.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; });
  }
  // Every line, for failure messages.
  std::string all() const {
    std::string s;
    for (const auto& l : lines()) {
      s += l + "\n";
    }
    return s;
  }
  void clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace bn::test
