#pragma once
// Internal to the server: the two connection kinds, started by the listener once it has seen
// whether the client opens with the HTTP/2 preface.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "grpc/server.hpp"
#include "grpc/service.hpp"

namespace rpc {

// What every connection of one server shares: its settings and its figures.
struct ServerShared {
  explicit ServerShared(ServerSettings s) : settings(s) {}
  const ServerSettings settings;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> request_bytes_peak{0};
  std::atomic<std::size_t> reply_bytes_peak{0};
  std::atomic<std::size_t> calls_waiting{0};
  static void raise(std::atomic<std::size_t>& peak, std::size_t v) {
    std::size_t cur = peak.load(std::memory_order_relaxed);
    while (v > cur && !peak.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
  }
};

// `initial` holds the bytes the listener already read.
void start_http2(boost::asio::ip::tcp::socket sock, std::string initial, std::shared_ptr<const Service> svc,
                 std::shared_ptr<ServerShared> shared);
void start_http1(boost::asio::ip::tcp::socket sock, std::string initial, std::shared_ptr<const Service> svc,
                 std::shared_ptr<ServerShared> shared);

}  // namespace rpc
