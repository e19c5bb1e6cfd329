// The connect-request header ("bn-config": base64 of JSON) and its time text. The first byte picks
// what the rest is: the header value, the JSON itself, or a time text. A record that reads back is
// written and read again: the JSON must come out the same (a fixed point after one step), and a time
// text that parses must survive its own writing.
#include <string>

#include "service/connect_request.hpp"
#include "fuzz/check.hpp"
#include "util/base64.hpp"

namespace {

using namespace bn::service;

void roundTrip(std::string_view json) {
  auto r = ConnectRequestFromJson(json);
  if (!r) {
    FUZZ_CHECK(!r.error().msg.empty(), "failure without a text");
    return;
  }
  std::string once = ToJson(*r);
  auto again = ConnectRequestFromJson(once);
  FUZZ_CHECK(again, "written record does not read back: %s\n%s", again.error().msg.c_str(), once.c_str());
  std::string twice = ToJson(*again);
  FUZZ_CHECK(once == twice, "record changes when written again:\n%s\n%s", once.c_str(), twice.c_str());
  FUZZ_CHECK(again->LastReport == r->LastReport, "report time changes");
  FUZZ_CHECK(again->GatewayHost == r->GatewayHost, "gateway host changes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = bn::fuzz::text(data, size);
  switch (bn::fuzz::takeByte(in) % 3) {
    case 0: {
      auto raw = bn::util::Base64Decode(in);
      if (raw) {
        roundTrip(*raw);
      }
      break;
    }
    case 1:
      roundTrip(in);
      break;
    default: {
      auto t = ParseTimeText(in);
      if (t) {
        std::string s = TimeText(*t);
        auto back = ParseTimeText(s);
        FUZZ_CHECK(back && *back == *t, "time text does not survive: %s", s.c_str());
      }
    }
  }
  return 0;
}
