#pragma once
// The error kinds of the display capture layer, with their printed texts and debug forms.
#include <cstdint>
#include <string>

#include "rt/result.hpp"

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
using CaptureResult = rt::Result<T, CaptureErrorKind>;

}  // namespace zq_screen
