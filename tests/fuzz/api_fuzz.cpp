// The api mode's two checks of untrusted input. The first byte picks one:
//   0  a JSON operation configuration loaded over a template in which every refused key is active:
//      whatever passes the check runs no one-shot command, file transfer, plugin or watcher, reads
//      no other source and is no api or oauth2 mode
//   1  an HTTP request: the token sources found are the ones the request carries, in their order
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <string>

#include "api/ops_config.hpp"
#include "api/token_search.hpp"
#include "fuzz/check.hpp"
#include "settings/confset.hpp"

namespace {
using namespace bn;

// Stated here on its own, not taken from the code under test.
const char* const kNeverActive[] = {"ver", "inf", "gen", "sgn", "rnw", "vfy", "pvd", "gsg", "vsg", "enc", "dec",
                                    "vld", "fup", "fdw", "plg", "wtr", "dae", "pxy", "cfg", "out", "env"};

// The settings of a process whose own command line set every refused key.
settings::ConfMap hostileOwn() {
  const settings::FlagTable& flags = settings::CLI_FLAGS();
  settings::ConfMap own = settings::ParseFlags(flags, {}, "agent").values;
  for (const auto& [name, row] : flags) {
    if (std::holds_alternative<bool>(row.def)) {
      own[row.key] = true;
    } else if (std::holds_alternative<std::string>(row.def)) {
      own[row.key] = std::string("x:y");
    } else {
      own[row.key] = std::int64_t{7};
    }
  }
  own["_md"] = std::string("api");
  return own;
}

void configuration(std::string_view in) {
  const settings::FlagTable& flags = settings::CLI_FLAGS();
  static const settings::ConfMap tmpl = api::OperationTemplate(flags, hostileOwn());
  settings::ConfigSet cs(flags, tmpl);
  Result<settings::ConfMap> loaded = err("");
  try {
    loaded = cs.LoadFromJSON(in);
  } catch (const Failure&) {
    return;  // a mistyped document raises to the top-level handler
  }
  if (!loaded || !api::CheckOperationConfig(flags, *loaded)) {
    return;
  }
  for (const char* name : kNeverActive) {
    const settings::FlagRow& row = flags.at(name);
    FUZZ_CHECK(loaded->at(row.key) == row.def, "refused key %s passed", name);
  }
  const auto& mode = std::get<std::string>(loaded->at("_md"));
  FUZZ_CHECK(mode != "api" && mode != "oauth2", "mode %s passed", mode.c_str());
}

void request(std::string_view in) {
  namespace http = boost::beast::http;
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(in.data(), in.size()), ec);
  if (ec || !parser.is_header_done()) {
    return;
  }
  const net::Request& req = parser.get();
  api::TokenSources s = api::FindTokenSources(req, "bn-config");
  auto [from, to] = req.equal_range(http::field::authorization);
  const auto fields = std::distance(from, to);
  using Kind = api::TokenSources::Kind;
  switch (s.kind) {
    case Kind::AuthCode:
      FUZZ_CHECK(!s.code.empty() && s.state.empty(), "auth code without a code");
      break;
    case Kind::Crossed:
      FUZZ_CHECK(!s.code.empty() && !s.state.empty(), "a crossed code without both");
      break;
    case Kind::Header:
      FUZZ_CHECK(fields == 2, "a header token from %ld fields", static_cast<long>(fields));
      FUZZ_CHECK(s.header == std::next(from)->value(), "not the second field");
      break;
    case Kind::None:
      FUZZ_CHECK(fields != 2, "two fields unused");
      break;
  }
  if (s.cookie) {
    FUZZ_CHECK(req.find(http::field::cookie) != req.end(), "a cookie from no Cookie field");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  switch (fuzz::takeByte(in) % 2) {
    case 0:
      configuration(in);
      break;
    default:
      request(in);
      break;
  }
  return 0;
}
