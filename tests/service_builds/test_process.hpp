#pragma once
// What both test builds do first: take the port from the command line and die with their harness.
#include <sys/prctl.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>

#include "service_main/run_service.hpp"

namespace service_builds {

// argv[1], when given, is the port (0 binds any free port); without it the service's own.
inline service_main::ServiceOptions test_build_options(int argc, char** argv) {
  service_main::ServiceOptions options;
  if (argc > 1) options.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  // A test harness that dies (killed on a time-out) takes its service with it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  return options;
}

}  // namespace service_builds
