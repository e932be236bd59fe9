// The service's device side on the production HID path: the scan, the connection of each kind,
// command round trips, input routing, unplug and permissions, against the simulated kernel.
#include <grp.h>
#include "grpc_server/state.hpp"

#include <algorithm>

#include "rt/debug.hpp"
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
  auto model = std::make_shared<sim_hid::KeyboardModel>(
      sim_hid::KeyboardModel::Config{.id = 0x00C0FFEE, .light = 0x14});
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
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_EQ(answer.value().size(), 64u);
  EXPECT_EQ(answer.value()[0], 0x87);
  EXPECT_EQ(answer.value()[1], 0x14);
  // Report id 0 first, the 66-byte frame cut to the report's 64 bytes, checksum in place.
  EXPECT_EQ(wire_of(*kb.node(2)),
            (std::vector<std::string>{"set 65: 00 87 00 00 00 00 00 00 78", "get 65: 00 87 14"}));
  ASSERT_FALSE(model->frames().empty());
  EXPECT_EQ(model->frames().back().size(), 64u);
}

TEST_F(HidrawServiceTest, ScanListsExactlyTheSupportedDevices) {
  kernel->plug(usb_keyboard(
      std::make_shared<sim_hid::KeyboardModel>(sim_hid::KeyboardModel::Config{})));   // 0-2
  kernel->plug(usb_receiver(std::make_shared<sim_hid::ScriptedReceiverModel>()));     // 3-5
  kernel->plug(ble_keyboard(std::make_shared<sim_hid::BleKeyboardModel>(), 0xFF55));  // 6
  kernel->plug(ble_keyboard(std::make_shared<sim_hid::BleKeyboardModel>(), 0xFF66));  // 7
  kernel->plug(boot_device(nullptr));                                                 // 8
  const std::vector<std::string> expected = {
      "Boot /dev/hidraw8#ff01:0001",     "DangleCommon /dev/hidraw5#ffff:0002",
      "Keyboard /dev/hidraw2#ffff:0002", "Keyboard /dev/hidraw6#ff55:0202",
      "Keyboard /dev/hidraw7#ff66:0202", "Vender /dev/hidraw1#ffff:0001",
      "Vender /dev/hidraw4#fffe:0001",   "Vender /dev/hidraw6#ff55:0202",
      "Vender /dev/hidraw7#ff66:0202",
  };
  start_watching();
  ASSERT_TRUE(run_paced([&] { return listed().size() >= expected.size(); }))
      << ::testing::PrintToString(listed());
  ASSERT_TRUE(run_passes(3));
  EXPECT_EQ(listed(), expected);
  std::size_t adds = 0;
  for (auto& c : seen) adds += c.rfind("Add ", 0) == 0;
  EXPECT_EQ(adds, expected.size());
}

namespace {

std::vector<std::uint8_t> report(std::initializer_list<std::uint8_t> head, std::size_t size) {
  std::vector<std::uint8_t> r(head);
  r.resize(size, 0);
  return r;
}

}  // namespace

TEST_F(HidrawServiceTest, InputReportsReachOnlyTheCollectionThatOwnsTheirReportId) {
  Plugged kb = kernel->plug(
      usb_keyboard(std::make_shared<sim_hid::KeyboardModel>(sim_hid::KeyboardModel::Config{})));
  Plugged ble = kernel->plug(ble_keyboard(std::make_shared<sim_hid::BleKeyboardModel>(), 0xFF55));
  const std::string vp = "/dev/hidraw1#ffff:0001", bp = "/dev/hidraw3#ff55:0202";
  start_watching();
  auto events = mgr->get_vender_watcher();
  ASSERT_TRUE(
      run_paced([&] { return entry(vp, DevKind::Vender) && entry(bp, DevKind::Keyboard); }));

  // The event node also carries the keyboard, consumer-control and system-control collections.
  kb.node(1)->push_input(report({0x01, 0x00, 0x05}, 16));
  kb.node(1)->push_input(report({0x02, 0xE9, 0x00}, 3));
  kb.node(1)->push_input(report({0x03, 0x01}, 2));
  kb.node(1)->push_input(report({0x05, 0x80, 0x00, 0x00}, 65));  // the microphone key
  // A BLE keyboard's key report whose second byte looks like the event marker, then an event.
  ble.node()->push_input(report({0x01, 0x66, 0x0F, 0x01, 0x00}, 9));
  ble.node()->push_input(report({0x06, 0x66, 0x04, 0x01, 0x00}, 65));  // the light key

  std::vector<std::string> got;
  auto collect = [&] {
    while (auto r = events.try_recv())
      if (auto* m = std::get_if<zq_hid_device::VenderMsg>(&*r))
        got.push_back(m->dev_info.path + " " + zq_hid_device::debug(m->msg) + " " +
                      rt::debug_bytes(m->raw.span()));
  };
  ASSERT_TRUE(run_paced([&] { return collect(), got.size() >= 2; }));
  ASSERT_TRUE(run_passes(2));
  collect();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{vp + " ToggleMicrophoneMute b\"\\x05\\x80\\0\\0\"",
                                           bp + " LightSwitch b\"\\x05\\x04\\x01\\0\""}));
  EXPECT_EQ(count_lines("A ::::: "), 1u);
  EXPECT_FALSE(mgr->is_start_pending());
}

TEST_F(HidrawServiceTest,
       UnplugMidCallFailsWithTheLibraryErrorRemovesTheDeviceAndARePlugReconnects) {
  auto config = sim_hid::KeyboardModel::Config{
      .is_24g = true, .id = 0x00C0FFEE, .light = 0x14, .ready_after_queries = 5};
  Plugged kb = kernel->plug(usb_keyboard(std::make_shared<sim_hid::KeyboardModel>(config)));
  const std::string kp = "/dev/hidraw2#ffff:0002", vp = "/dev/hidraw1#ffff:0001";
  start_watching();
  ASSERT_TRUE(
      run_paced([&] { return entry(kp, DevKind::Keyboard) && entry(vp, DevKind::Vender); }));
  auto e = entry(kp, DevKind::Keyboard);
  const std::string removed_line = "CLEAN DEV ==== > " + zq_hid_device::debug(e->info());
  seen.clear();
  kb.node(2)->clear_wire();

  // A command whose answer is polled for with status queries; unplugged while it polls.
  std::optional<rt::Result<zq_hid_device::Bytes>> got;
  rt::spawn(
      io.get_executor(), "transact",
      [](DevEntryPtr e, std::optional<rt::Result<zq_hid_device::Bytes>>& out) -> rt::Task<void> {
        auto op = e->as_keyboard()->transact({0x87}, zq_hid_device::CheckSum::Sum7);
        out.emplace(co_await std::move(op));
      }(e, got));
  auto polls_after_command = [&] {
    int n = -1;
    for (auto& w : wire_of(*kb.node(2))) {
      if (w.rfind("set 65: 00 87", 0) == 0) n = 0;
      if (n >= 0 && w == "set 65: 00 FB") ++n;
    }
    return n;
  };
  ASSERT_TRUE(run_paced([&] { return polls_after_command() >= 2; }));
  kernel->unplug(kb);
  ASSERT_TRUE(run_paced([&] { return got.has_value(); }));
  ASSERT_FALSE(*got);
  // The status query went out; its answer is read from a device that has gone.
  EXPECT_EQ(got->error().text(), "hidapi error: ioctl (GFEATURE): No such device");

  // The failed transfer removed the keyboard, then dropped the vendor interfaces (a vendor
  // change). A pass may find the nodes gone first (two removals per entry). Whatever the order
  // between them, the failure's own clean-up announces the keyboard's removal before a vendor
  // change.
  const std::string trace = ::testing::PrintToString(seen);
  auto removed = std::find(seen.begin(), seen.end(), "Remove " + kp);
  ASSERT_NE(removed, seen.end()) << trace;
  EXPECT_NE(std::find(removed, seen.end(), "RefreshVendor"), seen.end()) << trace;
  for (auto& c : seen)
    EXPECT_TRUE(c == "Remove " + kp || c == "Remove " + vp || c == "RefreshVendor") << trace;
  EXPECT_TRUE(lines.contains(removed_line));
  EXPECT_EQ(listed(), std::vector<std::string>{});
  e.reset();

  // Every file of the old device closes, so the same node numbers come back on a re-plug. What
  // the old device's holders announced came before they let go of its nodes.
  ASSERT_TRUE(run_paced([&] { return !kernel->node(1) && !kernel->node(2); }))
      << "a node of the old device stayed open";
  changes();
  Plugged again = kernel->plug(usb_keyboard(std::make_shared<sim_hid::KeyboardModel>(config)));
  EXPECT_EQ(again.node(2)->minor(), 2);
  seen.clear();
  ASSERT_TRUE(
      run_paced([&] { return entry(kp, DevKind::Keyboard) && entry(vp, DevKind::Vender); }));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"Add " + vp, "Add " + kp}));
}

TEST_F(HidrawServiceTest, ANodeThisUserMayNotOpenIsExplainedOnceWithItsFix) {
  Plugged kb = kernel->plug(
      usb_keyboard(std::make_shared<sim_hid::KeyboardModel>(sim_hid::KeyboardModel::Config{})));
  Plugged rx = kernel->plug(usb_receiver(std::make_shared<sim_hid::ScriptedReceiverModel>()));
  // As udev leaves nodes without a rule: root's alone; and one whose group may use it.
  for (auto& n : kb.nodes) n->deny_access(true, 0600, 0, 0);
  for (auto& n : rx.nodes) n->deny_access(true, 0660, 0, 4321);
  const std::string group = [] {
    const struct group* g = ::getgrgid(4321);
    return g != nullptr ? std::string(g->gr_name) : std::string("4321");
  }();
  start_watching();
  ASSERT_TRUE(run_passes(4));
  EXPECT_TRUE(listed().empty());

  const std::string fix =
      " in /etc/udev/rules.d/70-keyboards.rules, then run udevadm control --reload && udevadm trigger";
  EXPECT_TRUE(lines.contains(
      "no permission to open /dev/hidraw2 (crw------- root root): give this user access with "
      "a udev rule such as SUBSYSTEM==\"hidraw\", KERNELS==\"*:F0C3:0401.*\", TAG+=\"uaccess\"" +
      fix));
  EXPECT_TRUE(lines.contains("no permission to open /dev/hidraw5 (crw-rw---- root " + group +
                             "): add this user to group " + group +
                             ", which owns the node, or give it access with a udev rule such as "
                             "SUBSYSTEM==\"hidraw\", KERNELS==\"*:F0D0:5001.*\", TAG+=\"uaccess\"" +
                             fix));
  // Once per node, whichever collections of it were tried, on every pass.
  EXPECT_EQ(count_lines("no permission to open "), 4u);  // hidraw1, 2, 4 and 5
  EXPECT_EQ(count_lines("open normal err : "), 2u);
  EXPECT_EQ(count_lines("open vender err : "), 2u);
  EXPECT_EQ(count_lines("!!!!!!!!!!!!!!!!!!!!!!!!! ADDD VVVVEEENNNNDDDDDOOOORRRRR  ====  >"), 2u);
  EXPECT_TRUE(lines.contains(
      "open normal err : \"hidapi error: Failed to open a device with path '/dev/hidraw2': "
      "Permission denied\""));

  // Access given: the next pass connects them.
  for (auto& n : kb.nodes) n->deny_access(false);
  for (auto& n : rx.nodes) n->deny_access(false);
  ASSERT_TRUE(run_paced([&] { return listed().size() == 4; }))
      << ::testing::PrintToString(listed());
}

TEST_F(HidrawServiceTest, AnotherDeviceOnAReusedNodeIsARemoveAndAnAdd) {
  Plugged kb = kernel->plug(
      usb_keyboard(std::make_shared<sim_hid::KeyboardModel>(sim_hid::KeyboardModel::Config{})));
  const std::string cp = "/dev/hidraw2#ffff:0002";  // the command collection of either device
  const std::string kb_vp = "/dev/hidraw1#ffff:0001", rx_vp = "/dev/hidraw1#fffe:0001";
  start_watching();
  ASSERT_TRUE(
      run_paced([&] { return entry(cp, DevKind::Keyboard) && entry(kb_vp, DevKind::Vender); }));
  const std::string kb_device = entry(cp, DevKind::Keyboard)->info().kernel_device;
  seen.clear();

  // The kernel hands the numbers out again once the service has closed the keyboard's nodes.
  kernel->unplug(kb);
  ASSERT_TRUE(run_paced([&] { return !kernel->node(0) && !kernel->node(1) && !kernel->node(2); }))
      << "a node of the keyboard stayed open";
  Plugged rx = kernel->plug(usb_receiver(std::make_shared<sim_hid::ScriptedReceiverModel>()));
  ASSERT_EQ(rx.node(2)->minor(), 2);
  ASSERT_TRUE(
      run_paced([&] { return entry(cp, DevKind::DangleCommon) && entry(rx_vp, DevKind::Vender); }));

  // The keyboard's entries are announced gone before the receiver's are added (its nodes had to
  // close first). Both collections are removed by a pass, as any gone path: twice each (the
  // vendor interface too when its read loop ends on the unplug first).
  const std::string trace = ::testing::PrintToString(seen);
  auto first_add = std::find_if(seen.begin(), seen.end(),
                                [](const std::string& c) { return c.rfind("Add ", 0) == 0; });
  std::vector<std::string> removes(seen.begin(), first_add), adds;
  for (auto it = first_add; it != seen.end(); ++it)
    if (*it != "Change " + cp) adds.push_back(*it);  // the receiver's status loop may report
  std::sort(removes.begin(), removes.end());
  std::sort(adds.begin(), adds.end());
  const std::vector<std::string> by_pass = {"Remove " + kb_vp, "Remove " + kb_vp, "Remove " + cp,
                                            "Remove " + cp};
  EXPECT_EQ(removes, by_pass) << trace;
  EXPECT_EQ(adds, (std::vector<std::string>{"Add " + rx_vp, "Add " + cp})) << trace;
  auto e = entry(cp, DevKind::DangleCommon);
  EXPECT_EQ(e->info().vid, 0xF0D0);
  EXPECT_EQ(e->info().dangle_common, true);
  // The same node, another kernel device.
  EXPECT_FALSE(kb_device.empty());
  EXPECT_FALSE(e->info().kernel_device.empty());
  EXPECT_NE(e->info().kernel_device, kb_device);
  EXPECT_EQ(listed(), (std::vector<std::string>{"DangleCommon " + cp, "Vender " + rx_vp}));
}
