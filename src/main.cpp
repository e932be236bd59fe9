// driver-service: the service on 127.0.0.1:3814, with no argument and no test-only method (the
// test builds are defined under tests/service_builds).
#include "service_main/run_service.hpp"

int main() { return service_main::run_service(service_main::ServiceOptions{}); }
