#pragma once
// driver.DriverGrpc as the server sees it: the 21 paths, each bound to a handler of
// GrpcServerState (service.cpp is the one place that binds them). A path outside the table
// answers status 12.
#include <array>
#include <map>
#include <memory>
#include <string>

#include "grpc/service.hpp"
#include "grpc_server/state.hpp"
#include "proto/route.hpp"

namespace grpc_server {

class DriverService final : public rpc::Service {
 public:
  explicit DriverService(std::shared_ptr<GrpcServerState> state);
  std::string_view prefix() const override { return proto::kServicePrefix; }
  const rpc::Method* find(std::string_view path) const override;

  // Test builds add their own methods (never the production service).
  void add_test_method(std::string path, rpc::Method m);
  const std::shared_ptr<GrpcServerState>& state() const { return state_; }

 private:
  template <proto::Method M, class Fn>
  void bind_unary(Fn member);
  template <proto::Method M, class Fn>
  void bind_stream(Fn member);
  void bind_upgrade();  // its items are the upgrade's own progress records

  std::shared_ptr<GrpcServerState> state_;
  std::array<rpc::Method, proto::kMethodCount> methods_;
  std::array<bool, proto::kMethodCount> bound_{};
  std::map<std::string, rpc::Method, std::less<>> test_methods_;
};

}  // namespace grpc_server
