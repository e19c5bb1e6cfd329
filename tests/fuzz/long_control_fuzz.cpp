// The long form of control messages: a message too long for a ping travels as a text message on a
// connection that carries no data. Whatever the input, the sender's choice and the reader's agree:
// a text message is read as a control message exactly when it could not have been a ping, and a
// message that decodes survives being composed again and carried.
#include <string>

#include "fuzz/check.hpp"
#include "tunnel/control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bn::tunnel;
  const std::string_view in = bn::fuzz::text(data, size);
  const bool control = IsLongControl(MessageType::Text, in.size());
  FUZZ_CHECK(control == (in.size() > MAX_CONTROL_PAYLOAD), "size %zu", in.size());
  FUZZ_CHECK(!IsLongControl(MessageType::Binary, in.size()), "binary data read as control");
  auto m = DecodeControl(in);
  if (!m) {
    return 0;
  }
  std::string composed = "{";
  for (const auto& [k, v] : m->members()) {
    std::string one = ComposeControl({{k, v}});
    composed += (composed.size() > 1 ? "," : "") + one.substr(1, one.size() - 2);
  }
  composed += "}";
  for (bool controlOnly : {false, true}) {
    auto carrier = ControlCarrier(composed.size(), controlOnly);
    if (composed.size() <= MAX_CONTROL_PAYLOAD) {
      FUZZ_CHECK(carrier == MessageType::Ping, "a message that fits is no ping: %s", composed.c_str());
    } else if (!controlOnly) {
      FUZZ_CHECK(!carrier, "a long message where data flows: %s", composed.c_str());
    } else {
      FUZZ_CHECK(carrier == MessageType::Text && IsLongControl(MessageType::Text, composed.size()),
                 "a long message not read back as control: %s", composed.c_str());
    }
  }
  auto back = DecodeControl(composed);
  FUZZ_CHECK(back && back->members() == m->members(), "message does not survive: %s", composed.c_str());
  return 0;
}
