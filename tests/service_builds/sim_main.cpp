// driver-service-sim [port [device...]]: the service on the HID simulator (sim_control.hpp), the
// devices named on the command line present at start, then control lines on standard input.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/service_builds/sim_control.hpp"
#include "tests/service_builds/test_process.hpp"

int main(int argc, char** argv) {
  service_main::ServiceOptions options = service_builds::test_build_options(argc, argv);
  std::vector<std::string> initial(argv + std::min(argc, 2), argv + argc);
  // Before the service state, whose forwarders start the device manager and its first scan.
  options.before_start = [initial] { service_builds::start_sim_control(initial); };
  return service_main::run_service(options);
}
