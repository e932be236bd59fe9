#pragma once
// The gRPC server: one TCP listener serving gRPC over HTTP/2 (prior knowledge) and gRPC-Web over
// HTTP/1.1 and HTTP/2 on one port, with the service's CORS answers. Connections are spread over
// the runtime's workers; the accept loop runs wherever serve() is awaited or run.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "grpc/service.hpp"
#include "rt/result.hpp"
#include "rt/runtime.hpp"

namespace rpc {

// What the server allows one client. Tests shorten the times.
struct ServerSettings {
  // A new connection must send a complete request head within this time, or it is closed.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(10)};
  // An HTTP/1.1 connection waiting for its next request, or an HTTP/2 connection without an open
  // stream, is closed (HTTP/2: after a GOAWAY) once it has been idle this long; a request whose
  // body makes no progress this long is reset (HTTP/1.1: its connection closed).
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Open connections at most; the open-file limit lowers it, keeping descriptors for the rest
  // of the process. At the bound, a new connection takes the place of the one quiet for the
  // longest (idle, or with nothing but unfinished requests), or is closed itself when every
  // connection is serving a call.
  std::size_t max_connections = 4096;
  // What all connections together may hold of requests. Past a bound, request bodies wait for
  // HTTP/2 flow control and new streams are refused (never a call already admitted); a
  // connection with only a few streams open may go a little further, so a new client is still
  // served.
  struct Budget {
    // Header blocks of open streams, and the window each unfinished request body was granted.
    std::size_t header_bytes = std::size_t{64} << 20;
    // Request messages being read, or held by their running calls.
    std::size_t body_bytes = std::size_t{64} << 20;
    // Open HTTP/2 streams.
    std::size_t streams = 8192;
  } budget;
};

// The server's buffers as tests and benchmarks see them.
struct ServerStats {
  std::size_t connections = 0;         // open now
  std::size_t request_bytes_peak = 0;  // most request-body bytes all connections held at once
  std::size_t reply_bytes_peak = 0;    // most unsent answer bytes one connection held at once
  std::size_t calls_waiting = 0;       // calls waiting now for room for their answer
};

class Server {
 public:
  // The server and each of its connections share `service`, so it lives as long as any of them;
  // `rt`, which must outlive the server, supplies the per-connection contexts.
  Server(std::shared_ptr<const Service> service, rt::Runtime& rt, ServerSettings settings = {});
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
  ServerStats stats() const;
  // Forgets the peaks (tests measure one scenario at a time).
  void reset_peaks();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rpc
