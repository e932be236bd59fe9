#pragma once
// Typed handlers -> the server's raw methods: decoding every request frame, framing replies and
// stream items. A handler sees its decoded request and the request metadata only.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "grpc/service.hpp"
#include "proto/driver.hpp"
#include "rt/channel.hpp"

namespace grpc_server {

// A reply too large for any message, of which only its encoded length is known.
struct OversizedReply {
  std::size_t encoded_len;
};
template <class Rep>
using ReplyOrOversized = std::variant<Rep, OversizedReply>;

// A reply or stream item as one frame: 5 header bytes, then the message.
template <class T>
std::string framed(const T& m) {
  std::size_t n = proto::encoded_len(m);
  proto::Bytes b;
  b.reserve(n + 5);
  b.resize(5);
  proto::encode_to(m, b);
  std::string s(b.size(), '\0');
  std::memcpy(s.data(), b.data(), b.size());
  rpc::put_frame_header(s.data(), 0, b.size() - 5);
  return s;
}

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Decodes the request message into `out`, then lets go of its bytes (the decoded copy is what
// the call keeps).
template <class Req>
rt::Result<void, rpc::Status> decode_message(std::string& message, Req& out) {
  auto r = proto::decode(bytes_of(message), out);
  std::string().swap(message);
  if (!r) return rpc::Status{rpc::kInternal, r.error().text()};
  return {};
}

// The server's check of every later message of a body: it must decode too, and is dropped.
template <class Req>
rt::Result<void, rpc::Status> check_message(std::string_view message) {
  Req scratch;
  if (auto r = proto::decode(bytes_of(message), scratch); !r)
    return rpc::Status{rpc::kInternal, r.error().text()};
  return {};
}

// Drains a typed channel, framing each item as it is taken.
template <class Item>
class ChannelSource final : public rpc::ItemSource {
 public:
  explicit ChannelSource(rt::ChannelReceiver<Item> rx) : rx_(std::move(rx)) {}
  rt::Task<std::optional<rpc::StreamItem>> next() override {
    std::optional<Item> item = co_await rx_.recv();
    if (!item) co_return std::nullopt;
    if constexpr (std::is_same_v<Item, rpc::StreamItem>) {
      co_return std::move(*item);
    } else {
      co_return rpc::StreamItem(framed(*item));
    }
  }

 private:
  rt::ChannelReceiver<Item> rx_;
};

// A reply as the call's answer: its frame, or for a reply known only by its size, the status any
// reply over the limit gets.
template <class Rep>
rpc::UnaryResult unary_answer(const Rep& rep) {
  return rpc::UnaryResult(framed(rep));
}
template <class Rep>
rpc::UnaryResult unary_answer(const ReplyOrOversized<Rep>& rep) {
  if (auto* big = std::get_if<OversizedReply>(&rep))
    return rpc::UnaryResult(rpc::too_large(big->encoded_len));
  return rpc::UnaryResult(framed(std::get<Rep>(rep)));
}

// fn(Req, const rpc::Metadata&) -> rt::Task<Rep> or rt::Task<ReplyOrOversized<Rep>>
template <class Req, class Rep, class Fn>
rpc::Method unary_method(Fn fn) {
  rpc::Method m;
  m.streaming = false;
  m.check = check_message<Req>;
  m.unary = [fn = std::move(fn)](std::string& message,
                                 const rpc::Metadata& md) -> rt::Task<rpc::UnaryResult> {
    Req req;
    DRIVER_CO_TRY(decode_message(message, req));
    // The request is decoded: its raw bytes are not kept while the handler waits and runs.
    std::string().swap(message);
    auto op = fn(std::move(req), md);
    auto rep = co_await std::move(op);
    co_return unary_answer<Rep>(rep);
  };
  return m;
}

// fn(Req, const rpc::Metadata&) -> rt::Task<rt::ChannelReceiver<Item>>
template <class Req, class Item, class Fn>
rpc::Method stream_method(Fn fn) {
  rpc::Method m;
  m.streaming = true;
  m.check = check_message<Req>;
  m.stream = [fn = std::move(fn)](std::string& message,
                                  const rpc::Metadata& md) -> rt::Task<rpc::StreamResult> {
    Req req;
    DRIVER_CO_TRY(decode_message(message, req));
    std::string().swap(message);  // decoded: the raw bytes are not kept
    auto op = fn(std::move(req), md);
    rt::ChannelReceiver<Item> rx = co_await std::move(op);
    std::unique_ptr<rpc::ItemSource> src = std::make_unique<ChannelSource<Item>>(std::move(rx));
    co_return rpc::StreamResult(std::move(src));
  };
  return m;
}

}  // namespace grpc_server
