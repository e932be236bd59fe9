#pragma once
// Device events: what a vendor interface or a BLE keyboard reports (microphone key, light key,
// start/stop of a device-side operation, layout switch), decoded from a code and two argument
// bytes, and sent on the device manager's event channel.
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "rt/broadcast.hpp"
#include "zq_hid_device/bytes.hpp"
#include "zq_hid_device/device_info.hpp"

namespace zq_hid_device {

enum class OsType : std::uint8_t { Mac, Win };

class VenderEvent {
 public:
  enum class Kind : std::uint8_t {
    ToggleMicrophoneMute,
    Start,
    Stop,
    LightSwitch,
    ProfileSwitch,
    Reset,
    SystemSwitch,
    Unknown,
  };
  constexpr VenderEvent(Kind k = Kind::Unknown, OsType os = OsType::Win)
      : kind_(k), os_(os) {}  // NOLINT
  static constexpr VenderEvent system_switch(OsType os) { return {Kind::SystemSwitch, os}; }

  Kind kind() const { return kind_; }
  // Meaningful for SystemSwitch only.
  OsType os() const { return os_; }

  friend bool operator==(const VenderEvent& a, const VenderEvent& b) {
    return a.kind_ == b.kind_ && (a.kind_ != Kind::SystemSwitch || a.os_ == b.os_);
  }

 private:
  Kind kind_;
  OsType os_;
};

struct VenderMsg {
  ZQDeviceInfo dev_info;
  VenderEvent msg;
  Bytes raw;  // 4 bytes: 05, code, first argument, second argument (for event reports)
};

using VenderSender = rt::BroadcastSender<VenderMsg>;

// The shared decoding of a code and its two arguments.
VenderEvent decode_event(std::uint8_t code, std::uint8_t a1, std::uint8_t a2);
// A vendor-interface report: 05 code a1 a2 ..., or the light key of a report with another id.
// Missing bytes count as 0.
VenderEvent decode_vendor_report(std::span<const std::uint8_t> report);
// A vendor report's message: the event and the report's first four bytes as `raw`.
VenderMsg vendor_report_msg(const ZQDeviceInfo& info, std::span<const std::uint8_t> report);
// A BLE key-event report (byte 1 is the 0x66 marker): code at byte 2, arguments at 3 and 4;
// `raw` is 05 followed by those three bytes.
VenderMsg ble_key_event_msg(const ZQDeviceInfo& info, std::span<const std::uint8_t> report);

std::string debug(OsType os);
std::string debug(const VenderEvent& e);
std::string debug(const VenderMsg& m);

}  // namespace zq_hid_device
