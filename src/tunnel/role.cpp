#include "tunnel/role.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "net/endpoint.hpp"

namespace bn::tunnel {
using namespace boost::asio::experimental::awaitable_operators;

Task<void> RoleContext::untilClosed(Task<void> task, std::shared_ptr<util::OneSlot<bool>> stop) {
  co_await (std::move(task) || stop->receive());
}

Task<void> RoleContext::serveFn(std::shared_ptr<void> hold, bool adopted, std::function<void(net::HttpExchange&)> fn,
                                net::HttpExchange& ex) {
  if (hold || !adopted) {
    fn(ex);
  }
  co_return;
}

void RoleContext::routeObservability(std::function<bool(net::HttpExchange&)> authorise,
                                     std::function<std::optional<std::string>()> notReady) {
  auto add = [this](const std::string& path, std::function<void(net::HttpExchange&)> fn) {
    router_.handle(path, [this, fn = std::move(fn)](net::HttpExchange& ex) {
      return serveFn(owner_.lock(), adopted_, fn, ex);
    });
  };
  add("/metrics", [this, authorise = std::move(authorise)](net::HttpExchange& ex) {
    if (authorise(ex)) {
      net::Reply(ex.res, net::http::status::ok, metrics_->Serialize(), "text/plain; version=0.0.4; charset=utf-8");
    }
  });
  // Probes of a load balancer or a service manager: no credentials, and nothing but up or down.
  add("/ready", [this, notReady = std::move(notReady)](net::HttpExchange& ex) {
    std::optional<std::string> why;
    if (draining_) {
      why = "draining";
    } else {
      why = notReady();
    }
    if (why) {
      net::Reply(ex.res, net::http::status::service_unavailable, *why + "\n", "text/plain; charset=utf-8");
    } else {
      net::Reply(ex.res, net::http::status::ok, "ready\n", "text/plain; charset=utf-8");
    }
  });
  // Answered on an event loop of the role: an answer means it turns.
  add("/live", [](net::HttpExchange& ex) {
    net::Reply(ex.res, net::http::status::ok, "live\n", "text/plain; charset=utf-8");
  });
}

void RoleContext::closeListeners() {
  std::vector<std::shared_ptr<util::OneSlot<bool>>> stops;
  {
    std::lock_guard lk(listenersMu_);
    listenersClosed_ = true;
    stops.swap(listenerStops_);
  }
  for (auto& s : stops) {
    s->close();
  }
}

Result<int> RoleContext::serve(const std::string& address, std::shared_ptr<boost::asio::ssl::context> tls,
                               bool healthOnly) {
  net::ServeOptions options;
  options.headerTimeout = timing_.HEADER_TIMEOUT;
  // Connections are spread over the I/O threads as they are accepted, and each stays on its thread
  // (one thread per io_context: no strand needed). A WebSocket that must join other connections
  // moves once, after its upgrade.
  options.connectionExecutor = [&rt = rt_]() -> boost::asio::any_io_executor { return rt.next().get_executor(); };
  auto acc = open(address, nullptr);
  if (!acc) {
    return acc.error();
  }
  const int port = acc->local_endpoint().port();
  auto serving = net::Serve(std::move(*acc), router_, std::move(tls), options);
  if (healthOnly) {
    spawn(rt_.io().get_executor(), std::move(serving));
  } else {
    spawnListener(rt_.io().get_executor(), std::move(serving));
  }
  return port;
}

Result<boost::asio::ip::tcp::acceptor> RoleContext::open(const std::string& address, const char* flag) {
  if (auto it = reserved_.find(address); it != reserved_.end()) {
    boost::asio::ip::tcp::acceptor acc(std::move(it->second));
    reserved_.erase(it);
    return acc;
  }
  auto acc = net::Listen(rt_.io().get_executor(), address);
  if (!acc && flag) {
    return err(acc.error().msg + " (" + flag + ")");
  }
  return acc;
}

Result<> RoleContext::reserve(const std::string& address, const char* flag) {
  // Not through open: a second reservation of one address must find it taken.
  auto acc = net::Listen(rt_.io().get_executor(), address);
  if (!acc) {
    return err(acc.error().msg + " (" + flag + ")");
  }
  reserved_.emplace(address, std::move(*acc));
  return ok();
}

}  // namespace bn::tunnel
