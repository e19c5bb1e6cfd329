/*
 * Runs a gRPC server that answers gateway-list calls and hands the caller an object that owns it.
 * DeployGRPC registers the service and starts listening; Served keeps both alive until Stop or its
 * destructor shuts the server down.
 */
#include "watcher/grpc_service.hpp"

#include <grpcpp/grpcpp.h>

#include "gateway.grpc.pb.h"
#include "util/log.hpp"

namespace bn::watcher {
namespace {

class GatewayImpl final : public main::Gateway::Service {
  grpc::Status GetList(grpc::ServerContext*, const main::BadGatewayList* req, main::GoodGatewayList* res) override {
    util::DbgLog("Received:", req->ShortDebugString());
    main::GatewayInfo* g = res->add_list();
    g->set_gtw_id("who cares");
    g->set_active(true);
    return grpc::Status::OK;
  }
};

class Served final : public GatewayService {
 public:
  Served(std::unique_ptr<GatewayImpl> impl, std::unique_ptr<grpc::Server> server)
      : impl_(std::move(impl)), server_(std::move(server)) {}
  ~Served() override { Stop(); }
  void Stop() override {
    // The reset leaves a null pointer, so the destructor's Stop after an explicit one does
    // nothing.
    if (server_) {
      server_->Shutdown();
      server_.reset();
    }
  }

 private:
  std::unique_ptr<GatewayImpl> impl_;
  // Declared after impl_ and so destroyed before it: the server holds a plain pointer to the
  // service.
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace

Result<std::unique_ptr<GatewayService>> DeployGRPC(const std::string& address) {
  const std::string at = !address.empty() && address[0] == ':' ? "0.0.0.0" + address : address;
  auto impl = std::make_unique<GatewayImpl>();
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort(at, grpc::InsecureServerCredentials(), &port);
  b.RegisterService(impl.get());
  std::unique_ptr<grpc::Server> server = b.BuildAndStart();
  // The port stays 0 when binding fails, so it is checked beside the server pointer.
  if (!server || port == 0) {
    return err("watcher grpc cannot listen on " + address);
  }
  util::InfoLog("watcher grpc will listen on", address);
  return std::unique_ptr<GatewayService>(std::make_unique<Served>(std::move(impl), std::move(server)));
}

}  // namespace bn::watcher
