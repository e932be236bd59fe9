#pragma once
// The subscriber lists behind the three watch streams, and the one routine that offers an item
// to every open stream of a list.
//
// A producer holds its list's lock only for a pass that never waits: an item goes into each
// stream's channel at once or not at all. So a client that stops reading holds up neither the
// producer, nor the other streams of that kind, nor the opening of new ones. When a stream's
// slots are full, an item that carries the whole state (a device list, a system sample)
// replaces the newest one queued for that stream; an event item (a key event) is dropped for
// that stream only.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "rt/async_mutex.hpp"
#include "rt/channel.hpp"
#include "rt/println.hpp"
#include "rt/runtime.hpp"

namespace grpc_server {

// Items each open watch stream holds on the service's side.
inline constexpr std::size_t kWatchCapacity = 4;

enum class WhenFull {
  ReplaceNewest,  // the item carries the whole state: the newest queued one is outdated by it
  Drop,           // the item is an event: that stream misses it
};

template <class T>
struct SubscriberList {
  rt::AsyncMutex mutex;
  // One sender per open stream, in the order the streams were opened.
  std::vector<rt::ChannelSender<T>> senders;
  // senders.size(), readable without the lock: a producer with nothing to offer to nobody need
  // not start at all.
  std::atomic<std::size_t> size{0};
};

template <class T>
using SubscriberListPtr = std::shared_ptr<SubscriberList<T>>;

// Opens a stream of the list's kind: a new channel, `first` already queued in it, its sender
// appended to the list. Never fails.
template <class T>
rt::Task<rt::ChannelReceiver<T>> open_watch(SubscriberListPtr<T> list, std::optional<T> first = std::nullopt) {
  auto [tx, rx] = rt::bounded_channel<T>(kWatchCapacity);
  // The receiver is still held here and the channel is empty: this neither waits nor fails.
  if (first) tx.try_send(std::move(*first));
  {
    rt::AsyncMutex::Guard g = co_await list->mutex.lock();
    list->senders.push_back(std::move(tx));
    list->size.store(list->senders.size());
  }
  co_return std::move(rx);
}

// Offers `item` to every stream in the list, in list order, without waiting for any stream's
// room. A stream whose client has gone leaves the list, with one line printed per stream.
template <class T>
rt::Task<void> send_to_all(SubscriberListPtr<T> list, T item, WhenFull when_full) {
  rt::AsyncMutex::Guard g = co_await list->mutex.lock();
  auto& senders = list->senders;
  std::size_t i = 0;
  while (i < senders.size()) {
    // The last stream may take the item itself; the others get copies.
    T copy = (i + 1 == senders.size()) ? std::move(item) : item;
    bool closed = false;
    if (when_full == WhenFull::ReplaceNewest) {
      closed = senders[i].send_replacing_newest(std::move(copy)) == rt::ReplaceSend::Closed;
    } else {
      closed = senders[i].try_send(std::move(copy)) == rt::TrySend::Closed;
    }
    if (closed) {
      senders.erase(senders.begin() + static_cast<std::ptrdiff_t>(i));
      list->size.store(senders.size());
      rt::println("sender errrrr channel closed");
    } else {
      ++i;
    }
  }
}

}  // namespace grpc_server
