#include "service_main/run_service.hpp"

#include <sys/resource.h>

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

namespace service_main {
namespace {

constexpr const char* kListenHost =
    "127.0.0.1";  // loopback only: hosts on the network cannot drive devices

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

void serve(const ServiceOptions& options) {
  auto state = grpc_server::new_service_state();
  auto service = std::make_shared<grpc_server::DriverService>(state);
  if (options.add_methods) options.add_methods(*service);
  rpc::Server server(service, rt::runtime());
  std::string host = kListenHost;
  const std::uint16_t port = options.port;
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

int run_service(const ServiceOptions& options) {
  std::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();
  if (options.before_start) options.before_start();
  try {
    rt::runtime();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    exit_now(1);
  }
  serve(options);
  return 0;
}

}  // namespace service_main
