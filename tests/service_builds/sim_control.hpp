#pragma once
// The simulated build of the service (driver-service-sim): its HID library is the simulator of
// tests/support, with a device set given at start and changed while it runs through lines on
// standard input. Commands and answers are listed in tests/README.md. Never part of
// driver-service, and never reachable over the network.
#include <string>
#include <vector>

namespace service_builds {

// Installs the simulator, plugs the devices of `initial` (each a command line, e.g.
// "keyboard 1"), then reads command lines from standard input on a thread of its own until
// end of input.
void start_sim_control(const std::vector<std::string>& initial);

}  // namespace service_builds
