// The manager's lists and channels: device removal, vendor clean-up, the pending-start test,
// joining and leaving the music and screen lists, the transfer-failure hook and the lock order.
#include <atomic>
#include <thread>

#include "tests/zq_dev_manger/fixture.hpp"

using namespace mgr_test;
using zq_hid_device::DevType;

namespace {

// An event source with a record of its own.
class FakeSource final : public zq_dev_api::VenderApi {
 public:
  explicit FakeSource(zq_hid_device::ZQDeviceInfo i) : info_(std::move(i)) {}
  void start(zq_hid_device::VenderSender) override {}
  const zq_hid_device::ZQDeviceInfo& inner() override { return info_; }

 private:
  zq_hid_device::ZQDeviceInfo info_;
};

// A transport whose every write fails, as an unplugged device's does.
class GoneTransport final : public zq_hid_device::HidTransport {
 public:
  rt::Result<void> send_report(std::span<const std::uint8_t>) override {
    return rt::Err("hidapi error: No such device");
  }
  rt::Task<rt::Result<Bytes>> recv_report() override {
    co_return rt::Err("hidapi error: No such device");
  }
  rt::Result<void> write_raw(std::span<const std::uint8_t>) override { return rt::ok(); }
  rt::Result<Bytes> read_raw() override { return Bytes{}; }
  void set_sender(zq_hid_device::VenderSender) override {}
};

DevEntryPtr keyboard(const std::string& path) {
  return DevEntry::keyboard(std::make_shared<FakeKeyboard>(record(path)));
}

zq_hid_device::VenderMsg start_msg(const std::string& path) {
  zq_hid_device::VenderMsg m;
  m.dev_info = record(path);
  m.msg = zq_hid_device::VenderEvent(zq_hid_device::VenderEvent::Kind::Start);
  m.raw = Bytes{0x05, 0x0F, 0x01, 0x00};
  return m;
}

struct StateTest : ManagerTest {};

}  // namespace

TEST_F(StateTest, CleanDevRemovesThePathEverywhereAndAnnouncesOneRemove) {
  start_watching();
  // A BLE keyboard: its event source and its keyboard entry share one record and one path.
  auto ble_rec = record("/dev/hidraw2#ff55:0202");
  ble_rec.ble = true;
  auto hid = quiet_hid(ble_rec);
  auto ble_src = DevEntry::vender(hid);
  auto ble_kb = DevEntry::keyboard(hid);
  auto other = keyboard("/dev/hidraw5#ffff:0002");
  for (auto& e : {ble_src, other, ble_kb}) mgr->publish(e, "x");
  mgr->join_sound_sync(ble_kb);
  mgr->join_screen_sync(ble_kb, 1);
  mgr->join_sound_sync(other);
  mgr->on_start_event(start_msg(ble_rec.path));
  mgr->on_start_event(start_msg(other->path()));
  changes();
  cap->clear();

  mgr->clean_dev(ble_rec);

  EXPECT_EQ(paths_of(mgr->dev_list_snapshot()), std::vector<std::string>{other->path()});
  EXPECT_EQ(paths_of(mgr->sound_list_snapshot()), std::vector<std::string>{other->path()});
  EXPECT_TRUE(mgr->screen_list_snapshot().empty());
  auto starts = mgr->start_list_snapshot();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].vender_msg.dev_info.path, other->path());
  // The screen list emptied (sampling stops); the music list still has a device.
  EXPECT_EQ(cap->calls(), std::vector<std::string>{"stop_screen"});
  EXPECT_EQ(changes(), std::vector<std::string>{"Remove " + ble_rec.path});
  EXPECT_TRUE(lines.contains("CLEAN DEV ==== > " + zq_hid_device::debug(ble_rec)));

  // A path in no list: nothing changes, one Remove all the same. The last music device going
  // stops sound capture, and a screen leave comes before the sound leave.
  mgr->clean_dev(record("/dev/hidraw9#ffff:0002"));
  EXPECT_EQ(changes(), std::vector<std::string>{"Remove /dev/hidraw9#ffff:0002"});
  mgr->join_screen_sync(other, 0);
  cap->clear();
  mgr->clean_dev(other->info());
  EXPECT_EQ(cap->calls(), (std::vector<std::string>{"stop_screen", "stop_capture"}));
  EXPECT_TRUE(mgr->dev_list_snapshot().empty());
}

TEST_F(StateTest, CleanAllVendorDropsOnlyNonBleVendorEntries) {
  start_watching();
  auto no_flag = record("/dev/hidraw1#ffff:0001", DevType::Vender);
  auto flag_false = record("/dev/hidraw3#ffff:0001", DevType::Vender);
  flag_false.ble = false;
  auto ble_rec = record("/dev/hidraw2#ff55:0202");
  ble_rec.ble = true;
  auto kb = keyboard("/dev/hidraw4#ffff:0002");
  auto boot = DevEntry::boot(quiet_hid(record("/dev/hidraw6#ff01:0001", DevType::TOVBoot)));
  auto dangle_dev = std::make_shared<FakeDangle>(record("/dev/hidraw7#ffff:0002"));
  dangle_dev->set_status({LightType(K::Music2), std::nullopt});
  auto dangle = DevEntry::dangle_common(dangle_dev);
  auto ble_src = DevEntry::vender(quiet_hid(ble_rec));
  for (auto& e : {DevEntry::vender(std::make_shared<FakeSource>(no_flag)), kb, ble_src,
                  DevEntry::vender(std::make_shared<FakeSource>(flag_false)), boot, dangle})
    mgr->publish(e, "x");
  mgr->join_sound_sync(kb);
  mgr->join_screen_sync(dangle, 0);
  mgr->on_start_event(start_msg(kb->path()));
  mgr->on_start_event(start_msg(no_flag.path));
  changes();
  cap->clear();

  mgr->clean_all_vendor();

  EXPECT_EQ(paths_of(mgr->dev_list_snapshot()),
            (std::vector<std::string>{kb->path(), ble_src->path(), boot->path(), dangle->path()}));
  EXPECT_EQ(paths_of(mgr->sound_list_snapshot()), std::vector<std::string>{kb->path()});
  EXPECT_EQ(paths_of(mgr->screen_list_snapshot()), std::vector<std::string>{dangle->path()});
  EXPECT_TRUE(mgr->start_list_snapshot().empty());
  EXPECT_TRUE(cap->calls().empty());
  EXPECT_EQ(changes(), std::vector<std::string>{"RefreshVendor"});
  EXPECT_TRUE(
      lines.contains("CCCCLLLLLLLLEAANNNNNN  ALLLLLLLLLLLLL    VVVVEEEENNNNNNNDDDDDOOOORRRRR"));
}

TEST_F(StateTest, RemovalsWithoutAnyReceiverComplete) {
  mgr->publish(keyboard("/dev/hidraw1#ffff:0002"), "!!!EEEE  sendddd   --->>  ");
  EXPECT_EQ(count_lines("!!!EEEE  sendddd   --->>  SendError(Add(ZQDeviceInfo {"), 1u);
  mgr->clean_dev(record("/dev/hidraw1#ffff:0002"));
  mgr->clean_all_vendor();
  EXPECT_TRUE(mgr->dev_list_snapshot().empty());
}

TEST_F(StateTest, EveryJoinSwitchesCaptureOnAndOnlyTheLastLeaveStopsIt) {
  auto a = keyboard("/dev/hidraw1#ffff:0002");
  auto a_again = keyboard("/dev/hidraw1#ffff:0002");
  auto b = keyboard("/dev/hidraw2#ffff:0002");
  mgr->join_sound_sync(a);
  mgr->join_sound_sync(a_again);
  mgr->join_sound_sync(b);
  mgr->join_screen_sync(b, 2);
  EXPECT_EQ(cap->calls(), (std::vector<std::string>{"start_capture", "start_capture",
                                                    "start_capture", "select_screen(1,2)"}));
  EXPECT_EQ(paths_of(mgr->sound_list_snapshot()), (std::vector<std::string>{a->path(), b->path()}));
  EXPECT_EQ(mgr->sound_list_snapshot()[0], a);  // the first entry stays, the duplicate is not added
  cap->clear();

  mgr->leave_sound_sync(a->info());
  EXPECT_TRUE(cap->calls().empty());
  mgr->leave_sound_sync(b->info());
  mgr->leave_sound_sync(b->info());  // no longer listed: nothing, though the list is empty
  mgr->leave_screen_sync(record("/dev/hidraw7#ffff:0002"));
  mgr->leave_screen_sync(b->info());
  EXPECT_EQ(cap->calls(), (std::vector<std::string>{"stop_capture", "stop_screen"}));
}

TEST_F(StateTest, StartPendingWhileARecordExistsOrAWriterHoldsTheList) {
  EXPECT_FALSE(mgr->is_start_pending());
  {
    auto hold = mgr->hold_start_list_for_writing();
    std::atomic<bool> pending{false};
    std::thread t([&] { pending = mgr->is_start_pending(); });
    t.join();
    EXPECT_TRUE(pending);
  }
  mgr->on_start_event(start_msg("/dev/hidraw1#ffff:0001"));
  EXPECT_TRUE(mgr->is_start_pending());
  mgr->on_stop_event(record("/dev/hidraw1#ffff:0001"));
  EXPECT_FALSE(mgr->is_start_pending());
}

TEST_F(StateTest, WirelessLoopFlag) {
  EXPECT_FALSE(mgr->get_wireless_loop_lock());
  mgr->set_wireless_loop_lock(true);
  EXPECT_TRUE(mgr->get_wireless_loop_lock());
  mgr->set_wireless_loop_lock(false);
  EXPECT_FALSE(mgr->get_wireless_loop_lock());
}

// Every failed transfer removes the device and refreshes the vendor interfaces, once each, before
// the caller sees the error.
TEST_F(StateTest, FailedTransferRemovesTheDeviceOncePerFailure) {
  start_watching();
  auto info = record("/dev/hidraw3#ffff:0002");
  auto dev = std::make_shared<zq_hid_device::ZQHidDevice>(info, std::make_shared<GoneTransport>());
  mgr->publish(DevEntry::keyboard(dev), "x");
  mgr->publish(DevEntry::vender(
                   std::make_shared<FakeSource>(record("/dev/hidraw1#ffff:0001", DevType::Vender))),
               "x");
  changes();

  auto w = sim_hid::run_virtual(
      io, *vclock, dev->send_with_checksum(ByteVec{0x87}, zq_hid_device::CheckSum::Sum7));
  EXPECT_EQ(w.error().text(), "hidapi error: No such device");
  EXPECT_EQ(changes(), (std::vector<std::string>{"Remove " + info.path, "RefreshVendor"}));
  EXPECT_TRUE(mgr->dev_list_snapshot().empty());

  auto r = sim_hid::run_virtual(io, *vclock, dev->recv_packet());
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(changes(), (std::vector<std::string>{"Remove " + info.path, "RefreshVendor"}));
  EXPECT_EQ(count_lines("CLEAN DEV ==== > "), 2u);
}

// Many threads using every locked operation at once: each lock's rank is checked (in every test
// build; a wrong order aborts), and any deadlock shows as a hang.
TEST_F(StateTest, LockOrderHoldsUnderConcurrentUse) {
  start_watching();
  std::vector<DevEntryPtr> kbs;
  for (int i = 0; i < 4; ++i)
    kbs.push_back(keyboard("/dev/hidraw" + std::to_string(i) + "#ffff:0002"));
  auto dangle_dev = std::make_shared<FakeDangle>(record("/dev/hidraw9#ffff:0002"));
  dangle_dev->set_status({LightType::screen(1), LightType(K::Music2)});
  auto dangle = DevEntry::dangle_common(dangle_dev);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 300; ++i) {
        auto& e = kbs[static_cast<std::size_t>((i + t) % 4)];
        switch ((i + t) % 10) {
          case 0: mgr->publish(e, "x"); break;
          case 1: mgr->set_light_type(e, LightType(K::Music2)); break;
          case 2: mgr->set_light_type(e, LightType::screen(2)); break;
          case 3: mgr->set_light_type(dangle, LightType(K::Other)); break;
          case 4: mgr->clean_dev(e->info()); break;
          case 5: mgr->clean_all_vendor(); break;
          case 6: (void)mgr->is_start_pending(); break;
          case 7: mgr->light_switch(); break;
          case 8:
            mgr->on_start_event(start_msg(e->path()));
            mgr->on_stop_event(e->info());
            break;
          case 9:
            (void)mgr->get_device_list()->snapshot();
            mgr->set_dev_state_by_id(false, e->info());
            break;
        }
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  for (auto& e : kbs) mgr->clean_dev(e->info());
  mgr->clean_dev(dangle->info());
  EXPECT_TRUE(mgr->dev_list_snapshot().empty());
  EXPECT_TRUE(mgr->sound_list_snapshot().empty());
  EXPECT_TRUE(mgr->screen_list_snapshot().empty());
}

// Whether the capture calls leave a feed switched on: the last of its switch-on and switch-off
// calls decides (none at all: off).
bool switched_on(const std::vector<std::string>& calls, std::string_view on, std::string_view off) {
  for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
    if (it->rfind(on, 0) == 0) return true;
    if (*it == off) return false;
  }
  return false;
}

// Light types racing on the same keyboards from many threads: whatever the interleaving, each
// capture ends switched on exactly while its list holds a device, and Other on every keyboard
// switches both off.
TEST_F(StateTest, CaptureIsOnExactlyWhileItsListHoldsADeviceAfterRacingLightTypes) {
  const std::vector<DevEntryPtr> kbs{keyboard("/dev/hidraw1#ffff:0002"),
                                     keyboard("/dev/hidraw2#ffff:0002")};
  const LightType types[] = {LightType(K::Music2), LightType::screen(1), LightType(K::Other),
                             LightType(K::Music1)};
  cap->switch_on_time = std::chrono::microseconds(20);
  int failures = 0;
  for (int round = 0; round < 50 && failures == 0; ++round) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready < 4) std::this_thread::yield();
        unsigned x = t * 7919u + static_cast<unsigned>(round) * 104729u + 1u;
        for (int i = 0; i < 40; ++i) {
          x = x * 1103515245u + 12345u;
          mgr->set_light_type(kbs[(x >> 8) % 2], types[(x >> 12) % 4]);
        }
      });
    }
    for (auto& th : threads) th.join();
    const auto calls = cap->calls();
    if (switched_on(calls, "start_capture", "stop_capture") != !mgr->sound_list_snapshot().empty())
      ++failures;
    if (switched_on(calls, "select_screen", "stop_screen") != !mgr->screen_list_snapshot().empty())
      ++failures;
    for (auto& kb : kbs) mgr->set_light_type(kb, LightType(K::Other));
    const auto after = cap->calls();
    if (switched_on(after, "start_capture", "stop_capture") ||
        switched_on(after, "select_screen", "stop_screen"))
      ++failures;
  }
  EXPECT_EQ(failures, 0)
      << "a capture left switched on with its list empty, or off with a device listed";
}

// The order check itself, on in every test build: a lock taken while one of the same or a higher
// rank is held aborts, also when an accessor hands the lock out.
TEST_F(StateTest, LockOrderCheckCatchesAnInversion) {
  auto list = mgr->get_device_list();
  EXPECT_DEATH(
      {
        auto held = list->lock();
        (void)mgr->is_start_pending();
      },
      "lock order violated|called with a device manager lock held");
  EXPECT_DEATH(
      {
        auto held = list->lock();
        auto manager = mgr->deref_dev_manager();
      },
      "lock order violated");
  EXPECT_DEATH(
      {
        auto held = list->lock();
        auto starts = mgr->hold_start_list_for_writing();
      },
      "lock order violated");
  EXPECT_DEATH(
      {
        auto starts = mgr->hold_start_list_for_writing();
        (void)mgr->start_list_snapshot();
      },
      "lock order violated");
}
