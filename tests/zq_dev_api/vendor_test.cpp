// Vendor interfaces: reports become device events with their prints, the read loop stops when
// its interface is released; boot-mode devices.
#include <atomic>
#include <thread>

#include "rt/println.hpp"
#include "tests/support/family_fixture.hpp"
#include "zq_dev_api/tov_vender.hpp"
#include "zq_hid_device/device_threads.hpp"
#include "zq_hid_device/zq_hid/hid_ble.hpp"

using namespace family_test;
using namespace zq_hid_device;
using zq_dev_api::TovVender;

namespace {
// Builds a full 65-byte input report: the given bytes come first, the report id at index 0, and
// the rest stay zero. The head must not be longer than 65 bytes, since the copy does not check.
V report(std::initializer_list<std::uint8_t> head) {
  V r(65, 0);
  std::copy(head.begin(), head.end(), r.begin());
  return r;
}

// Polls in real time for results that come from a device thread. The predicate runs again on each
// turn until it first returns true, so it may keep what it fetched.
template <class F>
bool eventually(F f) {
  // 1000 turns of 5 ms allow at least five seconds before giving up.
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}
}  // namespace

using VendorTest = FamilyTest;

// Calls the read step directly on the test's thread, so each call's result can be checked without
// starting the loop.
TEST_F(VendorTest, AReportBecomesAnEventAfterItsLine) {
  auto info = plug(nullptr, DevType::Vender, std::nullopt, 0xFF55, 0x0202);
  auto vd = open_vender_dev(info);
  ASSERT_TRUE(vd.ok()) << vd.error().text();
  auto tv = zq_dev_api::tov_vender_new(vd.value());
  EXPECT_EQ(tv->inner(), info);
  VenderSender tx;
  auto rx = tx.subscribe();
  sim->node(info.hid_raw_path)->push_input(report({0x05, 0x0F, 0x01, 0x00}));
  rt::LineCapture cap;
  EXPECT_EQ(zq_dev_api::tov_vender_read_once(*tv->loop_state(), tx), zq_dev_api::VenderStep::Sent);
  std::string whole = "A ::::: b\"\\x05\\x0f\\x01";
  // The first three bytes are already in the text; indexes 3 to 64 add the 62 zeros that complete
  // the 65-byte report.
  for (int i = 3; i < 65; ++i) whole += "\\0";
  EXPECT_TRUE(cap.contains(whole + "\""));
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  const auto& m = std::get<VenderMsg>(*got);
  EXPECT_EQ(m.msg, VenderEvent(VenderEvent::Kind::Start));
  // The event carries just the first four bytes, although the printed line shows the whole report.
  EXPECT_EQ(m.raw, (Bytes{0x05, 0x0F, 0x01, 0x00}));
  EXPECT_EQ(m.dev_info, info);

  // Nothing arrives: the timed read gives the loop a turn without an event.
  EXPECT_EQ(zq_dev_api::tov_vender_read_once(*tv->loop_state(), tx),
            zq_dev_api::VenderStep::Nothing);
  sim->unplug(info.hid_raw_path);
  EXPECT_EQ(zq_dev_api::tov_vender_read_once(*tv->loop_state(), tx), zq_dev_api::VenderStep::Ended);
}

TEST_F(VendorTest, TheLoopRunsOnItsOwnThreadAndStopsWhenReleased) {
  auto info = plug(nullptr, DevType::Vender, std::nullopt, 0xFF55, 0x0202);
  auto node = sim->node(info.hid_raw_path);
  auto vd = open_vender_dev(info);
  ASSERT_TRUE(vd.ok());
  auto tv = zq_dev_api::tov_vender_new(vd.value());
  // Overwriting the result drops any hold it still has on the device. Otherwise tv.reset() below
  // might not be the last release and the loop could go on.
  vd = rt::Err("handed over");
  VenderSender tx;
  auto rx = tx.subscribe();
  std::atomic<int> gone{0};
  tv->set_gone_handler([&] { ++gone; });
  // The thread count is shared by the whole process, so a leftover thread would spoil the check
  // for exactly one below.
  ASSERT_TRUE(wait_device_threads_ended(std::chrono::seconds(5)));  // none left from earlier tests
  {
    rt::LineCapture cap;
    tv->start(tx);
    EXPECT_TRUE(cap.contains("SSSEEEETTTTTT  SSSSSSEEEENNNNNNDDDDDDEEEEEERRRRRRR"));
  }
  EXPECT_EQ(running_device_threads(), 1u);
  node->push_input(report({0x05, 0x80, 0x00, 0x00}));
  std::optional<rt::BroadcastRecv<VenderMsg>> got;
  // The predicate stores the received value in got, because try_recv takes it off the channel and
  // a second call would not return it.
  ASSERT_TRUE(eventually([&] { return (got = rx.try_recv()).has_value(); }));
  EXPECT_EQ(std::get<VenderMsg>(*got).msg, VenderEvent(VenderEvent::Kind::ToggleMicrophoneMute));

  {
    rt::LineCapture cap;
    tv.reset();
    EXPECT_TRUE(cap.contains("#####DDDDDDDDDDDDD MyStruct is being dropped!"));
  }
  // The interface stays plugged and silent; the loop still lets go of it, and ends.
  EXPECT_TRUE(wait_device_threads_ended(std::chrono::seconds(5)));
  EXPECT_EQ(node->open_handles(), 0u);
  EXPECT_EQ(gone.load(), 0);  // released, not gone

  // Unplugged while wanted: the loop ends on the failed read and says so once.
  auto again = zq_dev_api::tov_vender_new(open_vender_dev(info).value());
  again->set_gone_handler([&] { ++gone; });
  again->start(tx);
  // Unplugging waits until the loop is inside its read, so the loop ends through a failing read
  // and not during start-up.
  ASSERT_TRUE(node->wait_blocked_reads(1));
  sim->unplug(info.hid_raw_path);
  EXPECT_TRUE(wait_device_threads_ended(std::chrono::seconds(5)));
  // The counter was still 0 after the release above, so this 1 comes from the second loop alone.
  EXPECT_EQ(gone.load(), 1);
}

TEST_F(VendorTest, ForeignReportsOfASharedNodeAreNotEvents) {
  // One node: a keyboard collection (input id 1) and the vendor collection (input id 5).
  sim_hid::SimNodeSpec spec;
  spec.path = "/dev/hidraw40";
  spec.collections = {{0x0001, 0x0006}, {0xFF55, 0x0202}};
  spec.report_descriptor = V{0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95,
                             0x08, 0x81, 0x02, 0xC0, 0x06, 0x55, 0xFF, 0x0A, 0x02, 0x02, 0xA1,
                             0x01, 0x85, 0x05, 0x75, 0x08, 0x95, 0x3F, 0x81, 0x02, 0xC0};
  sim->plug(spec);
  ZQDeviceInfo info;
  info.dev_type = DevType::Vender;
  info.usage_page = 0xFF55;
  info.usage = 0x0202;
  info.hid_raw_path = spec.path;
  // hid_raw_path names the node that both collections share, while path singles out the vendor
  // collection on it.
  info.path = collection_path(spec.path, 0xFF55, 0x0202);
  auto vd = open_vender_dev(info);
  ASSERT_TRUE(vd.ok());
  auto tv = zq_dev_api::tov_vender_new(vd.value());
  VenderSender tx;
  auto rx = tx.subscribe();
  sim->node(spec.path)->push_input(
      report({0x01, 0x04}));  // a key report that would read as the light key
  // The foreign report must give Nothing: Sent would turn a key press into an event, and Ended
  // would stop the loop for a healthy device.
  EXPECT_EQ(zq_dev_api::tov_vender_read_once(*tv->loop_state(), tx),
            zq_dev_api::VenderStep::Nothing);
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST_F(VendorTest, ABleTransportQueuesOnlyItsCollectionsReports) {
  sim_hid::SimNodeSpec spec;
  spec.path = "/dev/hidraw41";
  spec.collections = {{0x0001, 0x0006}, {0xFF55, 0x0202}};
  spec.report_descriptor = V{0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95,
                             0x08, 0x81, 0x02, 0xC0, 0x06, 0x55, 0xFF, 0x0A, 0x02, 0x02, 0xA1,
                             0x01, 0x85, 0x06, 0x75, 0x08, 0x95, 0x41, 0x81, 0x02, 0xC0};
  sim->plug(spec);
  ZQDeviceInfo info;
  info.usage_page = 0xFF55;
  info.usage = 0x0202;
  info.hid_raw_path = spec.path;
  info.path = collection_path(spec.path, 0xFF55, 0x0202);
  info.ble = true;
  // Without the pump thread, the test alone drives ble_pump_once, so the step results and the
  // queue size are predictable.
  auto t = open_hid_ble(info, /*start_pump=*/false);
  ASSERT_TRUE(t.ok()) << t.error().text();
  auto node = sim->node(spec.path);
  node->push_input(V{0x01, 0x00, 0x04, 0, 0, 0, 0, 0});  // a key press of the keyboard collection
  node->push_input(report({0x06, 0x88, 0x01}));
  auto& sh = *t.value()->shared();
  // Two reports were pushed, the keyboard's first, yet the first step already returns Queued and
  // the second finds nothing. The foreign report is passed over without using up a step.
  EXPECT_EQ(ble_pump_once(sh), PumpStep::Queued);
  EXPECT_EQ(ble_pump_once(sh), PumpStep::Nothing);
  ASSERT_EQ(sh.input_queue.size(), 1u);
  EXPECT_EQ(sh.input_queue.front()[1], 0x88);
}

TEST_F(VendorTest, BootDeviceSendsThroughTheDeviceObjectAndItsActionAlwaysSucceeds) {
  auto info = plug(nullptr, DevType::TOVBoot);
  auto dev = open(info);
  std::shared_ptr<zq_dev_api::BootApi> boot = dev;
  ASSERT_TRUE(run(boot->send({0x01, 0x02}, CheckSum::Sum7)).ok());
  // Sum7 fills the eighth byte: the first seven add up to 0x03, and 0xFF - 0x03 = 0xFC.
  EXPECT_EQ(sent(info), (std::vector<std::string>{"01 02 00 00 00 00 00 FC"}));
  sim->unplug(info.hid_raw_path);
  // With the node unplugged, the action still returns ok while recv fails, so its result does not
  // tell whether the device is there. Together the two calls leave one recorded failure.
  EXPECT_TRUE(run(boot->boot_action()).ok());
  EXPECT_FALSE(run(boot->recv()).ok());
  EXPECT_EQ(failures.size(), 1u);
}
