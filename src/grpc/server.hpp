#pragma once
// The gRPC server: one TCP listener serving gRPC over HTTP/2 (prior knowledge) and gRPC-Web over
// HTTP/1.1 and HTTP/2 on one port, with the service's CORS answers. Connections are spread over
// the runtime's workers; the accept loop runs wherever serve() is awaited or run.
#include <cstdint>
#include <memory>
#include <string>

#include "grpc/service.hpp"
#include "rt/result.hpp"
#include "rt/runtime.hpp"

namespace rpc {

// The path prefix the service is mounted under.
inline constexpr std::string_view kServicePrefix = "/driver.DriverGrpc/";

class Server {
 public:
  // `service` must outlive the server; `rt` supplies the per-connection contexts.
  Server(std::shared_ptr<const Service> service, rt::Runtime& rt);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "ip:port" (port 0 picks a free one). The error's text is the bind
  // error's debug form.
  rt::Result<std::uint16_t> bind(const std::string& host, std::uint16_t port);
  // Accepts for ever on the calling thread (failed accepts are retried).
  void run_accept_loop();
  // Accepts on a thread of its own (tests); the destructor stops it.
  void start_background();
  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rpc
