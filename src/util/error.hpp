#pragma once
// Failures are values: an Error carries the program's own failure text.
#include <boost/system/result.hpp>

#include <stdexcept>
#include <string>
#include <utility>

namespace bn {

struct Error {
  std::string msg;
  // What to do about it, for a person: printed on a line of its own after msg, which stays as it
  // is. Empty for most failures.
  std::string hint;
  Error() = default;
  // Tagged so that a Result<std::string> is never ambiguous between value and error.
  Error(std::in_place_t, std::string m) : msg(std::move(m)) {}
  const std::string& what() const { return msg; }
  bool operator==(const Error&) const = default;
};

// A failure "raised" to the top-level handler (printed after the exception banner, exit 1).
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& what) : std::runtime_error(what) {}
  explicit Failure(const Error& e) : std::runtime_error(e.msg), hint_(e.hint) {}
  const std::string& hint() const { return hint_; }

 private:
  std::string hint_;
};

// Ends the process with the given status once the stack has unwound to main.
struct ProcessExit {
  int code;
};

[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw Failure(e);
}

template <class T = void>
using Result = boost::system::result<T, Error>;

inline Result<> ok() { return {}; }
inline Error err(std::string m) { return Error(std::in_place, std::move(m)); }
inline Error err(std::string m, std::string hint) {
  Error e(std::in_place, std::move(m));
  e.hint = std::move(hint);
  return e;
}

}  // namespace bn
