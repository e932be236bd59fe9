// What a service running for hours meets: a Start whose Stop never comes, and the wireless flag
// set while a status loop pauses. On the simulated HID library, with the protocol's long waits
// (the 30 s busy limit, the loops' pauses) on the virtual clock.
#include "tests/zq_dev_manger/sim_fixture.hpp"

using namespace mgr_test;

namespace {

const std::vector<std::uint8_t> kStart = HotplugTest::vendor_report({0x05, 0x0F, 0x01, 0x00});
const std::vector<std::uint8_t> kStop = HotplugTest::vendor_report({0x05, 0x0F, 0x00, 0x00});

bool has(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

std::vector<std::string> removals(const std::vector<std::string>& v) {
  std::vector<std::string> out;
  for (auto& c : v)
    if (c.rfind("Remove", 0) == 0) out.push_back(c);
  return out;
}

std::size_t count_of(const std::vector<std::string>& v, const std::string& x) {
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), x));
}

}  // namespace

// The 2.4 GHz keyboard loop and the receiver loop meet the busy limit on every pass while their
// devices are marked busy; they skip those passes, nothing is removed, and once the mark goes
// they report what changed meanwhile.
TEST_F(HotplugTest, BusyTimeOutSkipsAStatusPassAndTheLoopsGoOn) {
  auto kb = plug_keyboard("/dev/hidraw2", {.is_24g = true, .id = 0x80000042, .light = 0x14});
  plug_vendor("/dev/hidraw1");
  auto rx = plug_receiver("/dev/hidraw6");
  plug_vendor("/dev/hidraw7", kRxVid, kRxPid);
  const std::string kp = "/dev/hidraw2#ffff:0002", rp = "/dev/hidraw6#ffff:0002";
  start_watching();
  std::vector<std::string> seen;
  auto collect = [&] {
    for (auto& c : changes()) seen.push_back(c);
  };
  ASSERT_TRUE(run_until([&] {
    collect();
    return mgr->dev_list_snapshot().size() == 4 && has(seen, "Change " + kp) &&
           has(seen, "Change " + rp);
  }));
  auto kb_entry = listed(kp), rx_entry = listed(rp);

  // A tool on each device's side sends Start and never Stop.
  for (auto [node, entry] :
       {std::pair{"/dev/hidraw1", kb_entry}, std::pair{"/dev/hidraw7", rx_entry}}) {
    sim->node(node)->push_input(kStart);
    ASSERT_TRUE(wait_real([&] { return entry->dev_base()->is_busy(); }));
    run_for(50);  // the two reports are equal: keep them apart beyond the repeat window
  }
  seen.clear();
  run_for(70'000);
  collect();
  EXPECT_GE(count_lines("___________RRREEESSSS 300 ====>>>> Err(\"device busy time out\")"), 2u);
  EXPECT_EQ(removals(seen), std::vector<std::string>{});
  EXPECT_EQ(listed(kp), kb_entry);
  EXPECT_EQ(listed(rp), rx_entry);

  // The devices change while marked; once the tool stops, the loops report it.
  kb->set_online(false);
  sim_hid::ScriptedReceiverModel::Half half;
  half.battery = 42;
  half.id = 0x01020304;
  rx->set_half(sim_hid::ScriptedReceiverModel::kKeyboard, half);
  seen.clear();
  for (auto [node, entry] :
       {std::pair{"/dev/hidraw1", kb_entry}, std::pair{"/dev/hidraw7", rx_entry}}) {
    sim->node(node)->push_input(kStop);
    ASSERT_TRUE(wait_real([&] { return !entry->dev_base()->is_busy(); }));
    run_for(50);
  }
  EXPECT_TRUE(run_until(
      [&] {
        collect();
        return has(seen, "Change " + kp) && has(seen, "Change " + rp);
      },
      20'000))
      << "a loop ended on the busy time-out";
  EXPECT_EQ(removals(seen), std::vector<std::string>{});
}

// A BLE keyboard is its own event source: its Start marks it busy. Its status loop skips the
// passes that meet the busy limit instead of removing a keyboard that is present.
TEST_F(PacedHotplugTest, BusyTimeOutKeepsABleKeyboardListed) {
  auto ble = std::make_shared<sim_hid::BleKeyboardModel>();
  auto node = sim->plug(sim_hid::SimNodeSpec("/dev/hidraw5", kBleVid, kBlePid, -1,
                                             {{0xFF55, 0x0202}}, std::nullopt, ble));
  const std::string bp = "/dev/hidraw5#ff55:0202";
  start_watching();
  ASSERT_TRUE(run_paced([&] {
    return mgr->dev_list_snapshot().size() == 2 && count_of(seen_for(bp), "Change " + bp) == 1;
  }));
  DevEntryPtr kb_entry;
  for (auto& e : mgr->dev_list_snapshot())
    if (e->kind() == DevKind::Keyboard) kb_entry = e;
  ASSERT_TRUE(kb_entry);

  ble->key_event(*node, 0x0F, 0x01, 0x00);
  ASSERT_TRUE(run_paced([&] { return kb_entry->dev_base()->is_busy(); }));
  // Once a status read under way has had its answer, the loop only waits on the mark: nothing
  // needs an answer any more, and virtual time may run ahead of the input pump.
  const auto marked = vclock->now_ms();
  ASSERT_TRUE(run_paced([&] { return vclock->now_ms() >= marked + 9'000; }, 20'000));
  seen.clear();
  run_for(40'000);
  for (auto& c : changes()) seen.emplace_back(vclock->now_ms(), c);
  EXPECT_EQ(seen_for(bp), std::vector<std::string>{});
  EXPECT_EQ(mgr->dev_list_snapshot().size(), 2u);

  ble->set_battery(55);
  ble->key_event(*node, 0x0F, 0x00, 0x00);
  EXPECT_TRUE(run_paced([&] { return count_of(seen_for(bp), "Change " + bp) == 1; }, 20'000))
      << "the loop ended";
  EXPECT_EQ(removals(seen_for(bp)), std::vector<std::string>{});
  EXPECT_EQ(kb_entry->dev_base()->hid_device().ble_status().battery, 55);
}

// After the start record's 5 s the feeds resume; a keyboard still marked busy is skipped for
// each value, and the keyboard behind it in the list gets every value at once.
TEST_F(HotplugTest, FeedsSkipABusyDeviceAndTheOthersKeepTheirFrames) {
  auto busy = plug_keyboard("/dev/hidraw2", {.is_24g = false, .id = 0x00C0FFEE, .light = 0x16});
  auto other =
      plug_keyboard("/dev/hidraw4", {.is_24g = false, .id = 0x00C0FFEF, .light = 0x16}, 0x0002);
  plug_vendor("/dev/hidraw1");
  const std::string bp = "/dev/hidraw2#ffff:0002", op = "/dev/hidraw4#ffff:0002";
  start_watching();
  ASSERT_TRUE(run_until([&] { return mgr->dev_list_snapshot().size() == 3; }));
  auto b = listed(bp), o = listed(op);
  // The busy keyboard comes first in the feed.
  mgr->set_light_type(o, LightType(K::Other));
  mgr->set_light_type(o, LightType(K::Music2));
  ASSERT_EQ(paths_of(mgr->sound_list_snapshot()), (std::vector<std::string>{bp, op}));
  changes();

  sim->node("/dev/hidraw1")->push_input(kStart);
  ASSERT_TRUE(wait_real([&] { return b->dev_base()->is_busy(); }));
  run_for(static_cast<std::uint64_t>(mgr->timings().start_watchdog.count()) + 1);
  ASSERT_FALSE(mgr->is_start_pending());

  const auto busy_frames = busy->frames().size();
  auto other_frames = other->frames().size();
  for (int i = 0; i < 40; ++i) {  // 40 s: beyond the busy limit
    cap->music->send(ByteVec(32, static_cast<std::uint8_t>(i % 7)));
    poll();  // no virtual time passes: nothing may wait
    ASSERT_EQ(other->frames().size(), ++other_frames) << "value " << i;
    run_for(1000);
  }
  EXPECT_EQ(busy->frames().size(), busy_frames);
  EXPECT_EQ(changes(), std::vector<std::string>{});
  EXPECT_EQ(paths_of(mgr->sound_list_snapshot()), (std::vector<std::string>{bp, op}));

  mgr->set_light_type(b, LightType::screen(0));
  mgr->set_light_type(o, LightType::screen(0));
  cap->screen->send({1, 2, 3});
  poll();
  ASSERT_EQ(other->frames().size(), ++other_frames);
  const auto colour = other->frames().back();
  EXPECT_EQ(std::vector<std::uint8_t>(colour.begin(), colour.begin() + 4),
            (std::vector<std::uint8_t>{0x0E, 1, 2, 3}));
  EXPECT_EQ(busy->frames().size(), busy_frames);

  // Stopped: the next colour reaches both.
  sim->node("/dev/hidraw1")->push_input(kStop);
  ASSERT_TRUE(wait_real([&] { return !b->dev_base()->is_busy(); }));
  cap->screen->send({4, 5, 6});
  poll();
  EXPECT_EQ(busy->frames().size(), busy_frames + 1);
  EXPECT_EQ(other->frames().size(), other_frames + 1);
  EXPECT_EQ(changes(), std::vector<std::string>{});
}

// The flag set while the keyboard loop sits in its 5 s pause: the pass after the pause sends
// nothing.
TEST_F(HotplugTest, WirelessFlagSetDuringAPauseHoldsTheNextStatusQuery) {
  auto kb = plug_keyboard("/dev/hidraw2", {.is_24g = true, .id = 0x80000042, .light = 0x14});
  auto queries = [&] {
    auto f = frames(*kb);
    return std::count(f.begin(), f.end(), "FB");
  };
  // The first pass answers from the awake window of the connection's waits; the second asks.
  start_watching();
  ASSERT_TRUE(
      run_until([&] { return count_lines("___________RRREEESSSS 300 ====>>>> Ok(Some(") == 1; }));
  run_for(1000);  // into the next pause
  mgr->set_wireless_loop_lock(true);
  const auto before = queries();
  run_for(30'000);
  EXPECT_EQ(queries(), before);

  mgr->set_wireless_loop_lock(false);
  run_for(10'000);
  EXPECT_GT(queries(), before);
}
