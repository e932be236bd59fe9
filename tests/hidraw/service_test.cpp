// The service's device side on the production HID path: the scan, the connection of each kind,
// command round trips, input routing, unplug and permissions, against the simulated kernel.
#include "grpc_server/state.hpp"
#include "tests/hidraw/fixture.hpp"
#include "tests/support/sim_hid/model_ble_keyboard.hpp"
#include "tests/support/sim_hid/model_receiver.hpp"
#include "tests/support/sim_hid/models_keyboard.hpp"

using namespace hidraw_test;
using hidraw_sim::ble_keyboard;
using hidraw_sim::boot_device;
using hidraw_sim::usb_keyboard;
using hidraw_sim::usb_receiver;

namespace {

std::vector<std::string> wire_of(const hidraw_sim::Node& n) {
  std::vector<std::string> out;
  for (auto& w : n.wire()) out.push_back(wire_text(w));
  return out;
}

}  // namespace

TEST_F(HidrawServiceTest, KeyboardRoundTripReachesTheFirmwareAtTheDeclaredReportLength) {
  auto model = std::make_shared<sim_hid::KeyboardModel>(sim_hid::KeyboardModel::Config{.id = 0x00C0FFEE, .light = 0x14});
  Plugged kb = kernel->plug(usb_keyboard(model));
  const std::string path = kb.node(2)->path() + "#ffff:0002";
  start_watching();
  // The firmware stalls a feature transfer of any length but its report's: the keyboard
  // connects only when every frame goes out at 1 + 64 bytes.
  ASSERT_TRUE(run_paced([&] { return entry(path, DevKind::Keyboard) != nullptr; }))
      << wire_of(*kb.node(2)).front();
  auto e = entry(path, DevKind::Keyboard);
  kb.node(2)->clear_wire();

  proto::SendMsg req;
  req.device_path = path;
  req.msg = {0x87};
  EXPECT_EQ(run_task(grpc_server::send_to_entry(e, req, false)), "");
  auto answer = run_task(e->as_keyboard()->read_wait());
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer.value().size(), 64u);
  EXPECT_EQ(answer.value()[0], 0x87);
  EXPECT_EQ(answer.value()[1], 0x14);
  // Report id 0 first, the 66-byte frame cut to the report's 64 bytes, checksum in place.
  EXPECT_EQ(wire_of(*kb.node(2)), (std::vector<std::string>{"set 65: 00 87 00 00 00 00 00 00 78", "get 65: 00 87 14"}));
  ASSERT_FALSE(model->frames().empty());
  EXPECT_EQ(model->frames().back().size(), 64u);
}

TEST_F(HidrawServiceTest, ScanListsExactlyTheSupportedDevices) {
  kernel->plug(usb_keyboard(std::make_shared<sim_hid::KeyboardModel>(sim_hid::KeyboardModel::Config{})));  // 0-2
  kernel->plug(usb_receiver(std::make_shared<sim_hid::ScriptedReceiverModel>()));                         // 3-5
  kernel->plug(ble_keyboard(std::make_shared<sim_hid::BleKeyboardModel>(), 0xFF55));                      // 6
  kernel->plug(ble_keyboard(std::make_shared<sim_hid::BleKeyboardModel>(), 0xFF66));                      // 7
  kernel->plug(boot_device(nullptr));                                                                      // 8
  const std::vector<std::string> expected = {
      "Boot /dev/hidraw8#ff01:0001",         "DangleCommon /dev/hidraw5#ffff:0002", "Keyboard /dev/hidraw2#ffff:0002",
      "Keyboard /dev/hidraw6#ff55:0202",     "Keyboard /dev/hidraw7#ff66:0202",     "Vender /dev/hidraw1#ffff:0001",
      "Vender /dev/hidraw4#fffe:0001",       "Vender /dev/hidraw6#ff55:0202",       "Vender /dev/hidraw7#ff66:0202",
  };
  start_watching();
  ASSERT_TRUE(run_paced([&] { return listed().size() >= expected.size(); })) << ::testing::PrintToString(listed());
  ASSERT_TRUE(run_passes(3));
  EXPECT_EQ(listed(), expected);
  std::size_t adds = 0;
  for (auto& c : seen) adds += c.rfind("Add ", 0) == 0;
  EXPECT_EQ(adds, expected.size());
}
