// Control-message payloads through the decoder. A message that decodes is composed again member by
// member and as a whole; each must decode to the same members.
#include <string>

#include "tunnel/control.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bn::tunnel;
  auto m = DecodeControl(bn::fuzz::text(data, size));
  if (!m) {
    FUZZ_CHECK(!m.error().msg.empty(), "failure without a text");
    return 0;
  }
  std::string whole = "{";
  for (const auto& [k, v] : m->members()) {
    std::string one = ComposeControl({{k, v}});
    auto back = DecodeControl(one);
    FUZZ_CHECK(back && back->members().size() == 1 && (*back)[k] == v, "member does not survive: %s", one.c_str());
    if (whole.size() > 1) {
      whole += ',';
    }
    whole += one.substr(1, one.size() - 2);
  }
  whole += '}';
  auto back = DecodeControl(whole);
  FUZZ_CHECK(back && back->members() == m->members(), "message does not survive: %s", whole.c_str());
  return 0;
}
