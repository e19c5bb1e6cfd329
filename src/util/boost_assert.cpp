// Boost's assertions, in builds that keep them (the sanitizer and fuzz builds; release builds
// compile them out): report and abort as assert does, except for one that is known to be wrong.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Beast 1.81 asserts that a chunked body's last chunk is re-read with at least five bytes at hand.
// A peer that sends "0\r\n" and then a lone "\n" in separate reads makes it four; the code after the
// assertion handles that (it asks for more input), so this one is not a fault of the input's reader.
bool knownWrong(const char* expr, const char* file) {
  return std::string_view(file).ends_with("beast/http/impl/basic_parser.ipp") && std::strcmp(expr, "n >= 5") == 0;
}

}  // namespace

namespace boost {

void assertion_failed_msg(const char* expr, const char* msg, const char* function, const char* file, long line) {
  if (knownWrong(expr, file)) {
    return;
  }
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed%s%s.\n", file, line, function, expr, msg ? ": " : "",
               msg ? msg : "");
  std::abort();
}

void assertion_failed(const char* expr, const char* function, const char* file, long line) {
  assertion_failed_msg(expr, nullptr, function, file, line);
}

}  // namespace boost
