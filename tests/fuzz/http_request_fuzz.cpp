// HTTP requests (request line, headers, body) through the server's parser with the server's limits,
// read the way the server reads them: the header first, then the rest, from a stream that hands out
// the bytes in pieces. What a parsed request carries then goes through the helpers handlers use on
// it: routing, basic credentials, cookies, the IP filter and the gateway's connect-request header.
// The first byte picks the piece size and a small header limit.
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "service/connect_request.hpp"
#include "fuzz/check.hpp"
#include "net/http_server.hpp"
#include "net/ipfilter.hpp"
#include "util/base64.hpp"

namespace {
namespace beast = boost::beast;
namespace http = beast::http;

bn::net::Router& router() {
  static bn::net::Router r;
  static const bool ready = [] {
    bn::net::Handler h = [](bn::net::HttpExchange&) -> boost::asio::awaitable<void> { co_return; };
    r.handle("/agent", h);
    r.handle("/api/", h);
    r.handle("/api/v1/items", h);
    return true;
  }();
  (void)ready;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = bn::fuzz::text(data, size);
  std::uint8_t sel = bn::fuzz::takeByte(in);
  bn::net::ServeOptions opt;
  if (sel & 0x80) {
    opt.headerLimit = 256;
  }
  boost::asio::io_context io;
  beast::test::stream server(io), client(io);
  server.connect(client);
  server.read_size(1 + (sel & 0x3f));
  client.write_some(boost::asio::buffer(in.data(), in.size()));
  client.close();

  http::request_parser<http::string_body> parser;
  bn::net::LimitRequestParser(parser, opt);
  beast::flat_buffer buf;
  beast::error_code ec;
  http::read_header(server, buf, parser, ec);
  if (ec == http::error::header_limit) {
    // A header still open when the limit is reached counts too, so the limit itself suffices.
    FUZZ_CHECK(in.size() >= opt.headerLimit, "header limit hit by %zu bytes", in.size());
    return 0;
  }
  if (!ec && !parser.is_done()) {
    http::read(server, buf, parser, ec);
  }
  if (ec) {
    return 0;
  }
  bn::net::Request req = parser.release();
  FUZZ_CHECK(req.body().size() <= in.size(), "body larger than the input");

  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));
  auto h = router().match(path);
  FUZZ_CHECK(!h || path == "/agent" || path.starts_with("/api/"), "route for %.*s",
             static_cast<int>(path.size()), path.data());
  if (auto cred = bn::net::BasicAuth(req)) {
    auto decoded = bn::util::Base64Decode(cred->raw);
    FUZZ_CHECK(decoded && *decoded == cred->user + ":" + cred->password, "credentials do not match their text");
  }
  (void)bn::net::Cookie(req, "token");
  bn::net::IpFilter filter{{"10.0.0.0/8", "2001:db8::/32"}, {"10.1.2.3"}};
  (void)filter.ValidateRequest(req["x-forwarded-for"], "127.0.0.1:5000");
  if (auto it = req.find("bn-config"); it != req.end()) {
    if (auto raw = bn::util::Base64Decode(it->value())) {
      (void)bn::service::ConnectRequestFromJson(*raw);
    }
  }
  return 0;
}
