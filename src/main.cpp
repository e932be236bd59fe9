// The service process: the runtime, the service state, the "addr :: " line, then the gRPC
// server's accept loop on the main thread for the life of the process.
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "grpc/server.hpp"
#include "grpc_server/service.hpp"
#include "grpc_server/state.hpp"
#include "rt/println.hpp"
#include "rt/runtime.hpp"
#if defined(DRIVER_TEST_BUILD) || defined(DRIVER_SIM_BUILD)
#include <sys/prctl.h>
#endif
#ifdef DRIVER_TEST_BUILD
#include "test_build/test_methods.hpp"
#endif
#ifdef DRIVER_SIM_BUILD
#include <vector>

#include "test_build/sim_control.hpp"
#endif

namespace {

constexpr const char* kListenHost =
    "127.0.0.1";  // loopback only: hosts on the network cannot drive devices
constexpr std::uint16_t kListenPort = 3814;

// Every client connection takes a descriptor: the soft open-file limit (often 1024) is raised to
// the hard one, and the server keeps room below it for the rest of the process.
void raise_open_file_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

[[noreturn]] void exit_now(int status) {
  std::fflush(stdout);
  std::_Exit(status);  // background tasks are not waited for, and no static destructor runs
}

void async_main(std::uint16_t port) {
  auto state = grpc_server::new_service_state();
  auto service = std::make_shared<grpc_server::DriverService>(state);
#ifdef DRIVER_TEST_BUILD
  test_build::add_test_methods(*service);
#endif
  rpc::Server server(service, rt::runtime());
  std::string host = kListenHost;
  if (port != 0) rt::println("addr :: " + host + ":" + std::to_string(port));
  auto bound = server.bind(host, port);
  if (!bound) {
    rt::println("err ==== " + bound.error().text());
    exit_now(1);
  }
  // A test build asked for any free port: the line names the one it got.
  if (port == 0) rt::println("addr :: " + host + ":" + std::to_string(bound.value()));
  server.run_accept_loop();
  rt::println("HHHHHHHHHHH");
}

}  // namespace

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();
  std::uint16_t port = kListenPort;
#if defined(DRIVER_TEST_BUILD) || defined(DRIVER_SIM_BUILD)
  // driver-service-test [port]; 0 binds any free port.
  if (argc > 1) port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  // A test harness that dies (killed on a time-out) takes its service with it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
#ifdef DRIVER_SIM_BUILD
  // driver-service-sim [port [device...]]: the simulated devices present at start, then
  // control lines on standard input. Before the service state, whose forwarders start the
  // device manager and its first scan.
  test_build::start_sim_control(std::vector<std::string>(argv + std::min(argc, 2), argv + argc));
#endif
  try {
    rt::runtime();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    exit_now(1);
  }
  async_main(port);
  return 0;
}
