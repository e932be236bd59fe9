#pragma once
// An immutable, shared byte buffer with a view into it: answers and event bytes are handed on
// without copying, and a family can drop a header by taking a narrower view of the same buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zq_hid_device {

using ByteVec = std::vector<std::uint8_t>;

class Bytes {
 public:
  Bytes() : buf_(empty_buffer()) {}
  explicit Bytes(ByteVec v)
      : buf_(std::make_shared<const ByteVec>(std::move(v))), len_(buf_->size()) {}
  Bytes(std::initializer_list<std::uint8_t> l) : Bytes(ByteVec(l)) {}

  std::size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  const std::uint8_t* data() const noexcept { return buf_->data() + off_; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data()[i]; }
  std::uint8_t at(std::size_t i) const {
    if (i >= len_) throw std::out_of_range("Bytes::at");
    return data()[i];
  }
  std::span<const std::uint8_t> span() const noexcept { return {data(), len_}; }
  operator std::span<const std::uint8_t>() const noexcept { return span(); }  // NOLINT
  const std::uint8_t* begin() const noexcept { return data(); }
  const std::uint8_t* end() const noexcept { return data() + len_; }
  ByteVec to_vec() const { return ByteVec(begin(), end()); }

  // A view of [from, from + n) of this view (clamped), sharing the buffer.
  Bytes slice(std::size_t from, std::size_t n = static_cast<std::size_t>(-1)) const {
    Bytes b(*this);
    if (from > len_) from = len_;
    b.off_ = off_ + from;
    b.len_ = std::min(n, len_ - from);
    return b;
  }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.len_ == b.len_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  static const std::shared_ptr<const ByteVec>& empty_buffer() {
    static const auto e = std::make_shared<const ByteVec>();
    return e;
  }
  std::shared_ptr<const ByteVec> buf_;
  std::size_t off_ = 0;
  std::size_t len_ = 0;
};

}  // namespace zq_hid_device
