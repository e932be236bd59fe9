#pragma once
// Internal to the server: the layers in front of the service (router, CORS, gRPC-Web), and one
// call from its decoded frames to its answer, the same over HTTP/2 and HTTP/1.1.
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "grpc/budget.hpp"
#include "grpc/core.hpp"
#include "grpc/service.hpp"

namespace rpc {

namespace asio = boost::asio;

// Response headers: names are literals, values owned.
using Headers = std::vector<std::pair<std::string_view, std::string>>;

// What the layers make of a request, outermost first.
enum class Route {
  Outside,    // path outside the service prefix: 200, grpc-status 12, no CORS headers
  Preflight,  // OPTIONS under the prefix: answered by CORS
  Status400,  // HTTP/1.1 request that is not gRPC-Web
  Status405,  // gRPC-Web request with a method other than POST
  Call,       // goes to the service
};
struct Classified {
  Route route;
  Wire wire = Wire::Grpc;
};
// `prefix` is the service's (Service::prefix).
Classified classify(bool http2, std::string_view prefix, std::string_view method,
                    std::string_view path, std::string_view content_type);

// The path without its query.
std::string_view strip_query(std::string_view target);

// CORS headers for an answer under the prefix (the pre-flight's own set when `preflight`), in
// order, each handed to `emit(name, value)` as string views (nothing copied).
template <class Emit>
void for_each_cors_header(const std::string* origin, bool preflight, Emit&& emit) {
  if (origin) emit("access-control-allow-origin", *origin);
  emit("access-control-allow-credentials", "true");
  emit("vary", "origin, access-control-request-method, access-control-request-headers");
  if (preflight) {
    emit("access-control-allow-headers", "x-grpc-web,content-type,x-user-agent,grpc-timeout");
    emit("access-control-max-age", "86400");
  } else {
    emit("access-control-expose-headers", "grpc-status,grpc-message,grpc-status-details-bin");
  }
}
// The same, added to `out`.
void add_cors(Headers& out, const std::string* origin, bool preflight);

// The content type of answers in this wire form.
std::string_view content_type_of(Wire w);

struct ServerShared;

// Answer bytes waiting for the socket, kept in the pieces they were made in: a large reply is
// held once, never copied into a buffer of its own. Small pieces are joined.
class OutQueue {
 public:
  void push(std::string piece);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Copies up to n bytes out and drops them.
  std::size_t take(char* out, std::size_t n);
  // Hands every piece over (for a gathered write) and empties the queue.
  std::deque<std::string> take_all();

 private:
  std::deque<std::string> pieces_;
  std::size_t off_ = 0;  // bytes of the front piece already taken
  std::size_t size_ = 0;
};

// What one connection's answers may hold before they reach the socket: the unsent bytes, and room
// set aside for replies still being made. Calls wait here, first come first served, before their
// handler runs and before a stream's next item, while the connection is at its bound; so a client
// that stops reading makes the service hold at most this much, not one reply per call it sends.
// Single-threaded, like the connection.
class ReplyRoom {
 public:
  ReplyRoom(asio::any_io_executor ex, std::size_t limit,
            std::shared_ptr<ServerShared> figures = nullptr);
  ~ReplyRoom();
  // Waits until `n` more bytes fit (or nothing at all is held) and sets them aside; false when
  // the wait was cancelled (nothing set aside then).
  Task<bool> reserve(std::size_t n);
  void unreserve(std::size_t n);
  // A reply takes the place of its reservation: `n` is given back without waking anyone, and
  // settle() wakes them once the reply's bytes were added.
  void hand_over(std::size_t n) { reserved_ -= n; }
  void settle() { wake(); }
  // Answer bytes handed to the transport, and bytes that left it (sent or dropped).
  void add(std::size_t n);
  void sent(std::size_t n);
  std::size_t held() const { return unsent_ + reserved_; }

 private:
  struct Waiter;
  bool fits(std::size_t n) const { return held() == 0 || held() + n <= limit_; }
  void wake();
  void note();
  asio::any_io_executor ex_;
  std::size_t limit_;
  std::shared_ptr<ServerShared> figures_;
  std::size_t unsent_ = 0, reserved_ = 0;
  std::deque<Waiter*> waiters_;
};

// The transport's side of one call. Every method is called on the connection's thread.
class Responder {
 public:
  virtual ~Responder() = default;
  // A status before anything was sent: 200 with the status in the only header block.
  virtual void trailers_only(const Status& st, bool accept_identity) = 0;
  // Head, the one framed reply, trailers with status 0.
  virtual void unary(std::string framed) = 0;
  virtual void stream_head() = 0;
  virtual void stream_message(std::string framed) = 0;
  virtual void stream_end(const Status& st) = 0;
  // More unsent output than the high-water mark: the stream pauses until drained.
  virtual bool congested() const = 0;
};

// One call, shared by the transport and the running call task. Single-threaded: everything
// happens on the connection's context.
class CallState : public std::enable_shared_from_this<CallState> {
 public:
  // `room` bounds what the connection's answers hold (nullptr: no bound).
  CallState(asio::any_io_executor ex, Responder* r, std::shared_ptr<ReplyRoom> room = nullptr);
  ~CallState();

  // Starts the deadline (from the request's grpc-timeout) at the request head.
  void arm_deadline(std::chrono::nanoseconds d);
  // Runs the method on the request's first message; the answer goes to the responder. `lease`
  // (what the request took of the service's budget) is given back when the task ends.
  void start(const Method* m, std::string message, Metadata md, BudgetLease lease = {});
  // Ends the call with a status before anything was sent (request-side faults, unknown method).
  void fail(const Status& st, bool accept_identity = false);
  // The transport's side is gone (stream reset, connection closed): the task is cancelled.
  void detach();
  // The transport sent some output: a paused stream may go on.
  void wake();

  bool answered() const { return answered_; }
  bool finished() const { return answered_ && !running_; }

 private:
  friend struct CallRunner;
  void end_stream(const Status& s);
  void fault(const std::string& what);
  asio::steady_timer& drain_timer();
  Responder* responder_;
  asio::any_io_executor ex_;
  std::shared_ptr<ReplyRoom> room_;
  // Made only when needed: most calls have no deadline and never pause.
  std::optional<asio::steady_timer> deadline_;
  std::optional<asio::steady_timer> drain_;
  asio::cancellation_signal cancel_;
  bool answered_ = false;  // a final answer or a stream head went out (or the call was dropped)
  bool running_ = false;
  bool draining_wait_ = false;
  bool stream_open_ = false;  // a stream head went out and its end did not
};

}  // namespace rpc
