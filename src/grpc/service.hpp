#pragma once
// What the server needs of a service: a path -> method lookup, and per method a unary or a
// server-streaming handler over raw message bytes. The request side (framing, limits, statuses)
// and the answer side (framing, trailers, cancellation) are the server's; a method only decodes,
// runs its handler and encodes. typed.hpp builds these from typed handlers.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "grpc/core.hpp"
#include "rt/runtime.hpp"

namespace rpc {

using rt::Task;

// A framed reply (5 header bytes, then the encoded message) or a status.
using UnaryResult = std::variant<std::string, Status>;
// One item of a stream: a framed message, or a status that ends the stream.
using StreamItem = std::variant<std::string, Status>;

// The receiving end of a stream as the server drains it. next() gives nullopt once the stream
// has ended (every sender gone). Destroying the source drops the receiving end.
class ItemSource {
 public:
  virtual ~ItemSource() = default;
  virtual Task<std::optional<StreamItem>> next() = 0;
};
using StreamResult = std::variant<std::unique_ptr<ItemSource>, Status>;

// `message` is the request's first message: the server has already put every later message of
// the body through `check` (when set) and dropped it. A method may take the message's bytes.
struct Method {
  bool streaming = false;
  std::function<rt::Task<UnaryResult>(std::string& message, const Metadata& md)> unary;
  std::function<rt::Task<StreamResult>(std::string& message, const Metadata& md)> stream;
  // What the method's decoding says of a message: a status for one that does not decode.
  std::function<std::optional<Status>(std::string_view message)> check;
  // Room the connection sets aside for the reply before the handler runs: the largest reply the
  // method can give when that can be large, else 0.
  std::size_t reply_reserve = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  // The path prefix the service is mounted under ("/package.Service/"). A request outside it is
  // answered status 12 without CORS headers; one under it goes through CORS and find().
  virtual std::string_view prefix() const = 0;
  // The method at exactly this path (query already removed); nullptr answers status 12.
  virtual const Method* find(std::string_view path) const = 0;
};

}  // namespace rpc
