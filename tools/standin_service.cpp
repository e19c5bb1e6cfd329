// A stand-in for the connectivity service, for tests and the demo: it answers every call the agents
// make on the service (and, optionally, the client-credentials and introspection endpoints of an
// OAuth2 provider, and the authorize and token endpoints of an outside OpenID Connect provider) from
// a configuration file. It is not part of the agent.
//
//   standin_service <config.yml>
//
// Nonces are opened with the deployment's cell key (BN_CELL_KEY), like every party of a deployment.
// Prints "standin listening on <scheme>://<host>:<port>" on standard output once it accepts
// connections, then one line per request (never a token or a secret). See README.md for the file.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <iostream>
#include <optional>
#include <string>

#include "standin_handler.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using bn::standin::loadSettings;
using bn::standin::Service;
using bn::standin::Request;
using bn::standin::Response;
using bn::standin::Settings;

template <class Stream>
asio::awaitable<void> serveHttp(Stream& stream, Service& svc) {
  beast::flat_buffer buf;
  while (true) {
    Request req;
    auto [ec, n] = co_await http::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return;
    }
    Response res = svc.handle(req);
    bool keep = res.keep_alive();
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !keep) {
      co_return;
    }
  }
}

asio::awaitable<void> session(tcp::socket sock, Service& svc, ssl::context* tls) {
  if (!tls) {
    beast::tcp_stream stream(std::move(sock));
    co_await serveHttp(stream, svc);
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }
  ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), *tls);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    std::cout << "TLS handshake failed: " << ec.message() << std::endl;
    co_return;
  }
  co_await serveHttp(stream, svc);
  co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> listen(tcp::acceptor& acc, Service& svc, ssl::context* tls) {
  while (true) {
    auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return;
    }
    asio::co_spawn(acc.get_executor(), session(std::move(sock), svc, tls), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <config.yml>\n";
    return 2;
  }
  try {
    Settings settings = loadSettings(argv[1]);
    asio::io_context io;
    std::optional<ssl::context> tls;
    if (settings.tls) {
      tls.emplace(ssl::context::tls_server);
      tls->use_certificate_chain_file(settings.tls->first);
      tls->use_private_key_file(settings.tls->second, ssl::context::pem);
    }
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address(settings.host), settings.port));
    bool secure = settings.tls.has_value();
    Service svc(std::move(settings));
    asio::co_spawn(io, listen(acc, svc, tls ? &*tls : nullptr), asio::detached);
    auto ep = acc.local_endpoint();
    std::string host = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
    std::cout << "standin listening on " << (secure ? "https" : "http") << "://" << host << ":" << ep.port()
              << std::endl;
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "standin_service: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
