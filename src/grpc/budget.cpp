/*
 * Keeps counts of open streams, head bytes and body bytes within limits, all under one mutex.
 * Opening a stream or adding head bytes is answered at once, while a reservation that does not fit
 * joins a first-come line. Releases and cancels run wake, which grants from the front and posts
 * each callback to its waiter's executor. The private helpers fits, enqueue, grant and wake rely
 * on the caller holding the mutex.
 */
#include "grpc/budget.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace rpc {

RequestBudget::RequestBudget(Limits limits) : limits_(limits) {}

// Light requests get an eighth more room, at least 1: a limit of 100 becomes 112, a limit of 4
// becomes 5.
bool RequestBudget::fits(std::size_t used, std::size_t n, std::size_t limit, bool light) const {
  std::size_t bound = light ? limit + std::max<std::size_t>(limit / 8, 1) : limit;
  return used + n <= bound;
}

bool RequestBudget::open_stream(std::size_t head, bool light) {
  std::lock_guard lk(mu_);
  // Both limits are checked before either count changes, so a refusal leaves nothing to undo.
  if (!fits(streams_, 1, limits_.streams, light) || !fits(head_, head, limits_.head_bytes, light))
    return false;
  ++streams_;
  head_ += head;
  return true;
}

// Head bytes stay charged until release_head; no line waits for streams, so nobody is woken.
void RequestBudget::close_stream() {
  std::lock_guard lk(mu_);
  --streams_;
}

bool RequestBudget::add_head(std::size_t n, bool light) {
  std::lock_guard lk(mu_);
  if (!fits(head_, n, limits_.head_bytes, light)) return false;
  head_ += n;
  return true;
}

// Charges without a check, so head_ may pass its limit; later requests are then refused or wait
// until enough is released.
void RequestBudget::take_head(std::size_t n) {
  std::lock_guard lk(mu_);
  head_ += n;
}

void RequestBudget::release_head(std::size_t n) {
  std::lock_guard lk(mu_);
  head_ -= n;
  wake();
}

std::shared_ptr<RequestBudget::Wait> RequestBudget::enqueue(std::deque<std::shared_ptr<Wait>>& line,
                                                            std::size_t n,
                                                            boost::asio::any_io_executor ex,
                                                            std::function<void()> granted) {
  auto w = std::make_shared<Wait>();
  w->n = n;
  // The line is told apart by its address, so it must be one of the two members.
  w->head = &line == &head_line_;
  w->ex = std::move(ex);
  w->granted = std::move(granted);
  line.push_back(w);
  return w;
}

std::shared_ptr<RequestBudget::Wait> RequestBudget::reserve_body(std::size_t n,
                                                                 boost::asio::any_io_executor ex,
                                                                 std::function<void()> granted) {
  std::lock_guard lk(mu_);
  // Null means the bytes are taken and the callback will not run. A non-empty line forces waiting
  // even if n would fit, so small requests cannot overtake a large one.
  if (body_line_.empty() && body_ + n <= limits_.body_bytes) {
    body_ += n;
    return nullptr;
  }
  return enqueue(body_line_, n, std::move(ex), std::move(granted));
}

std::shared_ptr<RequestBudget::Wait> RequestBudget::reserve_head(std::size_t n,
                                                                 boost::asio::any_io_executor ex,
                                                                 std::function<void()> granted) {
  std::lock_guard lk(mu_);
  if (head_line_.empty() && fits(head_, n, limits_.head_bytes, false)) {
    head_ += n;
    return nullptr;
  }
  return enqueue(head_line_, n, std::move(ex), std::move(granted));
}

void RequestBudget::cancel(const std::shared_ptr<Wait>& w) {
  std::lock_guard lk(mu_);
  // A callback still present means the grant was posted but has not run. If it is gone, the owner
  // already has the bytes and must release them itself.
  if (w->done) {
    // Granted while its owner went away: the owner never took the bytes.
    if (w->granted) (w->head ? head_ : body_) -= w->n;
    w->granted = nullptr;
    wake();
    return;
  }
  w->done = true;
  w->granted = nullptr;
  auto& line = w->head ? head_line_ : body_line_;
  // A wait that is not done is still in its line, so find succeeds.
  line.erase(std::find(line.begin(), line.end(), w));
  wake();  // the ones behind may fit now
}

void RequestBudget::release_body(std::size_t n) {
  std::lock_guard lk(mu_);
  body_ -= n;
  wake();
}

// The bytes are charged now, not when the callback runs, so wake's next check already counts them.
void RequestBudget::grant(const std::shared_ptr<Wait>& w) {
  w->done = true;
  (w->head ? head_ : body_) += w->n;
  // The owner runs it on its own thread; a cancel that comes first gives the bytes back.
  boost::asio::post(w->ex, [self = shared_from_this(), w] {
    std::function<void()> f;
    {
      std::lock_guard lk(self->mu_);
      f = std::move(w->granted);
      // A moved-from std::function is not guaranteed to be empty, and cancel reads empty as "bytes
      // taken".
      w->granted = nullptr;
    }
    // Runs outside the lock, so the callback may call the budget again.
    if (f) f();
  });
}

// Stops at the first wait that does not fit: with limit 100, 40 used and waits of 30, 50 and 10,
// only the 30 is granted.
void RequestBudget::wake() {
  while (!body_line_.empty() && body_ + body_line_.front()->n <= limits_.body_bytes) {
    grant(body_line_.front());
    body_line_.pop_front();
  }
  while (!head_line_.empty() && fits(head_, head_line_.front()->n, limits_.head_bytes, false)) {
    grant(head_line_.front());
    head_line_.pop_front();
  }
}

std::size_t RequestBudget::streams() const {
  std::lock_guard lk(mu_);
  return streams_;
}

}  // namespace rpc
