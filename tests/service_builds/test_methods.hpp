#pragma once
// Methods that exist only in the test build of the service (driver-service-test): a counting
// stream, a slow call, a call that ends with a chosen status, and the counters that show a
// cancelled call really stopped. Their one message type is in tests/e2e/test_methods.proto.
#include "grpc_server/service.hpp"

namespace service_builds {

void add_test_methods(grpc_server::DriverService& svc);

}  // namespace service_builds
