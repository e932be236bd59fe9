#pragma once
// The subscriber lists behind the three watch streams, and the one routine that offers an item
// to every open stream of a list.
//
// A producer holds its list's lock only for a pass that never waits: an item goes into each
// stream's buffer at once or not at all. Each stream buffers by bytes, enough for a burst of
// thousands of key events, so a client that reads gets every item in order. Only a stream whose
// buffer is full, because its client stopped reading, loses items: an item that carries the
// whole state (a device list, a system sample) replaces the newest one queued for it; an event
// item (a key event) is dropped for that stream only. The service prints one line per stream the
// first time that happens. So a stalled client holds up neither the producer, nor the other
// streams of that kind, nor the opening of new ones.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proto/codec.hpp"
#include "rt/async_mutex.hpp"
#include "rt/channel.hpp"
#include "rt/println.hpp"
#include "rt/runtime.hpp"

namespace grpc_server {

// What the watch streams may hold on the service's side, besides what the transport buffers.
// An item weighs its encoded size plus kWatchItemOverhead for its bookkeeping (a key event,
// 6 bytes encoded, weighs 70: a stream holds about 15,000 of them). An empty stream always takes
// one item, whatever it weighs.
inline constexpr std::size_t kWatchItemOverhead = 64;
inline constexpr std::size_t kWatchStreamBytes = std::size_t{1} << 20;  // per stream: 1 MiB
inline constexpr std::size_t kWatchServiceBytes = std::size_t{64}
                                                  << 20;  // all streams together: 64 MiB

// The budget all the service's watch streams share.
std::shared_ptr<rt::ByteBudget> watch_budget();

// What one item weighs in a stream's buffer.
template <class T>
std::size_t watch_item_bytes(const T& item) {
  if constexpr (requires { proto::encoded_len(item); }) {
    return proto::encoded_len(item) + kWatchItemOverhead;
  } else {
    return sizeof(T) + kWatchItemOverhead;
  }
}

enum class WhenFull {
  ReplaceNewest,  // the item carries the whole state: the newest queued one is outdated by it
  Drop,           // the item is an event: that stream misses it
};

template <class T>
struct SubscriberList {
  // `kind` names the streams in the printed lines (the method's name).
  explicit SubscriberList(std::string kind, std::size_t stream_bytes = kWatchStreamBytes,
                          std::shared_ptr<rt::ByteBudget> budget = watch_budget())
      : kind(std::move(kind)), stream_bytes(stream_bytes), budget(std::move(budget)) {}

  struct Stream {
    rt::ChannelSender<T> tx;
    std::uint64_t number;  // counted from 1 in the order the streams opened
    bool reported_full = false;
  };

  const std::string kind;
  const std::size_t stream_bytes;
  const std::shared_ptr<rt::ByteBudget> budget;
  rt::AsyncMutex mutex;
  // Guarded by `mutex`: one entry per open stream, in the order the streams were opened.
  std::vector<Stream> senders;
  std::uint64_t opened = 0;
  // senders.size(), readable without the lock: a producer with nothing to offer to nobody need
  // not start at all.
  std::atomic<std::size_t> size{0};
};

template <class T>
using SubscriberListPtr = std::shared_ptr<SubscriberList<T>>;

// Opens a stream of the list's kind: a new channel, `first` already queued in it, its sender
// appended to the list. Never fails.
template <class T>
rt::Task<rt::ChannelReceiver<T>> open_watch(SubscriberListPtr<T> list,
                                            std::optional<T> first = std::nullopt) {
  auto [tx, rx] = rt::weighed_channel<T>(list->stream_bytes, &watch_item_bytes<T>, list->budget);
  // The receiver is still held here and the channel is empty: this neither waits nor fails.
  if (first) tx.try_send(std::move(*first));
  {
    rt::AsyncMutex::Guard g = co_await list->mutex.lock();
    list->senders.push_back({std::move(tx), ++list->opened});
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
    bool full = false;
    if (when_full == WhenFull::ReplaceNewest) {
      auto r = senders[i].tx.send_replacing_newest(std::move(copy));
      closed = r == rt::ReplaceSend::Closed;
      full = r == rt::ReplaceSend::Replaced;
    } else {
      auto r = senders[i].tx.try_send(std::move(copy));
      closed = r == rt::TrySend::Closed;
      full = r == rt::TrySend::Full;
    }
    if (closed) {
      senders.erase(senders.begin() + static_cast<std::ptrdiff_t>(i));
      list->size.store(senders.size());
      rt::println("sender errrrr channel closed");
      continue;
    }
    if (full && !senders[i].reported_full) {
      senders[i].reported_full = true;
      rt::println(list->kind + " stream " + std::to_string(senders[i].number) +
                  (when_full == WhenFull::ReplaceNewest
                       ? " is full: its newest queued item is replaced until its client reads again"
                       : " is full: items are dropped for it until its client reads again"));
    }
    ++i;
  }
}

}  // namespace grpc_server
