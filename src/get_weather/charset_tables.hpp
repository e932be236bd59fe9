#pragma once
// Data behind the body decoder (generated into charset_tables.cpp).
#include <cstddef>

namespace get_weather::charset_data {

enum class Kind { Utf8, Utf16Le, Utf16Be, SingleByte, Iconv, Replacement, XUserDefined };

struct Encoding {
  const char* name;  // the standard's lower-case name
  Kind kind;
  int table;               // SingleByte: row of kSingleByteHigh
  const char* iconv_name;  // Iconv: glibc's converter
};

struct LabelEntry {
  const char* label;
  Encoding encoding;
};

// Code points of bytes 0x80..0xFF; U+FFFD where a byte maps to nothing.
extern const char16_t kSingleByteHigh[28][128];
extern const LabelEntry kLabels[];
extern const std::size_t kLabelCount;

}  // namespace get_weather::charset_data
