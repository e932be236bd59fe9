#pragma once
// Internal to the server: the two connection kinds, started by the listener once it has seen
// whether the client opens with the HTTP/2 preface, and what every connection of one server
// shares (its settings, its figures, and the bound on open connections).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "grpc/budget.hpp"
#include "grpc/server.hpp"
#include "grpc/service.hpp"

namespace rpc {

// A request's header block (and its trailer block) at most, as HTTP/2 counts it (names, values
// and 32 bytes a field) or as HTTP/1.1 reads it; larger ones are answered 431. Four times what
// grpc's own servers take (16 KiB), room for a browser's cookies for the loopback host.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

struct ServerShared;

// One open connection as the bound on connections sees it. A connection is busy while it serves
// a call (HTTP/2: while a stream whose request is complete is open) and quiet otherwise: idle, or
// only reading requests, the time of its last progress kept. When every place is taken, the
// connection quiet for the longest is told to close, and a new connection takes its place once
// it has closed: the number of connections never passes the bound.
class ConnSlot {
 public:
  explicit ConnSlot(std::shared_ptr<ServerShared> shared);
  ~ConnSlot();  // gives the place back, or hands it to the connection waiting for it
  ConnSlot(const ConnSlot&) = delete;
  ConnSlot& operator=(const ConnSlot&) = delete;
  void busy();
  // Quiet from now on (or still quiet, with progress made now).
  void idle();
  // How the connection ends when its place is taken: `close` runs on `ex`. Each stage of a
  // connection (protocol sniffing, then HTTP/1.1 or HTTP/2) names its own; an eviction that came
  // before the current stage named it is carried out by this one, so none is lost.
  void on_evict(boost::asio::any_io_executor ex, std::function<void()> close);

 private:
  friend struct ServerShared;
  using Start = std::function<void(std::shared_ptr<ConnSlot>)>;
  std::shared_ptr<ServerShared> shared_;
  std::atomic<std::int64_t> idle_since_;  // steady-clock ticks; 0 while busy
  // Under the shared mutex:
  boost::asio::any_io_executor ex_;
  std::function<void()> evict_;
  bool evicting_ = false;
  // The connection that takes this place once it is given back.
  boost::asio::any_io_executor next_ex_;
  Start next_;
  std::list<ConnSlot*>::iterator pos_;
};

// What every connection of one server shares: its settings, its figures, its open connections and
// the budget for clients' requests.
struct ServerShared {
  ServerShared(ServerSettings s, std::size_t max_connections)
      : settings(s),
        max_connections(max_connections),
        budget(std::make_shared<RequestBudget>(
            RequestBudget::Limits{s.budget.header_bytes, s.budget.body_bytes, s.budget.streams})) {}
  const ServerSettings settings;
  const std::size_t max_connections;
  const std::shared_ptr<RequestBudget> budget;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> request_held{0};  // request-body bytes in memory, all connections
  std::atomic<std::size_t> request_bytes_peak{0};
  std::atomic<std::size_t> reply_bytes_peak{0};
  std::atomic<std::size_t> calls_waiting{0};
  static void raise(std::atomic<std::size_t>& peak, std::size_t v) {
    std::size_t cur = peak.load(std::memory_order_relaxed);
    while (v > cur && !peak.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {}
  }
  // Request-body bytes a connection now holds more (or fewer).
  void hold_request(std::ptrdiff_t delta) {
    raise(request_bytes_peak, request_held.fetch_add(static_cast<std::size_t>(delta)) +
                                  static_cast<std::size_t>(delta));
  }
  // A place for a new connection: `start` is posted to `ex` with it, at once when one is free,
  // else once the connection quiet for the longest (told to close now) has closed. False when
  // every connection is serving a call: `start` never runs then.
  static bool admit(const std::shared_ptr<ServerShared>& self, boost::asio::any_io_executor ex,
                    std::function<void(std::shared_ptr<ConnSlot>)> start);

 private:
  friend class ConnSlot;
  std::mutex mu_;
  std::list<ConnSlot*> slots_;
};

// `initial` holds the bytes the listener already read; `opened` is when the connection was
// accepted (its first request head is due within the head time-out from then).
struct ConnStart {
  boost::asio::ip::tcp::socket sock;
  std::string initial;
  std::shared_ptr<const Service> svc;
  std::shared_ptr<ServerShared> shared;
  std::shared_ptr<ConnSlot> slot;
  std::chrono::steady_clock::time_point opened;
};
void start_http2(ConnStart c);
void start_http1(ConnStart c);

}  // namespace rpc
