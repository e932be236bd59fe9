#pragma once
// Bounded multi-producer, single-consumer stream channel. A sender waits while the queue is
// full and fails once the receiver is gone (a waiting sender wakes with that failure). The
// receiver gets nullopt once every sender is gone and the queue is empty.
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

#include "rt/wait_queue.hpp"

namespace rt {

namespace detail {
template <class T>
struct ChannelState {
  // One queue parks both sides (a sender waits for room, the receiver for items); every wake
  // is a notify_all and waiters re-check, so neither side can take the other's wake-up.
  std::shared_ptr<WaitQueue> wq = std::make_shared<WaitQueue>();
  std::deque<T> q;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
};
}  // namespace detail

enum class TrySend { Sent, Full, Closed };
enum class ReplaceSend { Sent, Replaced, Closed };

template <class T>
class ChannelReceiver;

template <class T>
class ChannelSender {
 public:
  ChannelSender(const ChannelSender& o) : st_(o.st_) {
    std::lock_guard l(mu());
    ++st_->senders;
  }
  ChannelSender& operator=(const ChannelSender& o) {
    if (this != &o) {
      ChannelSender tmp(o);
      std::swap(st_, tmp.st_);
    }
    return *this;
  }
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~ChannelSender() { release(); }

  // Waits for room; false (item dropped) once the receiver is gone.
  Task<bool> send(T item) {
    for (;;) {
      {
        std::lock_guard l(mu());
        if (!st_->receiver_alive) co_return false;
        if (st_->q.size() < st_->capacity) {
          st_->q.push_back(std::move(item));
          st_->wq->notify_all();
          co_return true;
        }
      }
      co_await st_->wq->wait(
          [st = st_.get()] { return !st->receiver_alive || st->q.size() < st->capacity; });
    }
  }

  TrySend try_send(T item) {
    std::lock_guard l(mu());
    if (!st_->receiver_alive) return TrySend::Closed;
    if (st_->q.size() >= st_->capacity) return TrySend::Full;
    st_->q.push_back(std::move(item));
    st_->wq->notify_all();
    return TrySend::Sent;
  }

  // Never waits: with room the item is queued; when full it replaces the newest queued item
  // (for streams whose every item carries the whole state).
  ReplaceSend send_replacing_newest(T item) {
    std::lock_guard l(mu());
    if (!st_->receiver_alive) return ReplaceSend::Closed;
    if (st_->q.size() >= st_->capacity) {
      st_->q.back() = std::move(item);
      return ReplaceSend::Replaced;
    }
    st_->q.push_back(std::move(item));
    st_->wq->notify_all();
    return ReplaceSend::Sent;
  }

  bool is_closed() const {
    std::lock_guard l(mu());
    return !st_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> bounded_channel(std::size_t);
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  std::mutex& mu() const { return st_->wq->mutex(); }
  void release() {
    if (!st_) return;
    std::lock_guard l(mu());
    if (--st_->senders == 0) st_->wq->notify_all();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~ChannelReceiver() { close(); }

  // The next item; nullopt once every sender is gone and the queue is empty.
  Task<std::optional<T>> recv() {
    for (;;) {
      {
        std::lock_guard l(mu());
        if (!st_->q.empty()) {
          T item = std::move(st_->q.front());
          st_->q.pop_front();
          st_->wq->notify_all();
          co_return std::optional<T>(std::move(item));
        }
        if (st_->senders == 0) co_return std::nullopt;
      }
      co_await st_->wq->wait([st = st_.get()] { return !st->q.empty() || st->senders == 0; });
    }
  }

  std::optional<T> try_recv() {
    std::lock_guard l(mu());
    if (st_->q.empty()) return std::nullopt;
    T item = std::move(st_->q.front());
    st_->q.pop_front();
    st_->wq->notify_all();
    return item;
  }

  // Stops the stream: queued items are dropped and every sender, waiting or not, fails.
  void close() {
    if (!st_) return;
    std::deque<T> dropped;
    {
      std::lock_guard l(mu());
      if (!st_->receiver_alive) return;
      st_->receiver_alive = false;
      dropped.swap(st_->q);
      st_->wq->notify_all();
    }
  }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> bounded_channel(std::size_t);
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  std::mutex& mu() const { return st_->wq->mutex(); }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> bounded_channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {ChannelSender<T>(st), ChannelReceiver<T>(st)};
}

}  // namespace rt
