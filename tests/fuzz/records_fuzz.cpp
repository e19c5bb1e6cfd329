// Records the agent reads from others: the service's answers (token status, token, gateway list) and
// the watcher's environment file. The first byte picks the record. One that reads is written and
// read again: the text written must come out the same.
#include <string>

#include "fuzz/check.hpp"
#include "schema/service.hpp"
#include "watcher/env.hpp"

namespace {

template <class Record>
void roundTrip(std::string_view in) {
  Record r;
  if (!bn::schema::ParseJson(in, r)) {
    return;
  }
  std::string once = bn::schema::ToJson(r);
  Record again;
  auto back = bn::schema::ParseJson(once, again);
  FUZZ_CHECK(back, "written record does not read: %s\n%s", back.error().msg.c_str(), once.c_str());
  std::string twice = bn::schema::ToJson(again);
  FUZZ_CHECK(once == twice, "record changes:\n%s\n%s", once.c_str(), twice.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = bn::fuzz::text(data, size);
  switch (bn::fuzz::takeByte(in) % 4) {
    case 0:
      roundTrip<bn::schema::TokenStatus>(in);
      break;
    case 1:
      roundTrip<bn::schema::Token>(in);
      break;
    case 2:
      roundTrip<bn::schema::GatewayReport>(in);
      break;
    default: {
      bn::watcher::Env env;
      if (bn::watcher::DecodeEnv(in, env)) {
        bn::watcher::Env again;
        FUZZ_CHECK(bn::watcher::DecodeEnv(bn::watcher::EncodeEnv(env), again) && again == env, "environment record changes");
      }
    }
  }
  return 0;
}
