#pragma once
// The device record: one present HID collection of a supported device, as discovery found it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zq_hid_device/hid_backend.hpp"
#include "zq_usb_detect/support_config.hpp"

namespace zq_hid_device {

// Which list of the supported-device table matched.
enum class DevType : std::uint8_t {
  Vender = 0,   // a vendor-defined collection that reports events
  Normal = 1,   // keyboard, wireless receiver, BLE keyboard, mouse and the like
  TOVBoot = 2,  // a device in boot mode
};

// "Vender", "Normal", "TOVBoot".
std::string debug(DevType t);

// A plain value; copies are deep.
struct ZQDeviceInfo {
  DevType dev_type = DevType::Normal;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::uint16_t usage = 0;
  std::uint16_t usage_page = 0;
  std::int32_t interface_number = -1;
  std::uint16_t request_type = 768;  // read by nothing
  std::uint16_t value_type = 0;      // read by nothing
  // The identity of a device everywhere: the node path, '#', and the collection's usage page and
  // usage in 4-digit lower-case hex ("/dev/hidraw3#ff55:0202"). One hidraw node serves every
  // collection of an interface, so the node path alone would not tell them apart.
  std::string path;
  // The node path, for opening (c_str() is the NUL-terminated form).
  std::string hid_raw_path;
  std::optional<bool> dangle_common;  // the matched support row's `dongle_common`
  std::optional<bool> ble;
  // The kernel's device behind the node (HidDeviceInfo::kernel_device), so that a scan tells the
  // device it listed from another one on the same node; not part of the printed form.
  std::string kernel_device;
  bool operator==(const ZQDeviceInfo&) const = default;
};

// `ZQDeviceInfo { dev_type: Normal, vid: 1, ..., path: "...", hid_raw_path: b"...", dangle_common: None, ble: Some(true) }`
std::string debug(const ZQDeviceInfo& info);

// "<node>#<usage_page>:<usage>", both in 4-digit lower-case hex.
std::string collection_path(std::string_view node_path, std::uint16_t usage_page,
                            std::uint16_t usage);

// The record of one enumeration entry under a type; `row` is the matched support row (Normal),
// nullptr otherwise (flags absent). A path that is not UTF-8 keeps its bytes in `hid_raw_path`
// and gets U+FFFD for each bad byte in `path`.
ZQDeviceInfo device_info_from_hid(HidDeviceInfo entry, DevType type,
                                  const zq_usb_detect::SupportDev* row);

inline ZQDeviceInfo clone_device_info(const ZQDeviceInfo& info) { return info; }

}  // namespace zq_hid_device
