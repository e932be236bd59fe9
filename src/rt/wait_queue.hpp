#pragma once
// A condition variable for coroutines, the building block of the channels and the async mutex.
// The owner keeps its state under a std::mutex; `wait` checks a predicate under that mutex and
// parks the coroutine when it is false; `notify_*` (called with the mutex held) wakes parked
// coroutines by posting to their own executors, never inline. A cancelled wait (the caller's
// cancellation slot, e.g. a client that went away) completes with operation_aborted.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "rt/runtime.hpp"

namespace rt::detail {

class WaitQueue : public std::enable_shared_from_this<WaitQueue> {
 public:
  using ErrorCode = boost::system::error_code;

  // Guards every WaitQueue operation; the owner keeps its own state under the same mutex.
  std::mutex& mutex() { return m_; }

  // Parks the calling coroutine unless `ready()` (evaluated with the mutex held) is true.
  // Returns once woken (or at once when ready); throws on cancellation. Callers loop.
  template <class Pred>
  Task<void> wait(Pred ready) {
    // Deliberately not a coroutine, so the initiation (a braced aggregate holding a shared_ptr)
    // is never a temporary of a co_await statement (src/rt/README.md).
    return asio::async_initiate<decltype(asio::use_awaitable), void(ErrorCode)>(
        Initiation<Pred>{shared_from_this()}, asio::use_awaitable, std::move(ready));
  }

  // Both are called with mutex() held.
  void notify_one() {
    if (waiters_.empty()) return;
    auto n = std::move(waiters_.front());
    waiters_.pop_front();
    complete(std::move(n), ErrorCode{});
  }
  void notify_all() {
    while (!waiters_.empty()) notify_one();
  }
  bool has_waiters() const { return !waiters_.empty(); }

 private:
  template <class Pred>
  struct Initiation {
    std::shared_ptr<WaitQueue> self;
    template <class Handler>
    void operator()(Handler handler, Pred pred) const {
      std::unique_lock l(self->m_);
      if (pred()) {
        l.unlock();
        auto hex = asio::get_associated_executor(handler);
        asio::post(hex, [h = std::move(handler)]() mutable { std::move(h)(ErrorCode{}); });
        return;
      }
      self->park_locked(std::move(handler));
    }
  };

  struct Node {
    std::uint64_t id;
    asio::any_completion_handler<void(ErrorCode)> handler;
    Executor ex;
  };

  template <class Handler>
  void park_locked(Handler handler) {
    auto hex = asio::get_associated_executor(handler);
    std::uint64_t id = next_id_++;
    waiters_.push_back(Node{id, std::move(handler), Executor(hex)});
    // Take the slot from the type-erased handler: erasing it installs a forwarding handler into
    // the original slot, which would replace one assigned before.
    auto slot = asio::get_associated_cancellation_slot(waiters_.back().handler);
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard l(self->m_);
        for (auto it = self->waiters_.begin(); it != self->waiters_.end(); ++it) {
          if (it->id == id) {
            auto n = std::move(*it);
            self->waiters_.erase(it);
            complete(std::move(n), asio::error::operation_aborted);
            return;
          }
        }
      });
    }
  }

  static void complete(Node n, ErrorCode ec) {
    auto ex = n.ex;
    // The slot belongs to the waiter's executor; clear it there before resuming.
    asio::post(ex, [h = std::move(n.handler), ec]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(ec);
    });
  }

  std::mutex m_;
  std::list<Node> waiters_;
  std::uint64_t next_id_ = 0;
};

}  // namespace rt::detail
