/*
 * Turns raw report bytes into device events and messages, and renders them as text. The vendor and
 * BLE layouts keep the code and its two arguments at different offsets, but both end in
 * decode_event, so a code means the same on either link. Reads of report bytes go through byte_at,
 * which makes short reports decodable.
 */
#include "zq_hid_device/vender_msg.hpp"

#include "rt/debug.hpp"

namespace zq_hid_device {

VenderEvent decode_event(std::uint8_t code, std::uint8_t a1, std::uint8_t a2) {
  using K = VenderEvent::Kind;
  switch (code) {
    case 0x01: return K::ProfileSwitch;
    case 0x03:
      // Only bit 1 of a1 counts: 0x02 and 0x03 give Mac, 0x00 and 0x01 give Win. A nonzero a2 ends
      // as Unknown.
      if (a2 == 0) return VenderEvent::system_switch((a1 & 0x02) ? OsType::Mac : OsType::Win);
      break;
    case 0x04: return K::LightSwitch;
    case 0x0D:
      if (a1 == 0 && a2 == 0) return K::Reset;
      break;
    case 0x0F:
      if (a2 == 0 && a1 == 0) return K::Stop;
      if (a2 == 0 && a1 == 1) return K::Start;
      break;
    case 0x80:
      if (a1 == 0 && a2 == 0) return K::ToggleMicrophoneMute;
      break;
    default: break;
  }
  return K::Unknown;
}

namespace {
std::uint8_t byte_at(std::span<const std::uint8_t> b, std::size_t i) {
  // A missing argument can satisfy the tests for zero: the three bytes 05 0F 01 decode as Start.
  return i < b.size() ? b[i] : 0;
}
}  // namespace

VenderEvent decode_vendor_report(std::span<const std::uint8_t> r) {
  if (byte_at(r, 0) == 0x05) return decode_event(byte_at(r, 1), byte_at(r, 2), byte_at(r, 3));
  // Without id 05 only code 04 is recognised: 01 04 is LightSwitch, but 01 01 is Unknown although
  // 05 01 is ProfileSwitch.
  return byte_at(r, 1) == 0x04 ? VenderEvent::Kind::LightSwitch : VenderEvent::Kind::Unknown;
}

VenderMsg vendor_report_msg(const ZQDeviceInfo& info, std::span<const std::uint8_t> r) {
  return VenderMsg{info, decode_vendor_report(r),
                   Bytes{byte_at(r, 0), byte_at(r, 1), byte_at(r, 2), byte_at(r, 3)}};
}

VenderMsg ble_key_event_msg(const ZQDeviceInfo& info, std::span<const std::uint8_t> r) {
  auto code = byte_at(r, 2), a1 = byte_at(r, 3), a2 = byte_at(r, 4);
  // The raw bytes are rebuilt in the vendor layout: 06 66 0F 01 00 becomes 05 0F 01 00.
  return VenderMsg{info, decode_event(code, a1, a2), Bytes{0x05, code, a1, a2}};
}

std::string debug(OsType os) { return os == OsType::Mac ? "Mac" : "Win"; }

std::string debug(const VenderEvent& e) {
  using K = VenderEvent::Kind;
  switch (e.kind()) {
    case K::ToggleMicrophoneMute: return "ToggleMicrophoneMute";
    case K::Start: return "Start";
    case K::Stop: return "Stop";
    case K::LightSwitch: return "LightSwitch";
    case K::ProfileSwitch: return "ProfileSwitch";
    case K::Reset: return "Reset";
    case K::SystemSwitch: return "SystemSwitch(" + debug(e.os()) + ")";
    case K::Unknown: break;
  }
  return "Unknown";
}

std::string debug(const VenderMsg& m) {
  return rt::DebugStruct("VenderMsg")
      .field("dev_info", debug(m.dev_info))
      .field("msg", debug(m.msg))
      .field("raw", rt::debug_bytes(m.raw.span()))
      .finish();
}

}  // namespace zq_hid_device
