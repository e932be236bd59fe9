#pragma once
// Bounded multi-producer, single-consumer stream channel. A sender waits while the queue is
// full and fails once the receiver is gone (a waiting sender wakes with that failure). The
// receiver gets nullopt once every sender is gone and the queue is empty.
//
// A channel is bounded by a count of items, or by what its items weigh (bytes, say): then it
// holds items up to its own bound and, optionally, only while a budget shared with other
// channels has room. An empty channel always takes one item, whatever it weighs.
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "rt/wait_queue.hpp"

namespace rt {

// A bound shared by many channels: what all of them hold together.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;
  // Takes `n` if that keeps the total within the limit.
  bool try_take(std::size_t n) {
    std::size_t cur = used_.load(std::memory_order_relaxed);
    do {
      if (cur + n > limit_) return false;
    } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    return true;
  }
  void take(std::size_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  void give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

template <class T>
using Weigh = std::size_t (*)(const T&);

namespace detail {
template <class T>
struct ChannelState {
  // One queue parks both sides (a sender waits for room, the receiver for items); every wake
  // is a notify_all and waiters re-check, so neither side can take the other's wake-up.
  std::shared_ptr<WaitQueue> wq = std::make_shared<WaitQueue>();
  std::deque<std::pair<T, std::size_t>> q;  // items with their weights
  std::size_t capacity;
  std::size_t used = 0;      // the weights of the queued items
  Weigh<T> weigh = nullptr;  // null: every item weighs 1
  std::shared_ptr<ByteBudget> shared;
  std::size_t senders = 1;
  bool receiver_alive = true;
  explicit ChannelState(std::size_t cap, Weigh<T> w = nullptr,
                        std::shared_ptr<ByteBudget> b = nullptr)
      : capacity(cap == 0 ? 1 : cap), weigh(w), shared(std::move(b)) {}
  ~ChannelState() { drop_all(); }

  std::size_t weight(const T& item) const { return weigh ? weigh(item) : 1; }
  bool has_room(std::size_t w) const { return q.empty() || used + w <= capacity; }
  // Queues the item if it fits (its own bound, then the shared one); called with the lock held.
  bool push_if_room(T& item, std::size_t w) {
    if (!q.empty()) {
      if (used + w > capacity) return false;
      if (shared && !shared->try_take(w)) return false;
    } else if (shared) {
      shared->take(w);
    }
    q.emplace_back(std::move(item), w);
    used += w;
    return true;
  }
  T pop() {
    auto [item, w] = std::move(q.front());
    q.pop_front();
    release(w);
    return std::move(item);
  }
  void replace_newest(T item, std::size_t w) {
    auto& back = q.back();
    release(back.second);
    used += w;
    if (shared) shared->take(w);
    back = {std::move(item), w};
  }
  void release(std::size_t w) {
    used -= w;
    if (shared) shared->give(w);
  }
  void drop_all() {
    if (shared) shared->give(used);
    used = 0;
    q.clear();
  }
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

  // Waits for room of its own (a shared budget is waited for only by emptying this channel);
  // false (item dropped) once the receiver is gone.
  Task<bool> send(T item) {
    const std::size_t w = st_->weight(item);
    for (;;) {
      {
        std::lock_guard l(mu());
        if (!st_->receiver_alive) co_return false;
        if (st_->push_if_room(item, w)) {
          st_->wq->notify_all();
          co_return true;
        }
      }
      co_await st_->wq->wait(
          [st = st_.get(), w] { return !st->receiver_alive || st->has_room(w); });
    }
  }

  TrySend try_send(T item) {
    const std::size_t w = st_->weight(item);
    std::lock_guard l(mu());
    if (!st_->receiver_alive) return TrySend::Closed;
    if (!st_->push_if_room(item, w)) return TrySend::Full;
    st_->wq->notify_all();
    return TrySend::Sent;
  }

  // Never waits: with room the item is queued; when full it replaces the newest queued item
  // (for streams whose every item carries the whole state).
  ReplaceSend send_replacing_newest(T item) {
    const std::size_t w = st_->weight(item);
    std::lock_guard l(mu());
    if (!st_->receiver_alive) return ReplaceSend::Closed;
    if (!st_->push_if_room(item, w)) {
      st_->replace_newest(std::move(item), w);
      return ReplaceSend::Replaced;
    }
    st_->wq->notify_all();
    return ReplaceSend::Sent;
  }

  bool is_closed() const {
    std::lock_guard l(mu());
    return !st_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(
      std::shared_ptr<detail::ChannelState<U>>);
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
          T item = st_->pop();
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
    T item = st_->pop();
    st_->wq->notify_all();
    return item;
  }

  // Stops the stream: queued items are dropped and every sender, waiting or not, fails.
  void close() {
    if (!st_) return;
    std::deque<std::pair<T, std::size_t>> dropped;  // destroyed outside the lock
    {
      std::lock_guard l(mu());
      if (!st_->receiver_alive) return;
      st_->receiver_alive = false;
      if (st_->shared) st_->shared->give(st_->used);
      st_->used = 0;
      dropped.swap(st_->q);
      st_->wq->notify_all();
    }
  }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(
      std::shared_ptr<detail::ChannelState<U>>);
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  std::mutex& mu() const { return st_->wq->mutex(); }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(
    std::shared_ptr<detail::ChannelState<T>> st) {
  return {ChannelSender<T>(st), ChannelReceiver<T>(st)};
}

// At most `capacity` items.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> bounded_channel(std::size_t capacity) {
  return make_channel(std::make_shared<detail::ChannelState<T>>(capacity));
}

// Items up to `capacity` in weight (`weigh` of each), and only while `shared` (if any) has room.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> weighed_channel(
    std::size_t capacity, Weigh<T> weigh, std::shared_ptr<ByteBudget> shared = nullptr) {
  return make_channel(
      std::make_shared<detail::ChannelState<T>>(capacity, weigh, std::move(shared)));
}

}  // namespace rt
