#pragma once
// Broadcast channel: every receiver sees every item sent after it subscribed. The channel holds
// the items its slowest receiver has not read yet, at most the newest `capacity` of them (so a
// large capacity costs memory only while a receiver is behind); a receiver that falls further
// behind gets `Lagged{n}` (n items it missed) and then the oldest item still held. `send` never
// waits and fails only when no receiver exists, handing the item back. Receivers get `Closed`
// once every sender is gone and they have read everything.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include "rt/wait_queue.hpp"

namespace rt {

struct Lagged {
  std::uint64_t n;
};
struct Closed {};

template <class T>
using BroadcastRecv = std::variant<T, Lagged, Closed>;

namespace detail {
template <class T>
struct BroadcastState {
  std::shared_ptr<WaitQueue> wq = std::make_shared<WaitQueue>();
  std::deque<T> buf;           // the newest items, oldest first
  std::uint64_t next_seq = 0;  // sequence number of the next item sent
  std::size_t capacity;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::map<std::uint64_t, std::uint64_t> positions;  // receiver id -> next sequence it reads
  std::uint64_t next_receiver = 0;
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}
  std::uint64_t oldest_seq() const { return next_seq - buf.size(); }
  // Drops what every receiver has read.
  void trim() {
    std::uint64_t slowest = next_seq;
    for (const auto& [id, next] : positions) slowest = std::min(slowest, next);
    while (!buf.empty() && oldest_seq() < slowest) buf.pop_front();
  }
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity = 32)
      : st_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    st_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& o) : st_(o.st_) {
    std::lock_guard l(st_->wq->mutex());
    ++st_->senders;
  }
  BroadcastSender& operator=(const BroadcastSender& o) {
    if (this != &o) {
      BroadcastSender tmp(o);
      std::swap(st_, tmp.st_);
    }
    return *this;
  }
  BroadcastSender(BroadcastSender&& o) noexcept = default;
  BroadcastSender& operator=(BroadcastSender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Returns nullopt when sent; the item itself when nobody is subscribed.
  std::optional<T> send(T item) {
    std::lock_guard l(st_->wq->mutex());
    if (st_->receivers == 0) return std::optional<T>(std::move(item));
    st_->buf.push_back(std::move(item));
    ++st_->next_seq;
    if (st_->buf.size() > st_->capacity) st_->buf.pop_front();
    st_->wq->notify_all();
    return std::nullopt;
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(st_); }

  // Items held for receivers that have not read them yet.
  std::size_t held() const {
    std::lock_guard l(st_->wq->mutex());
    return st_->buf.size();
  }

  std::size_t receiver_count() const {
    std::lock_guard l(st_->wq->mutex());
    return st_->receivers;
  }

 private:
  void release() {
    if (!st_) return;
    std::lock_guard l(st_->wq->mutex());
    if (--st_->senders == 0) st_->wq->notify_all();
  }
  std::shared_ptr<detail::BroadcastState<T>> st_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(const BroadcastReceiver& o)
      : BroadcastReceiver(o.st_) {}  // a fresh subscription
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  BroadcastReceiver(BroadcastReceiver&& o) noexcept
      : st_(std::move(o.st_)), next_(o.next_), id_(o.id_) {}
  ~BroadcastReceiver() {
    if (!st_) return;
    std::lock_guard l(st_->wq->mutex());
    --st_->receivers;
    st_->positions.erase(id_);
    st_->trim();
  }

  Task<BroadcastRecv<T>> recv() {
    for (;;) {
      if (auto r = try_recv()) co_return std::move(*r);
      co_await st_->wq->wait([st = st_.get(), next = next_] {
        return next != st->next_seq || st->senders == 0 || next < st->oldest_seq();
      });
    }
  }

  // nullopt when nothing is waiting and the channel is still open.
  std::optional<BroadcastRecv<T>> try_recv() {
    std::lock_guard l(st_->wq->mutex());
    auto oldest = st_->oldest_seq();
    if (next_ < oldest) {
      Lagged lag{oldest - next_};
      next_ = oldest;
      st_->positions[id_] = next_;
      return BroadcastRecv<T>(lag);
    }
    if (next_ < st_->next_seq) {
      T item = st_->buf[next_ - oldest];
      ++next_;
      st_->positions[id_] = next_;
      if (next_ - 1 == oldest) st_->trim();  // this receiver may have been the slowest
      return BroadcastRecv<T>(std::move(item));
    }
    if (st_->senders == 0) return BroadcastRecv<T>(Closed{});
    return std::nullopt;
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) {
    std::lock_guard l(st_->wq->mutex());
    ++st_->receivers;
    next_ = st_->next_seq;
    id_ = st_->next_receiver++;
    st_->positions[id_] = next_;
  }
  std::shared_ptr<detail::BroadcastState<T>> st_;
  std::uint64_t next_ = 0;
  std::uint64_t id_ = 0;
};

}  // namespace rt
