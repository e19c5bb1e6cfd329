/*
 * Reads a period from the environment: with name X, BN_X_MS=1500 gives 1500 ms, while unset,
 * empty, malformed, zero or negative values give def.
 */
#include "util/tunable.hpp"

#include <cstdlib>
#include <string>

namespace bn::util {

std::chrono::milliseconds Tunable(const char* name, std::chrono::milliseconds def) {
  std::string var = std::string("BN_") + name + "_MS";
  if (const char* v = std::getenv(var.c_str()); v && *v) {
    char* end = nullptr;
    long long ms = std::strtoll(v, &end, 10);
    if (end && *end == '\0' && ms > 0) {
      return std::chrono::milliseconds(ms);
    }
  }
  return def;
}

}  // namespace bn::util
