#pragma once
// The service process's life after main(): the runtime, the service state, the "addr :: " line,
// then the gRPC server's accept loop on the calling thread for the life of the process. A test
// build adds its own methods and start-up through the hooks; driver-service sets none.
#include <cstdint>
#include <functional>

namespace grpc_server {
class DriverService;
}

namespace service_main {

inline constexpr std::uint16_t kListenPort = 3814;

struct ServiceOptions {
  // Listened on at the loopback address; 0 takes any free port, named in the "addr :: " line.
  std::uint16_t port = kListenPort;
  // Runs before the runtime and the service state exist, so what it installs (a HID library) is
  // in place before the device manager's first scan.
  std::function<void()> before_start;
  // Adds methods to the service before the first connection is accepted.
  std::function<void(grpc_server::DriverService&)> add_methods;
};

// Returns only when the accept loop ends; exits the process with status 1 when the runtime cannot
// be built or the port cannot be bound.
int run_service(const ServiceOptions& options);

}  // namespace service_main
