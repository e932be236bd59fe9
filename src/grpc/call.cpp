/*
 * Routes requests, queues answer bytes, rations the room a connection's replies may hold, and runs
 * one call from its first message to its answer. CallState::start spawns CallRunner::run, which
 * waits for room, awaits the method and hands framed replies to the Responder; a stream pauses
 * between items while the transport is congested or the room is full. The task, the deadline, fail
 * and detach share answered_: the first to set it settles the call and the others back off. The
 * transport can detach during a co_await, so the task looks at responder_ again before using it.
 */
#include "grpc/call.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>

#include "grpc/conn.hpp"

namespace rpc {

std::string_view strip_query(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

// The order of tests decides: OPTIONS outside the prefix is Outside, not Preflight. The content
// type is looked at before the protocol, so gRPC-Web passes over HTTP/1.1 and HTTP/2 alike. Over
// HTTP/2 whatever is not gRPC-Web goes on as plain gRPC, its method and content type not tested
// here.
Classified classify(bool http2, std::string_view prefix, std::string_view method,
                    std::string_view path, std::string_view content_type) {
  if (!path.starts_with(prefix)) return {Route::Outside};
  if (method == "OPTIONS") return {Route::Preflight};
  if (auto w = web_wire(content_type)) {
    if (method != "POST") return {Route::Status405};
    return {Route::Call, *w};
  }
  if (!http2) return {Route::Status400};
  return {Route::Call, Wire::Grpc};
}

void add_cors(Headers& out, const std::string* origin, bool preflight) {
  for_each_cors_header(origin, preflight, [&](std::string_view name, std::string_view value) {
    out.emplace_back(name, value);
  });
}

std::string_view content_type_of(Wire w) {
  switch (w) {
    case Wire::Web: return "application/grpc-web+proto";
    case Wire::WebText: return "application/grpc-web-text+proto";
    default: return "application/grpc";
  }
}

void OutQueue::push(std::string piece) {
  if (piece.empty()) return;
  size_ += piece.size();
  // Small pieces (stream items, headers, trailers) join the last one; large ones stay whole.
  constexpr std::size_t kSmall = 4096, kJoined = 64 * 1024;
  // Joining is safe for a front piece already partly taken, since off_ counts from its start and
  // only its end grows. A 100-byte piece joins one of 65436 bytes (65536 together) but not one of
  // 65437. The capacity test keeps a small tail from extending a piece with a very large buffer.
  if (piece.size() < kSmall && !pieces_.empty() &&
      pieces_.back().size() + piece.size() <= kJoined && pieces_.back().capacity() < 2 * kJoined) {
    pieces_.back() += piece;
    return;
  }
  pieces_.push_back(std::move(piece));
}

std::size_t OutQueue::take(char* out, std::size_t n) {
  std::size_t done = 0;
  // With pieces of 10 and 20 bytes, taking 15 copies and drops the first, copies 5 of the second
  // and leaves off_ at 5 and size_ at 15.
  while (done < n && !pieces_.empty()) {
    auto& front = pieces_.front();
    std::size_t k = std::min(n - done, front.size() - off_);
    std::memcpy(out + done, front.data() + off_, k);
    done += k;
    off_ += k;
    if (off_ == front.size()) {
      pieces_.pop_front();
      off_ = 0;
    }
  }
  size_ -= done;
  return done;
}

std::deque<std::string> OutQueue::take_all() {
  // The caller gets whole strings and knows nothing of off_, so bytes that take() already copied
  // out are cut off first, or they would be sent twice.
  if (off_ && !pieces_.empty()) pieces_.front().erase(0, off_);
  off_ = 0;
  size_ = 0;
  return std::exchange(pieces_, {});
}

// Lives in the frame of a suspended reserve(), while waiters_ holds only a raw pointer to it;
// hence the destructor must take it out of the queue. The timer never expires by itself:
// cancelling it is the wake-up.
struct ReplyRoom::Waiter {
  Waiter(ReplyRoom* r, std::size_t bytes)
      : room(r), n(bytes), timer(r->ex_, asio::steady_timer::time_point::max()) {}
  // A wait dropped with its coroutine (the runtime ending) leaves the queue.
  ~Waiter() {
    auto& q = room->waiters_;
    if (auto it = std::find(q.begin(), q.end(), this); it != q.end()) q.erase(it);
  }
  ReplyRoom* room;
  std::size_t n;
  asio::steady_timer timer;
  bool granted = false;
};

ReplyRoom::ReplyRoom(asio::any_io_executor ex, std::size_t limit,
                     std::shared_ptr<ServerShared> figures)
    : ex_(std::move(ex)), limit_(limit), figures_(std::move(figures)) {}
ReplyRoom::~ReplyRoom() = default;

// With a limit of 100 and 70 held, 30 more fit and 31 wait. A request larger than the whole limit
// gets through once nothing is held, so it cannot wait forever.
Task<bool> ReplyRoom::reserve(std::size_t n) {
  // A call that sets nothing aside need not queue behind one waiting for much room.
  if (n == 0 ? held() < limit_ : waiters_.empty() && fits(n)) {
    reserved_ += n;
    note();
    co_return true;
  }
  Waiter w(this, n);
  waiters_.push_back(&w);
  if (figures_) figures_->calls_waiting++;
  auto [ec] = co_await w.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  if (figures_) figures_->calls_waiting--;
  // A grant and a cancellation both end the wait by aborting the timer, so the flag, not the error
  // code, tells them apart. wake() has already counted the bytes and removed the waiter when it is
  // set.
  if (w.granted) co_return true;
  // Cancelled (the call was dropped): it leaves the queue, and the ones behind may fit now.
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
  wake();
  co_return false;
}

void ReplyRoom::unreserve(std::size_t n) {
  reserved_ -= n;
  wake();
}

void ReplyRoom::add(std::size_t n) {
  unsent_ += n;
  note();
}

void ReplyRoom::sent(std::size_t n) {
  unsent_ -= n;
  if (!waiters_.empty()) wake();
}

// Strictly in order: a front waiter that does not fit holds back smaller ones behind it. With a
// limit of 100, 60 held and waiters for 50 and 10, both stay; at 50 held the first goes and the
// second still waits. The room is booked here, before the waiter runs, so nobody takes it in
// between.
void ReplyRoom::wake() {
  while (!waiters_.empty() && fits(waiters_.front()->n)) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->granted = true;
    reserved_ += w->n;
    w->timer.cancel();  // its wake-up is posted
  }
  note();
}

void ReplyRoom::note() {
  if (figures_) ServerShared::raise(figures_->reply_bytes_peak, held());
}

namespace {
// Room set aside for a reply, given back when the call ends however it ends.
struct Reservation {
  ReplyRoom* room;
  std::size_t n;
  // Does nothing for a call without a room bound, for a stream (n is 0), or once the reply has
  // taken the reservation over and zeroed n.
  ~Reservation() {
    if (room && n) room->unreserve(n);
  }
};
}  // namespace

CallState::CallState(asio::any_io_executor ex, Responder* r, std::shared_ptr<ReplyRoom> room)
    : responder_(r), ex_(std::move(ex)), room_(std::move(room)) {}

asio::steady_timer& CallState::drain_timer() {
  if (!drain_) drain_.emplace(ex_);
  return *drain_;
}
CallState::~CallState() = default;

void CallState::arm_deadline(std::chrono::nanoseconds d) {
  deadline_.emplace(ex_, d);
  // The weak pointer keeps a pending deadline from holding the call alive. answered_ is tested as
  // well as the error, because an expiry already queued when the timer is cancelled still arrives
  // without one.
  deadline_->async_wait([w = weak_from_this()](boost::system::error_code ec) {
    auto st = w.lock();
    if (ec || !st || st->answered_) return;
    // Set before the cancellation, so that whatever the task does as it ends finds the call
    // answered and sends no second status.
    st->answered_ = true;
    if (st->running_) st->cancel_.emit(asio::cancellation_type::terminal);
    if (st->responder_)
      st->responder_->trailers_only(Status{kCancelled, std::string(kTimeoutExpired)}, false);
  });
}

void CallState::fail(const Status& st, bool accept_identity) {
  if (answered_) return;
  answered_ = true;
  if (deadline_) deadline_->cancel();
  if (responder_) responder_->trailers_only(st, accept_identity);
}

void CallState::detach() {
  // Cleared before the timers and the task are cancelled: code they wake finds no responder and
  // stops.
  responder_ = nullptr;
  answered_ = true;
  if (deadline_) deadline_->cancel();
  if (drain_) drain_->cancel();
  if (running_) cancel_.emit(asio::cancellation_type::terminal);
}

void CallState::end_stream(const Status& s) {
  stream_open_ = false;
  if (responder_) responder_->stream_end(s);
}

void CallState::fault(const std::string& what) {
  // A handler that throws is a bug; the client still gets an answer instead of a hung call.
  Status s{kInternal, "handler failed: " + what};
  // After a stream head only the stream's end can carry a status. Before it, fail() sends one,
  // unless the call was already answered or dropped.
  if (stream_open_)
    end_stream(s);
  else
    fail(s);
}

void CallState::wake() {
  if (draining_wait_ && drain_) drain_->cancel();
}

struct CallRunner {
  // Waits for room on the connection (and sets `n` bytes aside); false when the call was
  // dropped meanwhile.
  static Task<bool> wait_room(const std::shared_ptr<CallState>& st, std::size_t n) {
    if (!st->room_) co_return true;
    auto op = st->room_->reserve(n);
    co_return co_await std::move(op);
  }

  static Task<void> run(std::shared_ptr<CallState> st, const Method* m, std::string message,
                        Metadata md, BudgetLease lease) {
    // The request's message and headers live in this frame: their budget is given back with it.
    (void)lease;
    // A stream sets nothing aside and only waits until the connection is below its bound; a unary
    // call books its method's reply_reserve before the handler runs.
    std::size_t need = m->streaming ? 0 : m->reply_reserve;
    auto room_op = wait_room(st, need);
    // No status is sent here: the deadline and detach, which emit the cancellation, have both
    // marked the call answered first.
    if (!(co_await std::move(room_op))) co_return;
    Reservation reserved{st->room_.get(), need};
    if (st->answered_ || !st->responder_) co_return;
    if (!m->streaming) {
      auto op = m->unary(message, md);
      UnaryResult r = co_await std::move(op);
      if (st->answered_ || !st->responder_) co_return;
      if (!r) {
        st->fail(r.error());
        co_return;
      }
      auto& framed = r.value();
      // A framed reply starts with its 5-byte frame header, so 105 bytes carry a message of 100.
      if (framed.size() - 5 > kMaxMessage) {
        st->fail(too_large(framed.size() - 5));
        co_return;
      }
      st->answered_ = true;
      if (st->deadline_) st->deadline_->cancel();
      // The reply's bytes take the place of the room set aside for them.
      if (st->room_) st->room_->hand_over(std::exchange(reserved.n, 0));
      st->responder_->unary(std::move(framed));
      if (st->room_) st->room_->settle();
      co_return;
    }
    auto op = m->stream(message, md);
    StreamResult r = co_await std::move(op);
    if (st->answered_ || !st->responder_) co_return;
    if (!r) {
      st->fail(r.error());
      co_return;
    }
    std::unique_ptr<ItemSource> src = std::move(r).value();
    st->answered_ = true;
    // The deadline bounds the time to the stream head only; the items after it are not timed.
    if (st->deadline_) st->deadline_->cancel();
    st->responder_->stream_head();
    st->stream_open_ = true;
    for (;;) {
      auto next = src->next();
      std::optional<StreamItem> item = co_await std::move(next);
      // answered_ is true for the whole life of a stream, so from here a missing responder is the
      // only sign that the call was dropped.
      if (!st->responder_) co_return;
      if (!item) {
        st->end_stream(Status{});
        co_return;
      }
      if (!*item) {
        st->end_stream(item->error());
        co_return;
      }
      auto& framed = item->value();
      if (framed.size() - 5 > kMaxMessage) {
        st->end_stream(too_large(framed.size() - 5));
        co_return;
      }
      st->responder_->stream_message(std::move(framed));
      // Tested again after each wake-up, since wake() says only that some output left. The timer
      // is set to never expire, so wake(), detach() or the task's cancellation ends the pause.
      while (st->responder_ && st->responder_->congested()) {
        auto& timer = st->drain_timer();
        timer.expires_at(asio::steady_timer::time_point::max());
        st->draining_wait_ = true;
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        st->draining_wait_ = false;
      }
      // The connection as a whole may be at its bound too.
      auto room = wait_room(st, 0);
      if (!(co_await std::move(room)) || !st->responder_) co_return;
    }
  }
};

void CallState::start(const Method* m, std::string message, Metadata md, BudgetLease lease) {
  // When the deadline or a fault answered before the message was complete, no task is spawned and
  // the lease, destroyed on return, gives its budget back.
  if (answered_) return;
  running_ = true;
  asio::co_spawn(
      ex_,
      CallRunner::run(shared_from_this(), m, std::move(message), std::move(md), std::move(lease)),
      asio::bind_cancellation_slot(cancel_.slot(), [st = shared_from_this()](std::exception_ptr e) {
        st->running_ = false;
        if (!e) return;
        // A cancelled task ends with operation_aborted; anything else is a handler fault.
        try {
          std::rethrow_exception(e);
        } catch (const boost::system::system_error& se) {
          if (se.code() == asio::error::operation_aborted) return;
          st->fault(se.what());
        } catch (const std::exception& ex) {
          st->fault(ex.what());
        } catch (...) {
          st->fault("unknown exception");
        }
      }));
}

}  // namespace rpc
