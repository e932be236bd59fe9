#pragma once
// Debug forms for diagnostic lines, defined once: records as `Name { a: 1, b: 2 }`, optional
// values as `None` / `Some(x)`, results as `Ok(x)` / `Err(x)`, texts quoted with escapes and
// byte buffers as byte-string literals `b"..."`.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "rt/result.hpp"

namespace rt {

// A text in double quotes; backslash and double quote escaped with a backslash, \t \r \n \0
// spelled out, other control characters as \u{..}.
std::string debug_str(std::string_view s);

// A byte string: b"..." with printable ASCII as itself (except \ and "), \0 \t \n \r, \\ and \",
// every other byte as \xNN in lower-case hex.
std::string debug_bytes(std::span<const std::uint8_t> bytes);
inline std::string debug_bytes(std::string_view bytes) {
  return debug_bytes(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// `debug(x)` for the plain types; types of the service add their own `debug` overloads next to
// their definition (found by argument-dependent lookup).
inline std::string debug(bool b) { return b ? "true" : "false"; }
template <class N>
requires(std::is_integral_v<N> && !std::is_same_v<N, bool> && !std::is_same_v<N, char>) std::string
    debug(N n) {
  return std::to_string(n);
}
std::string debug(double d);
inline std::string debug(float f) { return debug(static_cast<double>(f)); }
inline std::string debug(const std::string& s) { return debug_str(s); }
inline std::string debug(std::string_view s) { return debug_str(s); }
inline std::string debug(const char* s) { return debug_str(s); }

// An error prints as its text: the kind is for callers, not for the line.
inline std::string debug(const Error& e) { return debug_str(e.text()); }

template <class T>
std::string debug(const std::optional<T>& o) {
  if (!o) return "None";
  return "Some(" + debug(*o) + ")";
}

template <class T, class E>
std::string debug(const Result<T, E>& r) {
  if (!r.ok()) {
    if constexpr (std::is_same_v<E, std::string>)
      return "Err(" + debug_str(r.error()) + ")";
    else
      return "Err(" + debug(r.error()) + ")";
  }
  if constexpr (std::is_void_v<T>) {
    return "Ok(())";
  } else {
    return "Ok(" + debug(r.value()) + ")";
  }
}

// A list: `[a, b]`, each item in its debug form.
template <class Range>
std::string debug_list(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += debug(item);
  }
  out += "]";
  return out;
}

// Bytes as a list of two-digit lower-case hex numbers: `[0a, ff]`.
std::string debug_hex_list(std::span<const std::uint8_t> bytes);

// Builds `Name { a: 1, b: 2 }`; a record without fields prints as `Name`.
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) {}
  DebugStruct& field(std::string_view name, std::string_view value_form) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_.append(name).append(": ").append(value_form);
    return *this;
  }
  std::string finish() {
    if (!first_) out_ += " }";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace rt
