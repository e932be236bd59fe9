// driver-service-test [port]: the service plus the methods only tests call (test_methods.hpp).
#include "tests/service_builds/test_methods.hpp"
#include "tests/service_builds/test_process.hpp"

int main(int argc, char** argv) {
  service_main::ServiceOptions options = service_builds::test_build_options(argc, argv);
  options.add_methods = service_builds::add_test_methods;
  return service_main::run_service(options);
}
