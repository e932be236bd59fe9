#pragma once
// The device manager on the simulated HID library: the built-in openers over SimHidBackend, the
// scan counted, and helpers to plug devices of the built-in table and to send vendor events.
#include <algorithm>
#include <thread>

#include "tests/support/sim_hid/model_ble_keyboard.hpp"
#include "tests/support/sim_hid/model_receiver.hpp"
#include "tests/support/sim_hid/models_keyboard.hpp"
#include "tests/support/sim_hid/sim_hid_backend.hpp"
#include "tests/zq_dev_manger/fixture.hpp"
#include "zq_hid_device/zq_hid.hpp"

namespace mgr_test {

inline constexpr std::uint16_t kVid = 0xf0a1,
                               kPid = 0x0001;  // a wired keyboard of the built-in table
inline constexpr std::uint16_t kRxVid = 0xF0D0, kRxPid = 0x5001;    // a receiver
inline constexpr std::uint16_t kBleVid = 0xF0B1, kBlePid = 0x6001;  // a BLE keyboard

struct HotplugTest : BuiltInOpenersTest {
  std::shared_ptr<sim_hid::SimHidBackend> sim = std::make_shared<sim_hid::SimHidBackend>();

  void SetUp() override {
    BuiltInOpenersTest::SetUp();
    sim->set_clock(vclock->wire_clock());
    zq_hid_device::install_hid_backend(sim);
  }
  void TearDown() override {
    sim->unplug_all();
    expect_device_threads_ended();
    poll();
    for (auto& e : mgr->dev_list_snapshot()) mgr->clean_dev(e->info());
    BuiltInOpenersTest::TearDown();
    zq_hid_device::install_hid_backend(std::make_shared<sim_hid::SimHidBackend>());
  }

  std::shared_ptr<sim_hid::KeyboardModel> plug_keyboard(const std::string& node,
                                                        sim_hid::KeyboardModel::Config c,
                                                        std::uint16_t pid = kPid) {
    auto m = std::make_shared<sim_hid::KeyboardModel>(c);
    sim->plug(sim_hid::SimNodeSpec(node, kVid, pid, 2, {{0xFFFF, 0x0002}}, std::nullopt, m));
    return m;
  }
  std::shared_ptr<sim_hid::ScriptedReceiverModel> plug_receiver(const std::string& node) {
    auto m = std::make_shared<sim_hid::ScriptedReceiverModel>();
    sim->plug(sim_hid::SimNodeSpec(node, kRxVid, kRxPid, 2, {{0xFFFF, 0x0002}}, std::nullopt, m));
    return m;
  }
  void plug_vendor(const std::string& node, std::uint16_t vid = kVid, std::uint16_t pid = kPid) {
    sim->plug(sim_hid::SimNodeSpec(node, vid, pid, 1, {{0xFFFF, 0x0001}}));
  }
  void plug_boot(const std::string& node) {
    sim->plug(sim_hid::SimNodeSpec(node, 0xF0F1, 0x7001, -1, {{0xFF01, 0x0001}}));
  }

  // A vendor report as an interface sends it (report id 5, 65 bytes).
  static std::vector<std::uint8_t> vendor_report(std::initializer_list<std::uint8_t> head) {
    std::vector<std::uint8_t> r(65, 0);
    std::copy(head.begin(), head.end(), r.begin());
    return r;
  }

  // Runs in real time as well: vendor read loops live on threads of their own.
  bool wait_real(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      poll();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  std::vector<std::string> frames(sim_hid::KeyboardModel& m) {
    std::vector<std::string> out;
    for (auto& f : m.frames()) out.push_back(sim_hid::hex_frame(f));
    return out;
  }
  DevEntryPtr listed(const std::string& path) { return mgr->get_device_list()->find_by_path(path); }
};

// Runs with virtual time moving in small steps alongside real time: a BLE keyboard's input pump
// is a thread of its own, and its answers must arrive before the virtual read time-out.
struct PacedHotplugTest : HotplugTest {
  std::vector<std::pair<std::uint64_t, std::string>> seen;  // (virtual ms, change)
  bool run_paced(const std::function<bool()>& done, int steps = 5000) {
    for (int i = 0; i < steps; ++i) {
      poll();
      for (auto& c : changes()) seen.emplace_back(vclock->now_ms(), c);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      vclock->advance();
    }
    return false;
  }
  std::vector<std::string> seen_for(const std::string& path) {
    std::vector<std::string> out;
    for (auto& [t, c] : seen)
      if (c.size() > path.size() && c.compare(c.size() - path.size(), path.size(), path) == 0)
        out.push_back(c);
    return out;
  }
};

inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace mgr_test
