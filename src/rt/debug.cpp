/*
 * Turns texts, bytes and doubles into printable forms for diagnostic lines. Both quoted forms
 * offer each byte to one shared escape table first and handle what it declines in their own way,
 * so the common escapes stay the same in both. Nothing is kept between calls.
 */
#include "rt/debug.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace rt {

namespace {

// Escapes shared by texts and byte strings; false for a byte that needs the caller's own form.
bool append_common_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\t': out += "\\t"; return true;
    case '\r': out += "\\r"; return true;
    case '\n': out += "\\n"; return true;
    case '\0': out += "\\0"; return true;
    default: return false;
  }
}

}  // namespace

std::string debug_str(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // Unsigned, so bytes from 0x80 up don't compare as below 0x20; they pass through unchanged,
  // which keeps UTF-8 text intact.
  for (unsigned char c : s) {
    if (append_common_escape(out, c)) continue;
    if (c < 0x20 || c == 0x7f) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string debug_bytes(std::span<const std::uint8_t> bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out = "b\"";
  for (std::uint8_t c : bytes) {
    if (append_common_escape(out, c)) continue;
    // Unlike in debug_str, bytes from 0x80 up are escaped too: 0xc3 becomes \xc3.
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  out += '"';
  return out;
}

std::string debug_hex_list(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "[";
  out.reserve(2 + bytes.size() * 4);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  out += ']';
  return out;
}

std::string debug(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Shortest text that reads back to the same value, with a ".0" on whole numbers.
  char buf[64];
  // Seventeen significant digits always identify a double, so the text is exact at the latest
  // then: 0.25 fails as 0.2 and stops at two digits.
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  std::string s = buf;
  // Only bare digits get the suffix: 3 becomes 3.0.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace rt
