#pragma once
// Internal to the server: what every connection together may hold of clients' requests. Three
// counts: "head" bytes (header blocks of open streams, and the window each unfinished request
// body was promised before it said how large it is), "body" bytes (request messages being read,
// or held by their running calls), and open HTTP/2 streams. Head bytes and streams are checked
// when a stream opens: past them the new stream is refused, never one already admitted. Body
// bytes are taken before a large message is read: past them the message waits its turn, and its
// stream's window with it. Connections live on different threads: the counts are kept under a
// lock, and a waiter is woken on its own executor.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

namespace rpc {

class RequestBudget : public std::enable_shared_from_this<RequestBudget> {
 public:
  struct Limits {
    std::size_t head_bytes, body_bytes, streams;
  };
  // A connection with fewer streams open than this is "light": it may go past the head and
  // stream bounds into a reserve of an eighth more (at least one), so a new client is still
  // served while others hold the budget.
  static constexpr std::size_t kLightStreams = 4;

  explicit RequestBudget(Limits limits);
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  // A new stream that takes `head` bytes: false, with nothing taken, past the bounds.
  bool open_stream(std::size_t head, bool light);
  void close_stream();
  // More head bytes for a stream (its header fields as they are read): false, with nothing
  // taken, past the bound.
  bool add_head(std::size_t n, bool light);
  // Head bytes taken whatever the bound: the trailers of a call already admitted.
  void take_head(std::size_t n);
  void release_head(std::size_t n);

  // A place in a line for bytes.
  struct Wait {
    std::size_t n = 0;
    boost::asio::any_io_executor ex;
    std::function<void()> granted;
    bool head = false;  // a wait for head bytes
    bool done = false;  // granted or cancelled (under the budget's lock)
  };
  // What a message of `n` bytes takes of the body bytes: at most all of them (a small budget in
  // tests), so that any message can be read.
  std::size_t clamp_body(std::size_t n) const {
    return n < limits_.body_bytes ? n : limits_.body_bytes;
  }
  // Takes `n` body bytes (clamped) and returns nullptr when they fit and nobody waits;
  // otherwise queues, first come first served, and `granted` is posted to `ex` once the bytes
  // are taken for the waiter.
  std::shared_ptr<Wait> reserve_body(std::size_t n, boost::asio::any_io_executor ex,
                                     std::function<void()> granted);
  // The waiter no longer wants its bytes: it leaves the line, or the bytes it was granted
  // (its `granted` not yet run) are given back.
  void cancel(const std::shared_ptr<Wait>& w);
  void release_body(std::size_t n);
  // Head bytes for an HTTP/1.1 connection's buffers, which wait (the connection reads nothing
  // meanwhile) instead of being refused: like reserve_body, in a line of their own, and never
  // into the reserve of light connections, which stays for new clients. Cancelled with cancel().
  std::shared_ptr<Wait> reserve_head(std::size_t n, boost::asio::any_io_executor ex,
                                     std::function<void()> granted);

  std::size_t streams() const;

 private:
  bool fits(std::size_t used, std::size_t n, std::size_t limit, bool light) const;
  std::shared_ptr<Wait> enqueue(std::deque<std::shared_ptr<Wait>>& line, std::size_t n,
                                boost::asio::any_io_executor ex, std::function<void()> granted);
  void grant(const std::shared_ptr<Wait>& w);
  void wake();  // under the lock
  const Limits limits_;
  mutable std::mutex mu_;
  std::size_t head_ = 0, body_ = 0, streams_ = 0;
  std::deque<std::shared_ptr<Wait>> body_line_, head_line_;
};

// Budget taken for one call's request, given back when its task ends however it ends.
class BudgetLease {
 public:
  BudgetLease() = default;
  BudgetLease(std::shared_ptr<RequestBudget> b, std::size_t head, std::size_t body)
      : budget_(std::move(b)), head_(head), body_(body) {}
  BudgetLease(BudgetLease&& o) noexcept
      : budget_(std::move(o.budget_)), head_(o.head_), body_(o.body_) {
    o.head_ = o.body_ = 0;
  }
  BudgetLease& operator=(BudgetLease&&) = delete;
  ~BudgetLease() {
    if (!budget_) return;
    if (head_) budget_->release_head(head_);
    if (body_) budget_->release_body(body_);
  }

 private:
  std::shared_ptr<RequestBudget> budget_;
  std::size_t head_ = 0, body_ = 0;
};

}  // namespace rpc
