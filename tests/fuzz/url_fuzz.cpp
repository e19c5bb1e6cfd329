// URLs (the gateway and service addresses, the "ghost" record) through the parser. A URL that
// parses is written as text and parsed again: the second parse must succeed and give the same text
// and host.
#include <string>

#include "fuzz/check.hpp"
#include "schema/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bn::schema;
  auto u = ParseUrl(bn::fuzz::text(data, size));
  if (!u) {
    return 0;
  }
  (void)u->Hostname();
  (void)u->Port();
  (void)u->EscapedPath();
  // An IPv6 zone ("[fe80::1%25eth0]") may hold raw bytes that the text form escapes and the parser
  // then refuses in a zone, exactly as Go's net/url does; zones are left out of the round trip.
  if (u->Host.find('%') != std::string::npos) {
    return 0;
  }
  // A path that starts with "//" (from "/%2F...") and no scheme or host is written as it stands and
  // then reads as a host, as with Go's net/url; such relative references are left out too.
  if (u->Scheme.empty() && u->Host.empty() && u->Path.rfind("//", 0) == 0) {
    return 0;
  }
  std::string once = u->String();
  auto again = ParseUrl(once);
  FUZZ_CHECK(again, "written URL does not parse: %s: %s", once.c_str(), again.error().msg.c_str());
  std::string twice = again->String();
  FUZZ_CHECK(once == twice, "URL text changes: %s -> %s", once.c_str(), twice.c_str());
  FUZZ_CHECK(again->Host == u->Host, "host changes: %s -> %s", u->Host.c_str(), again->Host.c_str());
  return 0;
}
