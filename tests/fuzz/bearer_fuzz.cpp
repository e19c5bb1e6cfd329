// Authorization headers through the bearer-token reader. A token taken is what follows the scheme
// word and one blank, and holds no blank itself; a refusal says which part was wrong.
#include <cctype>
#include <string>

#include "fuzz/check.hpp"
#include "tunnel/bearer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bn::tunnel;
  const std::string header(bn::fuzz::text(data, size));
  const size_t blank = header.find(' ');
  const bool twoParts = blank != std::string::npos && header.find(' ', blank + 1) == std::string::npos;
  auto token = BearerToken(header);
  if (!twoParts) {
    FUZZ_CHECK(!token && token.error().msg == "authorization header is missing.", "taken: %s", header.c_str());
    return 0;
  }
  std::string scheme = header.substr(0, blank);
  for (char& c : scheme) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (scheme != "bearer") {
    FUZZ_CHECK(!token && token.error().msg == "authorization header is invalid.", "scheme taken: %s", header.c_str());
    return 0;
  }
  FUZZ_CHECK(token && *token == header.substr(blank + 1), "token lost: %s", header.c_str());
  return 0;
}
