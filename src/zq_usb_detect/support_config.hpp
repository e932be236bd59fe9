#pragma once
// The built-in supported-device table: which present HID collections the service serves, and as
// what. The text is part of the program; it is read into `SupportDevList` once, on first access.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.hpp"

namespace zq_usb_detect {

// One row of `support` or `boot`.
struct SupportDev {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::uint16_t usage = 0;
  std::uint16_t usage_page = 0;
  std::int32_t interface_number = 0;      // -1: the HID library reports no interface number (BLE)
  std::optional<std::uint8_t> report_id;  // read when present, used by nothing
  std::optional<bool> dongle_common;      // a 2.4 GHz wireless receiver
  std::optional<bool> ble;                // the vendor collection of a Bluetooth LE keyboard
  bool operator==(const SupportDev&) const = default;
};

// One row of `vender`: applies to any collection whose vid/pid are those of a `support` row.
struct SupportVender {
  std::uint16_t usage = 0;
  std::uint16_t usage_page = 0;
  std::int32_t interface_number = 0;
  bool operator==(const SupportVender&) const = default;
};

struct SupportDevList {
  std::vector<SupportDev> support;
  std::vector<SupportDev> boot;
  std::vector<SupportVender> vender;
  bool operator==(const SupportDevList&) const = default;
};

std::string debug(const SupportDev& d);
std::string debug(const SupportVender& v);

// The built-in TOML text, byte for byte.
extern const std::string_view SUPPORT_CONFIG_TOML;

// Reads a table text; the error is the reader's text (a TOML parse error or a fill error such as
// "missing field `vender`").
rt::Result<SupportDevList> parse_support_dev_list(std::string_view toml_text);

// The process-wide table, built from the built-in text on first access (concurrent first callers
// wait for the one build). A text that cannot be read throws std::runtime_error with
// "called `Result::unwrap()` on an `Err` value: " and the reader's error, on this and every later
// access.
const SupportDevList& SUPPORT_DEV_LIST();

}  // namespace zq_usb_detect
