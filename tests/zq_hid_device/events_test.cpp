// Decoding of device events from vendor reports and BLE key-event reports, and their printed forms.
#include <gtest/gtest.h>

#include "zq_hid_device/vender_msg.hpp"

using namespace zq_hid_device;
using K = VenderEvent::Kind;
using V = std::vector<std::uint8_t>;

// Byte 0 is the report id, byte 1 the code, and the last two bytes its arguments. Some codes are
// strict about arguments: 0F with 01 00 is Start, while 0F with 01 01 is Unknown. Codes 01 and 04
// are given arbitrary arguments and still have to decode.
TEST(Events, VendorReportsDecodeByCodeAndArguments) {
  struct Case {
    V report;
    VenderEvent want;
  };
  const Case cases[] = {
      {{0x05, 0x0F, 0x01, 0x00}, K::Start},
      {{0x05, 0x0F, 0x00, 0x00}, K::Stop},
      {{0x05, 0x0F, 0x02, 0x00}, K::Unknown},
      {{0x05, 0x0F, 0x01, 0x01}, K::Unknown},
      {{0x05, 0x03, 0x00, 0x00}, VenderEvent::system_switch(OsType::Win)},
      {{0x05, 0x03, 0x02, 0x00}, VenderEvent::system_switch(OsType::Mac)},
      {{0x05, 0x03, 0xFD, 0x00}, VenderEvent::system_switch(OsType::Win)},  // only bit 1 counts
      {{0x05, 0x03, 0x02, 0x01}, K::Unknown},
      {{0x05, 0x01, 0x37, 0x99}, K::ProfileSwitch},
      {{0x05, 0x04, 0xAB, 0xCD}, K::LightSwitch},
      {{0x05, 0x0D, 0x00, 0x00}, K::Reset},
      {{0x05, 0x0D, 0x00, 0x01}, K::Unknown},
      {{0x05, 0x80, 0x00, 0x00}, K::ToggleMicrophoneMute},
      {{0x05, 0x80, 0x00, 0x01}, K::Unknown},
      {{0x05, 0x42, 0x00, 0x00}, K::Unknown},
      {{0x06, 0x04, 0x11, 0x22}, K::LightSwitch},  // another report id: only the light key
      {{0x06, 0x05, 0x00, 0x00}, K::Unknown},
      {{0x06, 0x0F, 0x01, 0x00}, K::Unknown},
      {{0x05}, K::Unknown},  // cut short: missing bytes count as 0
  };
  ZQDeviceInfo info;
  info.path = "p";
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.report));
    auto m = vendor_report_msg(info, c.report);
    EXPECT_EQ(m.msg, c.want) << debug(m.msg);
    // Stops the test here on a wrong size, since the loop below indexes four bytes.
    ASSERT_EQ(m.raw.size(), 4u);
    // The raw bytes are padded along with the decoding: the report of just 05 has to come back as
    // 05 00 00 00.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(m.raw[i], i < c.report.size() ? c.report[i] : 0);
    EXPECT_EQ(m.dev_info, info);
  }
}

// The three bytes behind the 66 marker are put after a 05, which gives the four-byte form of a
// vendor report, so both sources share the same codes.
TEST(Events, BleKeyEventTakesTheThreeBytesBehindTheMarker) {
  ZQDeviceInfo info;
  // The trailing 77 lies beyond the three bytes taken and must not show up in raw.
  auto m = ble_key_event_msg(info, V{0x06, 0x66, 0x0D, 0x00, 0x00, 0x77});
  EXPECT_EQ(m.msg, VenderEvent(K::Reset));
  EXPECT_EQ(m.raw, (Bytes{0x05, 0x0D, 0x00, 0x00}));
  // Byte 0 is 00 here instead of 06 and the event still decodes. Five bytes are just enough to
  // hold the marker and its three bytes.
  auto s = ble_key_event_msg(info, V{0x00, 0x66, 0x0F, 0x01, 0x00});
  EXPECT_EQ(s.msg, VenderEvent(K::Start));
  EXPECT_EQ(s.raw, (Bytes{0x05, 0x0F, 0x01, 0x00}));
}

TEST(Events, PrintedForms) {
  EXPECT_EQ(debug(VenderEvent::system_switch(OsType::Mac)), "SystemSwitch(Mac)");
  EXPECT_EQ(debug(VenderEvent(K::ToggleMicrophoneMute)), "ToggleMicrophoneMute");
  EXPECT_EQ(debug(VenderEvent(K::Unknown)), "Unknown");
  ZQDeviceInfo info;
  info.dev_type = DevType::Vender;
  info.path = "/dev/hidraw2#ff55:0202";
  info.hid_raw_path = "/dev/hidraw2";
  VenderMsg m{info, K::Start, Bytes{0x05, 0x0F, 0x01, 0x00}};
  // Raw prints as an escaped byte string: 05 becomes \x05, but zero takes the short form \0.
  EXPECT_EQ(debug(m), "VenderMsg { dev_info: " + debug(info) +
                          ", msg: Start, raw: b\"\\x05\\x0f\\x01\\0\" }");
}
