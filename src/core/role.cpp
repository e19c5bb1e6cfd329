/*
 * Opens a role's HTTP listener and runs its accept loop as one of the role's tasks.
 */
#include "core/role.hpp"

#include "net/endpoint.hpp"

namespace bn::core {

Result<int> RoleContext::serve(const std::string& address) {
  net::ServeOptions options;
  options.headerTimeout = timing_.HEADER_TIMEOUT;
  auto acc = net::Listen(rt_.io().get_executor(), address);
  if (!acc) {
    return acc.error();
  }
  // Read before acc is moved away; for port 0 this is the port the system chose.
  const int port = acc->local_endpoint().port();
  spawn(rt_.io().get_executor(), net::Serve(std::move(*acc), router_, nullptr, options));
  return port;
}

}  // namespace bn::core
