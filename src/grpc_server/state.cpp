#include "grpc_server/state.hpp"

#include "grpc_server/version.hpp"

namespace grpc_server {

std::shared_ptr<GrpcServerState> new_service_state() { return std::make_shared<GrpcServerState>(); }

rt::Task<proto::VersionRes> GrpcServerState::grpc_get_version(proto::Empty, const rpc::Metadata&) {
  const VersionRecord& rec = version_record();
  proto::VersionRes res;
  res.version = rec.version;
  res.build_time = rec.build_time;
  co_return res;
}

}  // namespace grpc_server
