#pragma once
// The error kinds of the display capture layer, with their printed texts and debug forms.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace zq_screen {

enum class CaptureErrorKind : std::uint8_t {
  ConnectionReset,
  TimedOut,
  InvalidData,
  PermissionDenied,
  ConnectionRefused,
  Interrupted,
  ConnectionAborted,
  WouldBlock,
  Other,
};

// The ordinary form, e.g. "connection reset".
const char* text(CaptureErrorKind kind);
// The debug form, e.g. "Kind(ConnectionReset)".
std::string debug(CaptureErrorKind kind);

// A value or a capture error kind.
template <class T>
class CaptureResult {
 public:
  CaptureResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  CaptureResult(CaptureErrorKind kind) : v_(std::in_place_index<1>, kind) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  CaptureErrorKind error() const { return std::get<1>(v_); }

 private:
  std::variant<T, CaptureErrorKind> v_;
};

}  // namespace zq_screen
