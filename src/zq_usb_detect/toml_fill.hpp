#pragma once
// Fills records of the built-in tables from TOML values, with the errors a reader of these
// tables reports: "missing field `x`" (the first absent required field in declaration order),
// "invalid length N, expected struct X with K elements", "invalid type: <what>, expected <what>"
// and "invalid value: integer `N`, expected u16".
//
// A table fills a record by key (unknown keys skipped, absent optional fields left absent); an
// array fills it by position (every field required, elements after the last field ignored); a
// date-time reads as a record that has none of the fields; any other value is an invalid type.
#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "rt/result.hpp"

namespace zq_usb_detect::toml_fill {

// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`", "map", "sequence".
std::string unexpected(const toml::node& v);
inline bool is_date_time(const toml::node& v) {
  return v.is_date() || v.is_time() || v.is_date_time();
}

inline std::string invalid_type(const toml::node& v, std::string_view expected) {
  return "invalid type: " + unexpected(v) + ", expected " + std::string(expected);
}

// One field of a record: its key and how a value is put into it (failing with the error text).
template <class R>
struct Field {
  std::string_view name;
  bool required;
  rt::Result<void> (*set)(const toml::node& value, R& out);
};

template <std::integral N>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<N, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<N, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<N, std::int32_t>)
    return "i32";
  else
    static_assert(sizeof(N) == 0, "no name for this integer type");
}

template <std::integral N>
rt::Result<void> set_int(const toml::node& v, N& out) {
  const auto* i = v.as_integer();
  if (i == nullptr) return rt::Err(invalid_type(v, int_name<N>()));
  const std::int64_t n = i->get();
  if (n < static_cast<std::int64_t>(std::numeric_limits<N>::min()) ||
      n > static_cast<std::int64_t>(std::numeric_limits<N>::max()))
    return rt::Err("invalid value: integer `" + std::to_string(n) + "`, expected " +
                   std::string(int_name<N>()));
  out = static_cast<N>(n);
  return {};
}

template <std::integral N>
rt::Result<void> set_int(const toml::node& v, std::optional<N>& out) {
  N n{};
  DRIVER_TRY(set_int(v, n));
  out = n;
  return {};
}

inline rt::Result<void> set_bool(const toml::node& v, std::optional<bool>& out) {
  const auto* b = v.as_boolean();
  if (b == nullptr) return rt::Err(invalid_type(v, "a boolean"));
  out = b->get();
  return {};
}

template <class R>
rt::Result<R> fill_record(const toml::node& v, std::string_view struct_name,
                          std::span<const Field<R>> fields);

// A list field: an array (inline or of tables) whose elements each fill one row.
template <class R>
rt::Result<void> set_list(const toml::node& v, std::vector<R>& out, std::string_view struct_name,
                          std::span<const Field<R>> fields) {
  const auto* arr = v.as_array();
  if (arr == nullptr) return rt::Err(invalid_type(v, "a sequence"));
  std::vector<R> rows;
  rows.reserve(arr->size());
  for (const toml::node& element : *arr) {
    auto row = fill_record<R>(element, struct_name, fields);
    DRIVER_TRY(row);
    rows.push_back(std::move(row).value());
  }
  out = std::move(rows);
  return {};
}

template <class R>
rt::Result<R> fill_record(const toml::node& v, std::string_view struct_name,
                          std::span<const Field<R>> fields) {
  R out{};
  if (const auto* table = v.as_table()) {
    // Values are taken in the order of the text, as they are read; then absent fields are checked.
    std::vector<std::pair<const toml::node*, std::size_t>> present;  // value, field index
    for (const auto& [key, value] : *table) {
      for (std::size_t f = 0; f < fields.size(); ++f)
        if (key.str() == fields[f].name) present.emplace_back(&value, f);
    }
    std::stable_sort(present.begin(), present.end(), [](const auto& a, const auto& b) {
      const auto& pa = a.first->source().begin;
      const auto& pb = b.first->source().begin;
      return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [value, f] : present) {
      DRIVER_TRY(fields[f].set(*value, out));
      seen[f] = true;
    }
    for (std::size_t f = 0; f < fields.size(); ++f)
      if (fields[f].required && !seen[f])
        return rt::Err("missing field `" + std::string(fields[f].name) + "`");
    return out;
  }
  if (const auto* arr = v.as_array()) {
    if (arr->size() < fields.size())
      return rt::Err("invalid length " + std::to_string(arr->size()) + ", expected struct " +
                     std::string(struct_name) + " with " + std::to_string(fields.size()) +
                     " element" + (fields.size() == 1 ? "" : "s"));
    for (std::size_t f = 0; f < fields.size(); ++f) DRIVER_TRY(fields[f].set(*arr->get(f), out));
    return out;
  }
  if (is_date_time(v)) return rt::Err("missing field `" + std::string(fields.front().name) + "`");
  return rt::Err(invalid_type(v, "struct " + std::string(struct_name)));
}

// Parses a whole text; a syntax error reads "TOML parse error at line L, column C: <reason>".
rt::Result<toml::table> parse_text(std::string_view text);

}  // namespace zq_usb_detect::toml_fill
