// Manager start, the event loop, and hot-plug on the simulated HID library: plug, unplug,
// transfer failure with vendor refresh and re-open, and device events from a vendor interface.
#include <thread>

#include "tests/support/sim_hid/model_ble_keyboard.hpp"
#include "tests/support/sim_hid/model_receiver.hpp"
#include "tests/support/sim_hid/models_keyboard.hpp"
#include "tests/support/sim_hid/sim_hid_backend.hpp"
#include "tests/zq_dev_manger/sim_fixture.hpp"
#include "zq_hid_device/zq_hid.hpp"

using namespace mgr_test;
using zq_hid_device::DevType;
using zq_hid_device::VenderEvent;
using zq_hid_device::VenderMsg;

namespace {

VenderMsg msg(const std::string& path, VenderEvent::Kind k, Bytes raw, std::uint16_t vid = 0x3151,
              std::uint16_t pid = 0x4010) {
  VenderMsg m;
  m.dev_info = record(path, DevType::Vender, vid, pid);
  m.msg = VenderEvent(k);
  m.raw = std::move(raw);
  return m;
}

// The event loop fed from a channel of the test's own.
struct EventLoopTest : ManagerTest {
  rt::BroadcastSender<VenderMsg> tx{32};
  void SetUp() override {
    ManagerTest::SetUp();
    rt::spawn(io.get_executor(), "events", mgr->device_event_loop(tx.subscribe()));
    poll();
  }
  void TearDown() override {
    tx = rt::BroadcastSender<VenderMsg>(32);  // the loop's channel closes: it ends
    ManagerTest::TearDown();
  }
  void send(VenderMsg m) {
    (void)tx.send(std::move(m));
    poll();
  }
};

}  // namespace

TEST_F(EventLoopTest, RepeatsWithin20msAreDroppedWhateverTheDevice) {
  struct Step {
    std::uint64_t after_ms;
    const char* path;
    std::uint8_t code;
    bool handled;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const char* a = "/dev/hidraw1#ffff:0001";
  const char* b = "/dev/hidraw2#ffff:0001";
  const std::vector<Case> cases = {
      {"equal raw 10 ms apart", {{100, a, 0x07, true}, {10, a, 0x07, false}}},
      {"equal raw 25 ms apart", {{100, a, 0x07, true}, {25, a, 0x07, true}}},
      {"equal raw from another device", {{100, a, 0x07, true}, {10, b, 0x07, false}}},
      {"held key every 15 ms",
       {{100, a, 0x07, true},
        {15, a, 0x07, false},
        {15, a, 0x07, false},
        {15, a, 0x07, false},
        {15, a, 0x07, false}}},
      {"A B A", {{100, a, 0x07, true}, {5, a, 0x08, true}, {5, a, 0x07, true}}},
      {"equal raw at 20 ms", {{100, a, 0x08, true}, {20, a, 0x08, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& s : c.steps) {
      run_for(s.after_ms);
      auto handled = count_lines("HHHHHHHHHHHHHHHHHH  "), dropped = count_lines("不处理!!!!!!!!! ");
      auto deltas = count_lines("Delt  Time ===================  ");
      send(msg(s.path, VenderEvent::Kind::ProfileSwitch, Bytes{0x05, s.code, 0x01, 0x00}));
      EXPECT_EQ(count_lines("HHHHHHHHHHHHHHHHHH  "), handled + (s.handled ? 1 : 0));
      EXPECT_EQ(count_lines("不处理!!!!!!!!! "), dropped + (s.handled ? 0 : 1));
      EXPECT_EQ(count_lines("Delt  Time ===================  "), deltas + 1);
    }
  }
  EXPECT_TRUE(lines.contains("Delt  Time ===================  15"));
  EXPECT_TRUE(lines.contains("VVVEEENNNDDDERRRR  ProfileSwitch"));
}

TEST_F(EventLoopTest, StartMarksTheProductBusyAndTheWatchdogForgetsIt) {
  auto kb = std::make_shared<FakeKeyboard>(
      record("/dev/hidraw3#ffff:0002", DevType::Normal, 0x3151, 0x4010));
  auto twin = std::make_shared<FakeKeyboard>(
      record("/dev/hidraw4#ffff:0002", DevType::Normal, 0x3151, 0x4010));
  auto same_vid = std::make_shared<FakeKeyboard>(
      record("/dev/hidraw5#ffff:0002", DevType::Normal, 0x3151, 0x9999));
  auto src_hid = quiet_hid(record("/dev/hidraw6#ffff:0001", DevType::Vender, 0x3151, 0x4010));
  for (auto& e : {DevEntry::keyboard(kb), DevEntry::keyboard(twin), DevEntry::keyboard(same_vid),
                  DevEntry::vender(src_hid)})
    mgr->publish(e, "x");
  send(msg("/dev/hidraw6#ffff:0001", VenderEvent::Kind::Start, Bytes{0x05, 0x0F, 0x01, 0x00}));
  EXPECT_TRUE(mgr->is_start_pending());
  EXPECT_TRUE(kb->is_busy());
  EXPECT_TRUE(twin->is_busy());
  EXPECT_FALSE(same_vid->is_busy());
  EXPECT_FALSE(src_hid->is_busy());  // event sources have no busy state

  run_for(mgr->timings().start_watchdog.count() + 1);
  EXPECT_FALSE(mgr->is_start_pending());
  EXPECT_TRUE(kb->is_busy());  // only a Stop frees them

  // A Stop with no record left frees them; one while another device's record remains does not.
  send(msg("/dev/hidraw7#ffff:0001", VenderEvent::Kind::Start, Bytes{0x05, 0x0F, 0x01, 0x00},
           0x1111, 0x2222));
  send(msg("/dev/hidraw6#ffff:0001", VenderEvent::Kind::Stop, Bytes{0x05, 0x0F, 0x00, 0x00}));
  EXPECT_TRUE(kb->is_busy());
  send(msg("/dev/hidraw7#ffff:0001", VenderEvent::Kind::Stop, Bytes{0x05, 0x0F, 0x00, 0x01}, 0x1111,
           0x2222));
  send(msg("/dev/hidraw6#ffff:0001", VenderEvent::Kind::Stop, Bytes{0x05, 0x0F, 0x00, 0x02}));
  EXPECT_FALSE(kb->is_busy());
  EXPECT_FALSE(twin->is_busy());
}

TEST_F(EventLoopTest, MicrophoneKeyAndLightSwitchAndLoopSurvivesALag) {
  auto kb = DevEntry::keyboard(std::make_shared<FakeKeyboard>(record("/dev/hidraw3#ffff:0002")));
  mgr->join_sound_sync(kb);
  mgr->join_screen_sync(kb, 0);
  cap->clear();
  send(
      msg("/dev/hidraw6#ffff:0001", VenderEvent::Kind::LightSwitch, Bytes{0x05, 0x04, 0x01, 0x00}));
  EXPECT_TRUE(mgr->sound_list_snapshot().empty());
  EXPECT_TRUE(mgr->screen_list_snapshot().empty());
  EXPECT_TRUE(cap->calls().empty());  // capture stays on

  // 40 events while the loop is not running: it lags, then goes on.
  for (int i = 0; i < 40; ++i)
    (void)tx.send(msg("/dev/hidraw6#ffff:0001", VenderEvent::Kind::Unknown,
                      Bytes{0x05, 0x70, static_cast<std::uint8_t>(i), 0}));
  poll();
  send(msg("/dev/hidraw6#ffff:0001", VenderEvent::Kind::ToggleMicrophoneMute,
           Bytes{0x05, 0x80, 0x00, 0x00}));
  EXPECT_EQ(cap->calls(), std::vector<std::string>{"toggle_microphone_mute"});
}

TEST_F(ManagerTest, StartsOnceAndAccessorsWaitForTheLock) {
  std::vector<std::thread> threads;
  std::vector<std::optional<rt::BroadcastReceiver<DevChange>>> rxs(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { rxs[static_cast<std::size_t>(i)].emplace(mgr->get_watcher()); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(count_lines("SSSSSSSSSSSTTTTTTTTTTTTTTTTTAAAAAAAAAAAARRRRRRRRRRRTTTTTTTTTTT!!!!!!!"),
            1u);
  mgr->publish(DevEntry::keyboard(std::make_shared<FakeKeyboard>(record("/dev/hidraw1#ffff:0002"))),
               "x");
  for (auto& rx : rxs) {
    auto got = rx->try_recv();
    ASSERT_TRUE(got && std::holds_alternative<DevChange>(*got));
    EXPECT_EQ(change_text(std::get<DevChange>(*got)), "Add /dev/hidraw1#ffff:0002");
  }

  DevListHandle list;
  {
    auto held = mgr->deref_dev_manager();
    std::thread t([&] { list = mgr->get_device_list(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    held.unlock();
    t.join();
  }
  ASSERT_TRUE(list);
  EXPECT_EQ(list->snapshot().size(), 1u);
}

// ---------------------------------------------------------------- hot-plug on the simulator

TEST_F(HotplugTest, PlugAndUnplug) {
  auto kb = plug_keyboard("/dev/hidraw2", {.is_24g = false, .id = 0x00C0FFEE, .light = 0x16});
  plug_vendor("/dev/hidraw1");
  plug_boot("/dev/hidraw3");
  start_watching();
  ASSERT_TRUE(run_until([&] { return mgr->dev_list_snapshot().size() == 3; }));
  const std::string kp = "/dev/hidraw2#ffff:0002", vp = "/dev/hidraw1#ffff:0001",
                    bp = "/dev/hidraw3#ff01:0001";
  EXPECT_EQ(sorted(changes()), sorted({"Add " + kp, "Add " + vp, "Add " + bp}));
  // The id query (with its 2.4 GHz test), then the light query; 0x16 puts it on the music feed.
  EXPECT_EQ(frames(*kb),
            (std::vector<std::string>{"FD", "8F 00 00 00 00 00 00 70", "87 00 00 00 00 00 00 78"}));
  EXPECT_TRUE(lines.contains("id ====  " + std::to_string(0x00C0FFEE)));
  EXPECT_TRUE(lines.contains("!!!!!!!!!!!!!!!!!!!!!!!!! ADDD VVVVEEENNNNDDDDDOOOORRRRR  ====  >"));
  EXPECT_EQ(paths_of(mgr->sound_list_snapshot()), std::vector<std::string>{kp});
  EXPECT_EQ(cap->calls(), std::vector<std::string>{"start_capture"});

  // A music value reaches the keyboard as its level frame.
  cap->music->send(ByteVec(32, 1));
  poll();
  ASSERT_EQ(kb->frames().size(), 4u);
  EXPECT_EQ(kb->frames()[3][0], 0x0D);

  // Unplugged: the next pass removes it, announcing twice; capture stops with the last device.
  sim->unplug("/dev/hidraw2");
  auto p = passes;
  ASSERT_TRUE(run_until([&] { return passes > p + 1; }));
  EXPECT_EQ(changes(), (std::vector<std::string>{"Remove " + kp, "Remove " + kp}));
  EXPECT_EQ(paths_of(mgr->dev_list_snapshot()), (std::vector<std::string>{vp, bp}));
  EXPECT_EQ(cap->calls().back(), "stop_capture");

  // An empty system removes everything; a failed listing removes nothing.
  sim->inject_failure(sim_hid::SimOp::Enumerate, {std::string("enumeration context lost"), 3});
  p = passes;
  ASSERT_TRUE(run_until([&] { return passes > p + 2; }));
  EXPECT_EQ(mgr->dev_list_snapshot().size(), 2u);
  EXPECT_GE(count_lines("scan err : "), 2u);
  EXPECT_TRUE(changes().empty());
  // A vendor interface's read loop meets its unplugging first; the next pass removes the path
  // as it removes any other.
  sim->unplug("/dev/hidraw1");
  ASSERT_TRUE(wait_real([&] { return zq_hid_device::running_device_threads() == 0; }));
  p = passes;
  ASSERT_TRUE(run_until([&] { return passes > p; }));
  EXPECT_EQ(changes(), (std::vector<std::string>{"Remove " + vp, "Remove " + vp}));
  EXPECT_EQ(listed(vp), nullptr);
  sim->unplug("/dev/hidraw3");
  ASSERT_TRUE(run_until([&] { return mgr->dev_list_snapshot().empty(); }));
  poll();
  EXPECT_EQ(changes(), (std::vector<std::string>{"Remove " + bp, "Remove " + bp}));
}

TEST_F(HotplugTest, TransferFailureRefreshesVendorsAndReconnects) {
  auto kb = plug_keyboard("/dev/hidraw2", {.is_24g = false, .id = 0x00C0FFEE, .light = 0x16});
  plug_vendor("/dev/hidraw1");
  start_watching();
  ASSERT_TRUE(run_until([&] { return mgr->dev_list_snapshot().size() == 2; }));
  changes();
  const std::string kp = "/dev/hidraw2#ffff:0002", vp = "/dev/hidraw1#ffff:0001";

  sim->node("/dev/hidraw2")
      ->inject_failure(sim_hid::SimOp::SendFeature, {std::string("Broken pipe"), 1});
  cap->music->send(ByteVec(32, 2));
  poll();
  // The failed frame removed the keyboard and dropped the vendor interface; the feed's own
  // clean-up removes it once more.
  auto after_failure = changes();
  ASSERT_GE(after_failure.size(), 2u);
  EXPECT_EQ(after_failure[0], "Remove " + kp);
  EXPECT_EQ(after_failure[1], "RefreshVendor");
  EXPECT_TRUE(mgr->dev_list_snapshot().empty());

  ASSERT_TRUE(run_until([&] { return mgr->dev_list_snapshot().size() == 2; }));
  EXPECT_EQ(sorted(changes()), sorted({"Add " + kp, "Add " + vp}));
  EXPECT_EQ(count_lines("!!!!!!!!!!!!!!!!!!!!!!!!! ADDD VVVVEEENNNNDDDDDOOOORRRRR  ====  >"), 2u);
}

TEST_F(HotplugTest, EventsFromAVendorInterfaceDriveStartStopAndLightSwitch) {
  auto kb = plug_keyboard("/dev/hidraw2", {.is_24g = false, .id = 0x00C0FFEE, .light = 0x15});
  plug_vendor("/dev/hidraw1");
  start_watching();
  ASSERT_TRUE(run_until([&] { return mgr->dev_list_snapshot().size() == 2; }));
  auto kb_entry = mgr->get_device_list()->find_by_path("/dev/hidraw2#ffff:0002");
  ASSERT_TRUE(kb_entry);
  EXPECT_EQ(paths_of(mgr->screen_list_snapshot()),
            std::vector<std::string>{kb_entry->path()});  // 0x15: Screen(0)

  auto report = [](std::initializer_list<std::uint8_t> head) {
    std::vector<std::uint8_t> r(65, 0);
    std::copy(head.begin(), head.end(), r.begin());  // event reports carry report id 5
    return r;
  };
  auto node = sim->node("/dev/hidraw1");
  node->push_input(report({0x05, 0x0F, 0x01, 0x00}));
  ASSERT_TRUE(wait_real([&] { return mgr->is_start_pending(); }));
  EXPECT_TRUE(kb_entry->dev_base()->is_busy());
  auto before = kb->frames().size();
  cap->screen->send({1, 2, 3});
  poll();
  EXPECT_EQ(kb->frames().size(), before);  // paused while the start is pending
  EXPECT_EQ(count_lines("BUSSSSSSSSYYYYYYYYY"), 1u);

  node->push_input(report({0x05, 0x0F, 0x00, 0x00}));
  ASSERT_TRUE(wait_real([&] { return !kb_entry->dev_base()->is_busy(); }));
  EXPECT_FALSE(mgr->is_start_pending());
  cap->screen->send({4, 5, 6});
  poll();
  ASSERT_EQ(kb->frames().size(), before + 1);
  EXPECT_EQ(sim_hid::hex_frame(kb->frames().back()), "0E 04 05 06 00 00 00 E2");

  node->push_input(report({0x05, 0x04, 0x01, 0x00}));
  ASSERT_TRUE(wait_real([&] { return mgr->screen_list_snapshot().empty(); }));
}

TEST_F(HotplugTest, SlowConnectionIsNotStartedTwiceAndIdZeroIsNeverListed) {
  // A 2.4 GHz keyboard whose answers take seconds: passes go on meanwhile.
  auto slow = plug_keyboard(
      "/dev/hidraw2", {.is_24g = true, .id = 0x80000042, .light = 0x14, .ready_after_queries = 12});
  auto zero = plug_keyboard("/dev/hidraw4", {.is_24g = false, .id = 0, .light = 0x14}, 0x0002);
  start_watching();
  ASSERT_TRUE(run_until([&] { return mgr->dev_list_snapshot().size() == 1; }));
  EXPECT_GE(passes, 3);
  EXPECT_EQ(sim->calls(sim_hid::SimOp::Open),
            passes + 1);  // the slow one once, the zero one every pass
  EXPECT_EQ(changes(), std::vector<std::string>{"Add /dev/hidraw2#ffff:0002"});
  EXPECT_EQ(count_lines("id ====  0"), static_cast<std::size_t>(passes));
  EXPECT_EQ(mgr->connections_in_flight(), 0u);
}

TEST_F(PacedHotplugTest, BleKeyboardAndReceiverConnect) {
  auto ble = std::make_shared<sim_hid::BleKeyboardModel>();
  ble->set_light(0x16);
  sim->plug(sim_hid::SimNodeSpec("/dev/hidraw5", 0xF0B1, 0x6001, -1, {{0xFF55, 0x0202}},
                                 std::nullopt, ble));
  auto rx = std::make_shared<sim_hid::ScriptedReceiverModel>();
  sim->plug(sim_hid::SimNodeSpec("/dev/hidraw6", 0xF0D0, 0x5001, 2, {{0xFFFF, 0x0002}},
                                 std::nullopt, rx));
  const std::string bp = "/dev/hidraw5#ff55:0202", rp = "/dev/hidraw6#ffff:0002";
  start_watching();
  ASSERT_TRUE(run_paced([&] {
    return mgr->dev_list_snapshot().size() == 3 && seen_for(rp).size() >= 2 &&
           seen_for(bp).size() >= 3;
  }));

  // The BLE keyboard: its event source first, then its keyboard entry at least 100 ms later,
  // both with its one record; then its status loop's first change.
  auto list = mgr->dev_list_snapshot();
  std::vector<DevKind> ble_kinds;
  for (auto& e : list)
    if (e->path() == bp) ble_kinds.push_back(e->kind());
  EXPECT_EQ(ble_kinds, (std::vector<DevKind>{DevKind::Vender, DevKind::Keyboard}));
  auto ble_seen = seen_for(bp);
  EXPECT_EQ(std::vector<std::string>(ble_seen.begin(), ble_seen.begin() + 3),
            (std::vector<std::string>{"Add " + bp, "Add " + bp, "Change " + bp}));
  std::vector<std::uint64_t> add_times;
  for (auto& [t, c] : seen)
    if (c == "Add " + bp) add_times.push_back(t);
  ASSERT_EQ(add_times.size(), 2u);
  EXPECT_GE(add_times[1] - add_times[0], 100u);
  EXPECT_TRUE(lines.contains("ble id ---->Ok(" + std::to_string(0x12345678) + ")"));
  EXPECT_EQ(paths_of(mgr->sound_list_snapshot()), std::vector<std::string>{bp});  // 0x16: Music2

  // The receiver: listed once, nothing asked while connecting, its loop announces its status.
  auto rx_seen = seen_for(rp);
  EXPECT_EQ(std::vector<std::string>(rx_seen.begin(), rx_seen.begin() + 2),
            (std::vector<std::string>{"Add " + rp, "Change " + rp}));
  EXPECT_EQ(count_lines("dangle status ====>>>>Some(DangleCommonStatus {"), 1u);

  // The keyboard's microphone key reaches the event loop through its input pump.
  cap->clear();
  ble->key_event(*sim->node("/dev/hidraw5"), 0x80, 0x00, 0x00);
  ASSERT_TRUE(run_paced([&] { return !cap->calls().empty(); }));
  EXPECT_EQ(cap->calls(), std::vector<std::string>{"toggle_microphone_mute"});

  // Unplugged: each of its two entries is announced removed twice.
  seen.clear();
  sim->unplug("/dev/hidraw5");
  // The scan announces each entry's removal twice; when the keyboard's own pump or status loop
  // meets the unplugged node first, its failed transfer removes the entries before the scan sees
  // them, and the scan has nothing left to announce. Either way only removals are announced.
  auto listed = [&] {
    for (auto& e : mgr->dev_list_snapshot())
      if (e->path() == bp) return true;
    return false;
  };
  ASSERT_TRUE(run_paced([&] { return !listed() && seen_for(bp).size() >= 2; }));
  run_paced([&] { return seen_for(bp).size() >= 4; });
  auto removed = seen_for(bp);
  EXPECT_GE(removed.size(), 2u);
  EXPECT_LE(removed.size(), 4u);
  for (auto& c : removed) EXPECT_EQ(c, "Remove " + bp);
}

TEST_F(HotplugTest, VendorInterfaceThatCannotBeOpenedIsTriedEveryPass) {
  plug_vendor("/dev/hidraw1");
  sim->inject_failure(sim_hid::SimOp::Open, {std::string("Permission denied"), 2});
  start_watching();
  ASSERT_TRUE(run_until([&] { return mgr->dev_list_snapshot().size() == 1; }));
  EXPECT_EQ(count_lines("!!!!!!!!!!!!!!!!!!!!!!!!! ADDD VVVVEEENNNNDDDDDOOOORRRRR  ====  >"), 3u);
  EXPECT_EQ(count_lines("open vender err : \"hidapi error: Permission denied\""), 2u);
  EXPECT_EQ(changes(), std::vector<std::string>{"Add /dev/hidraw1#ffff:0001"});
}

// A vendor interface unplugged and plugged again between two passes: its read loop ended on the
// failed read, and the next pass takes the old device out (another device on the node) and
// opens the new one, instead of keeping the entry listed and deaf.
TEST_F(HotplugTest, VendorInterfaceReplugedBetweenPassesIsOpenedAgain) {
  plug_keyboard("/dev/hidraw2", {.is_24g = false, .id = 0x00C0FFEE, .light = 0x14});
  plug_vendor("/dev/hidraw1");
  start_watching();
  const std::string vp = "/dev/hidraw1#ffff:0001";
  ASSERT_TRUE(run_until([&] { return mgr->dev_list_snapshot().size() == 2; }));
  ASSERT_TRUE(sim->node("/dev/hidraw1")->wait_blocked_reads(1));
  changes();

  // Within one scan interval (virtual time stands still): the old node's read fails at once.
  auto before = listed(vp);
  plug_vendor("/dev/hidraw1");
  auto node = sim->node("/dev/hidraw1");
  ASSERT_TRUE(wait_real([&] { return zq_hid_device::running_device_threads() == 0; }));
  ASSERT_TRUE(run_until([&] { return listed(vp) && listed(vp) != before; }))
      << "the deaf vendor entry stays listed";
  before.reset();
  EXPECT_EQ(changes(), (std::vector<std::string>{"Remove " + vp, "Remove " + vp, "Add " + vp}));
  EXPECT_TRUE(wait_real([&] { return node->open_handles() == 1; }));
  node->push_input(vendor_report({0x05, 0x0F, 0x01, 0x00}));
  EXPECT_TRUE(wait_real([&] { return mgr->is_start_pending(); }));

  // Released by the list (here by a vendor refresh), a loop leaves nothing to remove.
  mgr->clean_all_vendor();
  ASSERT_TRUE(run_until([&] { return listed(vp) != nullptr; }));
  EXPECT_EQ(changes(), (std::vector<std::string>{"RefreshVendor", "Add " + vp}));
  EXPECT_TRUE(wait_real([&] { return node->open_handles() == 1; }));
  EXPECT_NE(listed(vp), nullptr);
}

// A vendor interface whose read loop ended while the keyboard beside it stays: unplugged, the
// next pass removes its path as any gone path (two Removes); still there but failing its reads,
// the next pass opens it again. Either way its pending starts go with it at once, so the feeds of
// another product do not wait for the start watchdog.
TEST_F(HotplugTest, AVendorInterfaceWhoseLoopEndedTakesItsStartsWithIt) {
  struct Case {
    const char* name;
    const char* node;
    std::function<void(sim_hid::SimNode&)> end_loop;
    std::function<std::vector<std::string>(const std::string&)> announced;
    bool listed_after;
  };
  const std::vector<Case> cases = {
      {"unplugged alone", "/dev/hidraw1", [&](sim_hid::SimNode& n) { sim->unplug(n.path()); },
       [](const std::string& vp) {
         return std::vector<std::string>{"Remove " + vp, "Remove " + vp};
       },
       false},
      {"reads fail, node stays", "/dev/hidraw4",
       [](sim_hid::SimNode& n) {
         n.inject_failure(sim_hid::SimOp::Read, {std::string("Input/output error"), 1});
       },
       [](const std::string& vp) {
         return std::vector<std::string>{"RefreshVendor", "Add " + vp};
       },
       true},
  };
  // The vendor interface's own keyboard, and a keyboard of another product; both take the music
  // feed (0x16).
  plug_keyboard("/dev/hidraw2", {.is_24g = false, .id = 0x00C0FFEE, .light = 0x16});
  auto other =
      plug_keyboard("/dev/hidraw3", {.is_24g = false, .id = 0x00BEEF00, .light = 0x16}, 0x0002);
  start_watching();
  ASSERT_TRUE(run_until([&] { return mgr->sound_list_snapshot().size() == 2; }));
  std::uint8_t level = 0;
  auto music_reaches_other = [&] {
    auto n = other->frames().size();
    cap->music->send(ByteVec(32, ++level % 7));
    poll();
    return other->frames().size() > n;
  };
  ASSERT_TRUE(music_reaches_other());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plug_vendor(c.node);
    const std::string vp = std::string(c.node) + "#ffff:0001";
    ASSERT_TRUE(run_until([&] { return listed(vp) != nullptr; }));
    auto node = sim->node(c.node);
    ASSERT_TRUE(node->wait_blocked_reads(1));
    changes();

    node->push_input(vendor_report({0x05, 0x0F, 0x01, 0x00}));
    ASSERT_TRUE(wait_real([&] { return mgr->is_start_pending(); }));
    const auto started = vclock->now_ms();
    EXPECT_FALSE(music_reaches_other());  // held back by the start

    c.end_loop(*node);
    ASSERT_TRUE(wait_real([&] { return zq_hid_device::running_device_threads() == 0; }));
    auto p = passes;
    ASSERT_TRUE(run_until([&] { return passes > p; }));
    poll();
    EXPECT_EQ(changes(), c.announced(vp));
    // Virtual time: the starts went with the interface, before the watchdog would have ended them.
    EXPECT_LT(vclock->now_ms() - started,
              static_cast<std::uint64_t>(mgr->timings().start_watchdog.count()));
    EXPECT_FALSE(mgr->is_start_pending());
    EXPECT_TRUE(music_reaches_other());
    EXPECT_EQ(listed(vp) != nullptr, c.listed_after);
    if (c.listed_after) {
      // Opened again: its keys are events again.
      ASSERT_TRUE(wait_real([&] { return node->open_handles() == 1; }));
      ASSERT_TRUE(node->wait_blocked_reads(1));
      node->push_input(vendor_report({0x05, 0x0F, 0x01, 0x00}));
      EXPECT_TRUE(wait_real([&] { return mgr->is_start_pending(); }));
      sim->unplug(c.node);
      ASSERT_TRUE(run_until([&] { return listed(vp) == nullptr; }));
    }
  }
}

// The scan opens a vendor interface again while its old reader still waits in its read: a report
// arriving then reaches both handles, and only the new reader may send it, also while someone
// (a call under way) still holds the old entry.
TEST_F(HotplugTest, AReportDuringAVendorHandOverIsOneEvent) {
  plug_vendor("/dev/hidraw1");
  auto node = sim->node("/dev/hidraw1");
  node->hold_timed_reads(true);  // the old reader stays inside its read across the hand-over
  start_watching();
  const std::string vp = "/dev/hidraw1#ffff:0001";
  ASSERT_TRUE(run_until([&] { return listed(vp) != nullptr; }));
  auto events = mgr->get_vender_watcher();
  std::uint8_t key = 0;
  for (bool held_elsewhere : {false, true}) {
    SCOPED_TRACE(held_elsewhere ? "old entry still held" : "old entry released");
    ASSERT_TRUE(node->wait_blocked_reads(1));
    DevEntryPtr old = held_elsewhere ? listed(vp) : nullptr;
    mgr->clean_all_vendor();
    ASSERT_TRUE(run_until([&] { return listed(vp) != nullptr; }));
    ASSERT_TRUE(node->wait_blocked_reads(2));
    ASSERT_EQ(zq_hid_device::running_device_threads(), 2u);
    const auto lines_before = count_lines("A ::::: ");
    EXPECT_EQ(node->push_input(vendor_report({0x05, 0x7E, 0x01, ++key})), 2u);
    // The new reader has sent it, and the old one has met it and ended.
    std::vector<std::string> got;
    auto take = [&] {
      while (auto r = events.try_recv())
        if (auto* m = std::get_if<VenderMsg>(&*r)) got.push_back(sim_hid::hex(m->raw.span()));
    };
    ASSERT_TRUE(wait_real([&] {
      take();
      return !got.empty() && zq_hid_device::running_device_threads() == 1;
    }));
    take();
    EXPECT_EQ(got, std::vector<std::string>{
                       sim_hid::hex(std::vector<std::uint8_t>{0x05, 0x7E, 0x01, key})});
    EXPECT_EQ(count_lines("A ::::: "), lines_before + 1);
    old.reset();
    EXPECT_TRUE(wait_real([&] { return node->open_handles() == 1; }));
  }
}

// Linux reuses hidraw node numbers: another device, or the same one plugged again, can appear
// on a listed node between two passes. Either is a removal and an addition, never the old entry
// kept with a dead handle.
TEST_F(HotplugTest, AnotherDeviceOnAReusedNodeIsRemovedAndAdded) {
  const std::string path = "/dev/hidraw2#ffff:0002";
  struct Case {
    const char* name;
    std::function<void()> swap;
    DevKind kind_after;
  };
  const std::vector<Case> cases = {
      {"a receiver takes the keyboard's node",
       [&] {
         sim->unplug("/dev/hidraw2");
         plug_receiver("/dev/hidraw2");
       },
       DevKind::DangleCommon},
      {"the keyboard comes back on its node",
       [&] {
         sim->unplug("/dev/hidraw2");
         plug_keyboard("/dev/hidraw2", {.is_24g = false, .id = 0x00C0FFEE, .light = 0x16});
       },
       DevKind::Keyboard},
  };
  start_watching();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plug_keyboard("/dev/hidraw2", {.is_24g = false, .id = 0x00C0FFEE, .light = 0x16});
    ASSERT_TRUE(
        run_until([&] { return listed(path) && listed(path)->kind() == DevKind::Keyboard; }));
    auto before = listed(path);
    changes();

    c.swap();  // between two passes
    ASSERT_TRUE(run_until([&] { return listed(path) && listed(path) != before; }, 10'000))
        << "the old entry stays";
    EXPECT_EQ(listed(path)->kind(), c.kind_after);
    auto got = changes();
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3),
              (std::vector<std::string>{"Remove " + path, "Remove " + path, "Add " + path}));
    for (std::size_t i = 3; i < got.size(); ++i)
      EXPECT_EQ(got[i], "Change " + path);  // the receiver's status loop
    EXPECT_EQ(sim->node("/dev/hidraw2")->open_handles(), 1u);
    // The old keyboard left the music feed with its entry.
    for (auto& e : mgr->sound_list_snapshot()) EXPECT_NE(e, before);

    sim->unplug("/dev/hidraw2");
    ASSERT_TRUE(run_until([&] { return mgr->dev_list_snapshot().empty(); }));
    changes();
  }
}

namespace {
// A scan of one scripted record; connections fail to open.
struct ScanIdentityTest : ManagerTest {
  zq_hid_device::ZQDeviceInfo scanned = record("/dev/hidraw2#ffff:0002");
  DeviceOpeners openers() override {
    DeviceOpeners o;
    o.scan = [this] {
      return rt::Result<std::vector<zq_hid_device::ZQDeviceInfo>>(std::vector{scanned});
    };
    o.open_hid = [](const zq_hid_device::ZQDeviceInfo&)
        -> rt::Result<std::shared_ptr<zq_hid_device::ZQHidDevice>> {
      return rt::Err("hidapi error: No such device");
    };
    return o;
  }
};
}  // namespace

// Only a kernel device that was read and differs is another device: one that could not be read
// keeps the listed device.
TEST_F(ScanIdentityTest, AnUnreadableKernelDeviceIsNoSwap) {
  const std::string first = "243:2 /sys/devices/usb1/0003:F0A1:0001.000A";
  auto rec = scanned;
  rec.kernel_device = first;
  auto entry = DevEntry::keyboard(std::make_shared<FakeKeyboard>(rec));
  mgr->publish(entry, "x");
  start_watching();
  for (const std::string& seen : {std::string(), first}) {
    scanned.kernel_device = seen;
    EXPECT_TRUE(sim_hid::run_virtual(io, *vclock, mgr->scan_pass()));
    EXPECT_EQ(changes(), std::vector<std::string>{});
    EXPECT_EQ(mgr->get_device_list()->find_by_path(rec.path), entry);
  }
  scanned.kernel_device = "243:2 /sys/devices/usb1/0003:F0A1:0001.000B";
  EXPECT_TRUE(sim_hid::run_virtual(io, *vclock, mgr->scan_pass()));
  EXPECT_EQ(changes(), (std::vector<std::string>{"Remove " + rec.path, "Remove " + rec.path}));
  EXPECT_EQ(mgr->get_device_list()->find_by_path(rec.path), nullptr);
}
