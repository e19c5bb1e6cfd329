#include "tunnel/role.hpp"

#include <boost/asio/strand.hpp>

#include "net/endpoint.hpp"

namespace bn::tunnel {

Result<int> RoleContext::serve(const std::string& address, std::shared_ptr<boost::asio::ssl::context> tls) {
  net::ServeOptions options;
  options.headerTimeout = timing_.HEADER_TIMEOUT;
  if (tls) {
    options.connectionExecutor = [&rt = rt_]() -> boost::asio::any_io_executor {
      return boost::asio::make_strand(rt.next());
    };
  }
  auto acc = net::Listen(rt_.io().get_executor(), address);
  if (!acc) {
    return acc.error();
  }
  const int port = acc->local_endpoint().port();
  spawn(rt_.io().get_executor(), net::Serve(std::move(*acc), router_, std::move(tls), options));
  return port;
}

}  // namespace bn::tunnel
