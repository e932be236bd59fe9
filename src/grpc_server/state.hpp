#pragma once
// GrpcServerState: the object every method of driver.DriverGrpc is called on. Each handler takes
// its decoded request and the request metadata and gives its reply, or for a streaming method
// the receiving end of its item channel. service.cpp binds each method to its handler.
#include <memory>

#include "grpc/service.hpp"
#include "proto/driver.hpp"
#include "rt/runtime.hpp"

namespace grpc_server {

class GrpcServerState : public std::enable_shared_from_this<GrpcServerState> {
 public:
  GrpcServerState() = default;
  GrpcServerState(const GrpcServerState&) = delete;
  GrpcServerState& operator=(const GrpcServerState&) = delete;

  rt::Task<proto::VersionRes> grpc_get_version(proto::Empty req, const rpc::Metadata& md);
};

// Creates the service state and starts what it runs in the background.
std::shared_ptr<GrpcServerState> new_service_state();

}  // namespace grpc_server
