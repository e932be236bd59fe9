// The status loops of 2.4 GHz keyboards, BLE keyboards and receivers.
#include "rt/clock.hpp"
#include "tests/support/sim_hid/model_ble_keyboard.hpp"
#include "tests/support/sim_hid/sim_hid_backend.hpp"
#include "tests/zq_dev_manger/fixture.hpp"
#include "zq_hid_device/zq_hid.hpp"
#include "zq_hid_device/zq_hid/hid_ble.hpp"

using namespace mgr_test;

namespace {

// The BLE transport's failure when its keyboard does not answer.
rt::Err<> no_answer() {
  return rt::Err(rt::ErrorKind::NoAnswer, zq_hid_device::HidBle::kNoAnswerText);
}

// A BLE keyboard's transport: the frames written, and the answers (or errors) in turn.
class BleScript final : public zq_hid_device::HidTransport {
 public:
  rt::Result<void> send_report(std::span<const std::uint8_t> p) override {
    sent.emplace_back(p.begin(), p.end());
    return rt::ok();
  }
  rt::Task<rt::Result<Bytes>> recv_report() override {
    if (answers.empty()) co_return no_answer();
    auto a = answers.front();
    answers.pop_front();
    co_return a;
  }
  rt::Result<void> write_raw(std::span<const std::uint8_t>) override { return rt::ok(); }
  rt::Result<Bytes> read_raw() override { return Bytes{}; }
  void set_sender(zq_hid_device::VenderSender) override {}
  std::vector<ByteVec> sent;
  std::deque<rt::Result<Bytes>> answers;
};

// The BLE keyboard family as the loop uses it: an id query and a light query of its own.
class FakeBleKeyboard final : public zq_dev_api::TovDevApi {
 public:
  explicit FakeBleKeyboard(std::shared_ptr<zq_hid_device::ZQHidDevice> hid)
      : hid_(std::move(hid)) {}
  zq_hid_device::ZQHidDevice& hid_device() override { return *hid_; }
  rt::Task<rt::Result<std::uint32_t>> get_device_id() override {
    ++id_queries;
    hid_->set_device_id_cache(0x00BEEF01);
    co_return 0x00BEEF01;
  }
  rt::Task<rt::Result<Bytes>> get_led_param() override {
    ++led_queries;
    co_return Bytes{0x87, 0x16};
  }
  int id_queries = 0, led_queries = 0;

 private:
  std::shared_ptr<zq_hid_device::ZQHidDevice> hid_;
};

Status24 st(std::uint32_t battery, bool online, bool write_finish = false) {
  Status24 s;
  s.battery = battery;
  s.is_online = online;
  s.is_write_finish = write_finish;
  return s;
}

rt::Result<std::optional<Status24>> ok(Status24 s) { return std::optional<Status24>(s); }

struct LoopTest : ManagerTest {
  void SetUp() override {
    ManagerTest::SetUp();
    start_watching();
  }
  template <class T>
  void run(rt::Task<T> t) {
    sim_hid::run_virtual(io, *vclock, std::move(t));
  }
};

}  // namespace

TEST_F(LoopTest, KeyboardAnnouncesBatteryOnlineAndAFreshIdOnly) {
  auto kb = std::make_shared<FakeKeyboard>(record("/dev/hidraw1#ffff:0002"));
  auto& hid = kb->hid_device();
  // 80 online (first pass: a change from the start values, and an id fetched), the same again,
  // only write-finished moved, 79, 79 with the id cache emptied, then a failed query.
  for (auto s : {st(80, true), st(80, true), st(80, true, true), st(79, true), st(79, true)})
    kb->statuses.push_back(ok(s));
  kb->statuses.push_back(rt::Err("fb wait read 超时"));
  rt::spawn(io.get_executor(), "loop", mgr->keyboard_status_loop(kb, nullptr));
  run_until([&] { return kb->status_queries == 4; });
  hid.set_device_id_cache(std::nullopt);
  run_until([&] { return kb->status_queries == 6; });
  run_for(10'000);
  EXPECT_EQ(kb->status_queries, 6);  // the error ended the loop
  EXPECT_EQ(kb->id_queries, 2);      // first online pass (empty cache) and after the emptying
  EXPECT_EQ(changes(), std::vector<std::string>(3, "Change " + hid.info().path));
  EXPECT_EQ(count_lines("CCCCCCCCCHHHHHHHHHHAAAAAAAAAANNNNNNNNNNGEEEEEEEEEEEEEE"), 3u);
  EXPECT_TRUE(lines.contains("___________RRREEESSSS 300 ====>>>> Ok(Some(" +
                             zq_hid_device::debug(st(80, true)) + "))"));
  EXPECT_TRUE(lines.contains("___________RRREEESSSS 300 ====>>>> Err(\"fb wait read 超时\")"));
}

TEST_F(LoopTest, BleKeyboardStatusWord) {
  auto rec = record("/dev/hidraw2#ff55:0202");
  rec.ble = true;
  auto wire = std::make_shared<BleScript>();
  auto hid = std::make_shared<zq_hid_device::ZQHidDevice>(rec, wire);
  auto kb = std::make_shared<FakeBleKeyboard>(hid);
  LightType cell(K::Other);
  BleKeyboard ble{kb, [&] { return cell; }, [&](LightType lt) { cell = lt; }};
  auto entry = DevEntry::keyboard(kb);
  wire->answers = {
      Bytes{0x06, 0x01, 90, 0x34, 0x12},        // online: wakes up, id and light asked
      Bytes{0x06, 0x01, 90, 0x34, 0x12},        // the same: nothing
      no_answer(),                              // asleep: offline, battery and value kept
      Bytes{0x06, 0x88, 91, 0x34, 0x12},        // asleep by its own word, battery moved
      Bytes{0x06, 0x02, 91, 0x34, 0x12},        // awake again, light cell no longer Other
      rt::Err("hidapi error: No such device"),  // ends the loop
  };
  changes();
  rt::spawn(io.get_executor(), "ble", mgr->ble_hid_input_loop(ble, entry, nullptr));
  run_until([&] { return wire->answers.size() == 5; });
  poll();
  EXPECT_EQ(kb->id_queries, 1);
  EXPECT_TRUE(lines.contains("------ ble id === " + std::to_string(0x00BEEF01)));
  EXPECT_EQ(kb->led_queries, 1);
  EXPECT_EQ(paths_of(mgr->sound_list_snapshot()),
            std::vector<std::string>{rec.path});  // 0x16: Music2 applied
  EXPECT_EQ(cell, LightType(K::Other));           // applied, not stored
  // From now on its light type is known: a wake-up does not ask again.
  cell = LightType(K::Music2);
  run_until([&] { return wire->answers.empty(); });
  run_for(60'000);

  EXPECT_EQ(wire->sent.size(), 6u);
  EXPECT_EQ(wire->sent[0][0], 0x77);
  EXPECT_EQ(std::count(wire->sent[0].begin() + 1, wire->sent[0].end(), 0), 65);  // no checksum
  EXPECT_EQ(kb->id_queries, 1);
  EXPECT_EQ(kb->led_queries, 1);
  const std::string c = "Change " + rec.path, r = "Remove " + rec.path;
  // Each failed read removes the device (with a vendor refresh) before the loop sees it.
  EXPECT_EQ(changes(),
            (std::vector<std::string>{c, r, "RefreshVendor", c, c, c, r, "RefreshVendor", r}));
  auto s = hid->ble_status();
  EXPECT_EQ(s.battery, 91);
  EXPECT_EQ(s.value, 0x1234);
  EXPECT_EQ(s.is_online, true);
  EXPECT_TRUE(
      lines.contains("!!!!!!!!!!!!!!!!!!!!!!!!! eeeeeeeeeee \"hidapi error: No such device\""));
}

TEST_F(LoopTest, ReceiverRefreshesItsLightPairAndAnnouncesRealChanges) {
  auto d = std::make_shared<FakeDangle>(record("/dev/hidraw3#ffff:0002"));
  auto entry = DevEntry::dangle_common(d);
  DangleCommonStatus s1;
  s1.keyboard_status = st(80, true);
  s1.keyboard_id = 7;
  d->status = s1;
  changes();
  rt::spawn(io.get_executor(), "dongle", mgr->dongle_task(d, entry, nullptr));
  poll();
  // Pass 1: the keyboard half appears with an empty pair half: only the keyboard is asked.
  EXPECT_EQ(d->led_asked, std::vector<std::uint8_t>{0});
  EXPECT_TRUE(lines.contains("light type !!!! =====> (Some(Music2), None)"));
  EXPECT_EQ(paths_of(mgr->sound_list_snapshot()), std::vector<std::string>{entry->path()});
  EXPECT_EQ(changes(), std::vector<std::string>{"Change " + entry->path()});
  EXPECT_TRUE(lines.contains("dangle status ====>>>>Some(" + zq_hid_device::debug(s1) + ")"));
  EXPECT_TRUE(lines.contains(
      "+===========================================================================>>>>> change !!! Some(" +
      zq_hid_device::debug(s1) + ")"));

  // Pass 2: only the transfer flags moved: nothing.
  d->status->keyboard_status->is_write_finish = true;
  d->status->keyboard_status->is_ready_read = true;
  run_until([&] { return d->queries == 2; });
  EXPECT_TRUE(changes().empty());

  // Pass 3: the mouse half appears: both halves asked again, one change.
  d->status->mouse_status = st(60, true);
  run_until([&] { return d->queries == 3; });
  EXPECT_EQ(d->led_asked, (std::vector<std::uint8_t>{0, 0, 1}));
  EXPECT_EQ(d->get_status(), (LightPair{LightType(K::Music2), LightType::screen(0)}));
  EXPECT_EQ(changes(), std::vector<std::string>{"Change " + entry->path()});

  // Pass 4: written to lately: no announcement although the status moved.
  d->status->keyboard_status->battery = 70;
  d->hid_device().touch_awake();
  run_until([&] { return d->queries == 4; });
  EXPECT_TRUE(changes().empty());

  // Pass 5 (awake window over): the mouse half goes: a change, no refresh.
  run_for(5'000);
  d->status->mouse_status.reset();
  auto asked = d->led_asked.size();
  run_until([&] { return d->queries >= 6; });
  EXPECT_EQ(d->led_asked.size(), asked);
  EXPECT_FALSE(changes().empty());

  // A failed status query ends the loop silently.
  d->fail_ids = true;
  auto q = d->queries;
  run_for(20'000);
  EXPECT_EQ(d->queries, q + 1);
}

TEST_F(LoopTest, WirelessFlagSilencesEveryLoop) {
  mgr->set_wireless_loop_lock(true);
  auto kb = std::make_shared<FakeKeyboard>(record("/dev/hidraw1#ffff:0002"));
  kb->statuses.push_back(ok(st(80, true)));
  auto d = std::make_shared<FakeDangle>(record("/dev/hidraw3#ffff:0002"));
  auto rec = record("/dev/hidraw2#ff55:0202");
  rec.ble = true;
  auto wire = std::make_shared<BleScript>();
  auto ble_kb =
      std::make_shared<FakeBleKeyboard>(std::make_shared<zq_hid_device::ZQHidDevice>(rec, wire));
  BleKeyboard ble{ble_kb, [] { return LightType(K::Music2); }, [](LightType) {}};
  rt::spawn(io.get_executor(), "kb", mgr->keyboard_status_loop(kb, nullptr));
  rt::spawn(io.get_executor(), "dongle", mgr->dongle_task(d, DevEntry::dangle_common(d), nullptr));
  rt::spawn(io.get_executor(), "ble",
            mgr->ble_hid_input_loop(ble, DevEntry::keyboard(ble_kb), nullptr));
  run_for(30'000);
  EXPECT_EQ(kb->status_queries, 0);
  EXPECT_EQ(d->queries, 0);
  EXPECT_TRUE(wire->sent.empty());
  mgr->set_wireless_loop_lock(false);
  run_for(8'000);
  EXPECT_GE(kb->status_queries, 1);
  EXPECT_GE(d->queries, 1);
  EXPECT_GE(wire->sent.size(), 1u);
}

// A loop whose device has left the device list stops polling it, even though the device still
// answers (a re-connection gets a loop of its own).
TEST_F(LoopTest, LoopEndsOnceItsDeviceIsNoLongerListed) {
  auto d = std::make_shared<FakeDangle>(record("/dev/hidraw3#ffff:0002"));
  auto entry = DevEntry::dangle_common(d);
  auto listed = std::make_shared<std::atomic<bool>>(false);
  rt::spawn(io.get_executor(), "dongle", mgr->dongle_task(d, entry, listed));
  run_for(5'000);
  EXPECT_GE(d->queries, 2);  // polls before its entry is listed
  mgr->publish(entry, "x", listed);
  run_for(5'000);
  // A fresh object at the same path does not keep the old loop alive.
  auto again =
      DevEntry::dangle_common(std::make_shared<FakeDangle>(record("/dev/hidraw3#ffff:0002")));
  mgr->clean_dev(entry->info());
  mgr->publish(again, "x");
  auto q = d->queries;
  run_for(20'000);
  EXPECT_LE(d->queries, q + 1);

  auto kb = std::make_shared<FakeKeyboard>(record("/dev/hidraw1#ffff:0002"));
  kb->statuses.push_back(ok(st(80, true)));
  auto kb_listed = std::make_shared<std::atomic<bool>>(false);
  rt::spawn(io.get_executor(), "kb", mgr->keyboard_status_loop(kb, kb_listed));
  mgr->publish(DevEntry::keyboard(kb), "x", kb_listed);
  run_for(11'000);
  EXPECT_EQ(kb->status_queries, 2);
  mgr->clean_dev(kb->hid_device().info());
  run_for(30'000);
  EXPECT_EQ(kb->status_queries, 2);
}

namespace {

// The status loop over the real BLE transport, on the HID simulator, with the input pump polled
// on the virtual clock.
struct BleWireLoopTest : LoopTest {
  std::shared_ptr<sim_hid::SimHidBackend> sim = std::make_shared<sim_hid::SimHidBackend>();
  std::shared_ptr<sim_hid::BleKeyboardModel> model = std::make_shared<sim_hid::BleKeyboardModel>();

  void SetUp() override {
    LoopTest::SetUp();
    sim->set_clock(vclock->wire_clock());
    zq_hid_device::install_hid_backend(sim);
  }
  void TearDown() override {
    sim->unplug_all();
    run_for(20);  // the pump's next read fails and it ends
    LoopTest::TearDown();
    zq_hid_device::install_hid_backend(nullptr);
  }
  static rt::Task<void> pump(std::shared_ptr<zq_hid_device::BleShared> shared) {
    while (zq_hid_device::ble_pump_once(*shared) != zq_hid_device::PumpStep::Ended)
      co_await rt::delay_ms(10);
  }
};

}  // namespace

// The transport's own time-out reaches the loop as a keyboard asleep, not gone: it is marked
// offline with its battery and value kept, and asked again until it answers. (The failed read
// takes the entry out of the list as every failed read does; the loop itself removes nothing.)
TEST_F(BleWireLoopTest, TheTransportsTimeOutIsAKeyboardAsleep) {
  sim->plug(sim_hid::SimNodeSpec("/dev/hidraw5", 0xF0B1, 0x6001, -1, {{0xFF55, 0x0202}},
                                 std::nullopt, model));
  auto rec = record(zq_hid_device::collection_path("/dev/hidraw5", 0xFF55, 0x0202));
  rec.hid_raw_path = "/dev/hidraw5";
  rec.usage_page = 0xFF55;
  rec.usage = 0x0202;
  rec.ble = true;
  auto transport = zq_hid_device::open_hid_ble(rec, /*start_pump=*/false);
  ASSERT_TRUE(transport) << transport.error().text();
  rt::spawn(io.get_executor(), "pump", pump(transport.value()->shared()));
  auto hid = std::make_shared<zq_hid_device::ZQHidDevice>(rec, transport.value());
  BleKeyboard ble = production_openers().make_ble(hid);
  model->set_battery(80);
  model->set_value(0x1234);
  rt::spawn(io.get_executor(), "ble",
            mgr->ble_hid_input_loop(ble, DevEntry::keyboard(ble.dev), nullptr));
  const std::string c = "Change " + rec.path;
  std::vector<std::string> seen;
  auto seen_change = [&] {
    for (auto& ch : changes()) seen.push_back(ch);
    return !seen.empty() && seen.back() == c;
  };
  ASSERT_TRUE(run_until(seen_change));
  ASSERT_EQ(hid->ble_status().is_online, true);

  model->set_silent(true);
  seen.clear();
  const int asked = model->status_requests();
  ASSERT_TRUE(run_until(seen_change));
  EXPECT_EQ(model->status_requests(), asked + 1);
  EXPECT_EQ(hid->ble_status().is_online, false);
  EXPECT_EQ(hid->ble_status().battery, 80);
  EXPECT_EQ(hid->ble_status().value, 0x1234);
  EXPECT_EQ(seen, (std::vector<std::string>{"Remove " + rec.path, "RefreshVendor", c}));

  model->set_silent(false);
  model->set_battery(70);
  seen.clear();
  ASSERT_TRUE(run_until(seen_change)) << "the loop ended on the time-out";
  EXPECT_EQ(hid->ble_status().is_online, true);
  EXPECT_EQ(hid->ble_status().battery, 70);
  EXPECT_EQ(seen, std::vector<std::string>{c});
  EXPECT_EQ(count_lines("!!!!!!!!!!!!!!!!!!!!!!!!! eeeeeeeeeee"), 0u);
}
