/*
 * Builds device records from enumeration entries and prints them. The node path is made valid
 * UTF-8, then joined with the collection's usage numbers to form the record's identity, while the
 * raw bytes are kept separately for opening the node.
 */
#include "zq_hid_device/device_info.hpp"

#include <cstdio>

#include "rt/debug.hpp"

namespace zq_hid_device {

std::string debug(DevType t) {
  switch (t) {
    case DevType::Vender: return "Vender";
    case DevType::Normal: return "Normal";
    case DevType::TOVBoot: return "TOVBoot";
  }
  // Reached only by a value outside the enumerators, such as DevType(7).
  return "DevType(" + std::to_string(static_cast<unsigned>(t)) + ")";
}

std::string debug(const ZQDeviceInfo& i) {
  return rt::DebugStruct("ZQDeviceInfo")
      .field("dev_type", debug(i.dev_type))
      .field("vid", rt::debug(i.vid))
      .field("pid", rt::debug(i.pid))
      .field("usage", rt::debug(i.usage))
      .field("usage_page", rt::debug(i.usage_page))
      .field("interface_number", rt::debug(i.interface_number))
      .field("request_type", rt::debug(i.request_type))
      .field("value_type", rt::debug(i.value_type))
      .field("path", rt::debug_str(i.path))
      .field("hid_raw_path", rt::debug_bytes(std::string_view(i.hid_raw_path)))
      .field("dangle_common", rt::debug(i.dangle_common))
      .field("ble", rt::debug(i.ble))
      .finish();
}

std::string collection_path(std::string_view node_path, std::uint16_t usage_page,
                            std::uint16_t usage) {
  // Two 16-bit values take at most four hex digits each, so the suffix needs 11 bytes with its
  // NUL.
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "#%04x:%04x", static_cast<unsigned>(usage_page),
                static_cast<unsigned>(usage));
  std::string out(node_path);
  out += suffix;
  return out;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // C0 and C1 could only start overlong forms, so they are refused. The narrower second-byte
  // bounds below also shut out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF
  // (F4).
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the continuation bytes are read, or a sequence cut off at the end would be
  // read past the view.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Advances one byte, not a whole sequence, so a good character after a broken one is kept:
      // E2 82 41 gives two U+FFFD and then "A".
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

ZQDeviceInfo device_info_from_hid(HidDeviceInfo entry, DevType type,
                                  const zq_usb_detect::SupportDev* row) {
  ZQDeviceInfo info;
  info.dev_type = type;
  info.vid = entry.vendor_id;
  info.pid = entry.product_id;
  info.usage = entry.usage;
  info.usage_page = entry.usage_page;
  info.interface_number = entry.interface_number;
  // Has to run before entry.path is moved away on the next statement.
  info.path = collection_path(utf8_lossy(entry.path), entry.usage_page, entry.usage);
  info.hid_raw_path = std::move(entry.path);
  info.kernel_device = std::move(entry.kernel_device);
  if (row != nullptr) {
    info.dangle_common = row->dongle_common;
    info.ble = row->ble;
  }
  return info;
}

}  // namespace zq_hid_device
