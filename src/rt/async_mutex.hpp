#pragma once
// A mutex for coroutines: `co_await m.lock()` gives a guard; waiters get the lock in the order
// they asked for it (the unlocking side hands it straight to the first waiter).
#include <memory>

#include "rt/wait_queue.hpp"

namespace rt {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns_lock() const { return m_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock() {
    auto st = st_;
    // Takes a free lock at once; otherwise parks, and is woken only by a hand-off, so the lock
    // is ours when the wait completes normally (a cancelled waiter has left the queue and is
    // never handed the lock).
    co_await st->wq->wait([s = st.get()] {
      if (s->locked || s->wq->has_waiters()) return false;
      s->locked = true;
      return true;
    });
    co_return Guard(this);
  }

  bool try_lock() {
    std::lock_guard l(st_->wq->mutex());
    if (st_->locked) return false;
    st_->locked = true;
    return true;
  }

  void unlock() {
    std::lock_guard l(st_->wq->mutex());
    if (st_->wq->has_waiters()) {
      st_->wq->notify_one();  // stays locked: handed to the first waiter
    } else {
      st_->locked = false;
    }
  }

 private:
  struct State {
    std::shared_ptr<detail::WaitQueue> wq = std::make_shared<detail::WaitQueue>();
    bool locked = false;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace rt
