#pragma once
// Single-value watch channel: holds the latest value. A receiver's `changed()` waits until a
// value newer than the one it last saw is sent (the initial value counts as seen); several sends
// between two waits wake it once, and `get()` then gives the latest.
#include <cstdint>
#include <memory>

#include "rt/wait_queue.hpp"

namespace rt {

namespace detail {
template <class T>
struct WatchState {
  std::shared_ptr<WaitQueue> wq = std::make_shared<WaitQueue>();
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  explicit WatchState(T v) : value(std::move(v)) {}
};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial = T{})
      : st_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) noexcept = default;
  ~WatchSender() {
    if (!st_) return;
    std::lock_guard l(st_->wq->mutex());
    st_->sender_alive = false;
    st_->wq->notify_all();
  }

  void send(T v) {
    std::lock_guard l(st_->wq->mutex());
    st_->value = std::move(v);
    ++st_->version;
    st_->wq->notify_all();
  }
  // As send, changing the held value in place (reusing what it holds) instead of replacing it.
  template <class F>
  void send_with(F&& change) {
    std::lock_guard l(st_->wq->mutex());
    change(st_->value);
    ++st_->version;
    st_->wq->notify_all();
  }
  T get() const {
    std::lock_guard l(st_->wq->mutex());
    return st_->value;
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(st_); }

 private:
  std::shared_ptr<detail::WatchState<T>> st_;
};

template <class T>
class WatchReceiver {
 public:
  // Waits for a value not yet seen and marks it seen; false once the sender is gone.
  Task<bool> changed() {
    for (;;) {
      {
        std::lock_guard l(st_->wq->mutex());
        if (st_->version != seen_) {
          seen_ = st_->version;
          co_return true;
        }
        if (!st_->sender_alive) co_return false;
      }
      co_await st_->wq->wait(
          [st = st_.get(), seen = seen_] { return st->version != seen || !st->sender_alive; });
    }
  }
  // The latest value (seen or not).
  T get() const {
    std::lock_guard l(st_->wq->mutex());
    return st_->value;
  }
  // The latest value, marked as seen.
  T get_and_mark_seen() {
    std::lock_guard l(st_->wq->mutex());
    seen_ = st_->version;
    return st_->value;
  }
  bool has_changed() const {
    std::lock_guard l(st_->wq->mutex());
    return st_->version != seen_;
  }

 private:
  friend class WatchSender<T>;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {
    std::lock_guard l(st_->wq->mutex());
    seen_ = st_->version;
  }
  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

}  // namespace rt
