#include "tunnel/role.hpp"

#include "net/endpoint.hpp"

namespace bn::tunnel {

Result<int> RoleContext::serve(const std::string& address, std::shared_ptr<boost::asio::ssl::context> tls) {
  net::ServeOptions options;
  options.headerTimeout = timing_.HEADER_TIMEOUT;
  // Connections are spread over the I/O threads as they are accepted, and each stays on its thread
  // (one thread per io_context: no strand needed). A WebSocket that must join other connections
  // moves once, after its upgrade.
  options.connectionExecutor = [&rt = rt_]() -> boost::asio::any_io_executor { return rt.next().get_executor(); };
  auto acc = net::Listen(rt_.io().get_executor(), address);
  if (!acc) {
    return acc.error();
  }
  const int port = acc->local_endpoint().port();
  spawn(rt_.io().get_executor(), net::Serve(std::move(*acc), router_, std::move(tls), options));
  return port;
}

}  // namespace bn::tunnel
