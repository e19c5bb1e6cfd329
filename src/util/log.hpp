#pragma once
// The loggers: every console line carries the role tag and the local time; in debug mode every line
// is also appended to a log file in the per-user directory. No logging call ever fails its caller.
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "util/error.hpp"

namespace bn::util {

inline constexpr std::int64_t LOGSIZE = 5242880;

enum class LogLevel { Info, Err, Agt, Dbg };

// Plain text form of one logged item.
template <class T>
std::string logText(const T& v);

namespace detail {
template <class T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };
template <class T>
concept Listy = requires(const T& v) {
  v.begin();
  v.end();
} && !std::convertible_to<T, std::string_view>;

void write(LogLevel level, const std::vector<std::string>& items, bool toFile = true);
}  // namespace detail

template <class T>
std::string logText(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_arithmetic_v<T>) {
    std::ostringstream os;
    os << v;
    return os.str();
  } else if constexpr (std::is_same_v<T, Error>) {
    return v.msg;
  } else if constexpr (std::derived_from<T, std::exception>) {
    return v.what();
  } else if constexpr (std::is_same_v<T, std::error_code>) {
    return v.message();
  } else if constexpr (requires { v.first; v.second; }) {
    return logText(v.first) + ":" + logText(v.second);  // a map entry
  } else if constexpr (detail::Listy<T>) {
    std::string s = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) {
        s += ' ';
      }
      first = false;
      s += logText(e);
    }
    return s + "]";
  } else if constexpr (detail::Streamable<T>) {
    std::ostringstream os;
    os << v;
    return os.str();
  } else {
    static_assert(sizeof(T) == 0, "no log text for this type");
  }
}

// Sets the debug switch, the instance index and the role tag from the mode text, and creates the
// per-user directory.
void Init(std::string_view mode, bool debug);
bool DebugMode();
std::string INST_INDEX();
// The role tag of the current loggers, e.g. " [BN Client x0] ".
std::string Tag();
// The current log file name ("" before the first file write).
std::string LogFileName();

template <class... A>
void InfoLog(const A&... a) {
  detail::write(LogLevel::Info, {logText(a)...});
}
// An info line for the console only, never the log file: for secrets the user asked to see.
template <class... A>
void InfoLogConsole(const A&... a) {
  detail::write(LogLevel::Info, {logText(a)...}, false);
}
template <class... A>
void ErrLog(const A&... a) {
  detail::write(LogLevel::Err, {logText(a)...});
}
template <class... A>
void AgtLog(const A&... a) {
  detail::write(LogLevel::Agt, {logText(a)...});
}
template <class... A>
void DbgLog(const A&... a) {
  if (DebugMode()) {
    detail::write(LogLevel::Dbg, {logText(a)...});
  }
}
// The bracketed list on standard output, with no tag and no time.
void BNLogItems(const std::vector<std::string>& items);
template <class... A>
void BNLog(const A&... a) {
  BNLogItems({logText(a)...});
}

// The start-up banner.
void LGPrint();

// The name of the place that caught a failure.
std::string TheCaller(const char* fn = __builtin_FUNCTION());
// The last line of defence of every task: logs the failure as an error line.
void PanicRecovery(std::exception_ptr e, const std::string& caller);
inline void PanicRecovery(std::exception_ptr e, const char* fn = __builtin_FUNCTION()) {
  PanicRecovery(std::move(e), TheCaller(fn));
}

// Console output goes through this sink; tests replace it to capture lines. Each call is one whole line.
using ConsoleSink = std::function<void(std::string_view line)>;
// Empty: standard output. Returns once no line is being written to the sink it replaces.
void SetConsoleSink(ConsoleSink sink);
// Writes text to standard output at once (plain output of one-shot commands).
void PlainOut(std::string_view text);

}  // namespace bn::util
