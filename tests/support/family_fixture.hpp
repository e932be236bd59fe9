#pragma once
// Device families and device objects against simulated devices: the HID simulator installed as
// the HID library (and uninstalled again after the test), a firmware model behind each node, the
// protocol's pauses on a virtual clock, the wire log stamped with that clock, and a recorder in
// place of the device manager's removal of failed devices.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/support/sim_hid/models_keyboard.hpp"
#include "tests/support/sim_hid/sim_hid_backend.hpp"
#include "tests/support/sim_hid/virtual_clock.hpp"
#include "zq_hid_device/zq_hid.hpp"
#include "zq_hid_device/zq_hid_device.hpp"

namespace family_test {

using V = std::vector<std::uint8_t>;

// A frame the host sent, as "F6 05": without the report id and without trailing zeros.
struct SentFrame {
  std::uint64_t at;  // virtual ms
  std::string hex;
};

struct FamilyTest : ::testing::Test {
  std::shared_ptr<sim_hid::VirtualClock> clock = std::make_shared<sim_hid::VirtualClock>();
  boost::asio::io_context io;
  std::shared_ptr<sim_hid::SimHidBackend> sim = std::make_shared<sim_hid::SimHidBackend>();
  std::vector<zq_hid_device::ZQDeviceInfo> failures;
  int next_node = 1;

  void SetUp() override {
    rt::set_clock(clock);
    sim->set_clock(
        [c = clock] { return std::chrono::nanoseconds(std::chrono::milliseconds(c->now_ms())); });
    zq_hid_device::install_hid_backend(sim);
    zq_hid_device::set_transfer_failure_handler(
        [this](const zq_hid_device::ZQDeviceInfo& i) { failures.push_back(i); });
  }
  // Everything SetUp installed goes back to the process's own (the HID library is created anew
  // on its next use).
  void TearDown() override {
    zq_hid_device::set_transfer_failure_handler(nullptr);
    zq_hid_device::install_hid_backend(nullptr);
    rt::set_clock(nullptr);
  }

  template <class T>
  T run(rt::Task<T> t) {
    return sim_hid::run_virtual(io, *clock, std::move(t));
  }
  void run(rt::Task<void> t) { sim_hid::run_virtual(io, *clock, std::move(t)); }
  void sleep(std::uint64_t ms) { run(rt::delay_ms(ms)); }

  // Plugs a node (/dev/hidraw1, 2, ...) with one collection and gives the record discovery
  // would make of it.
  zq_hid_device::ZQDeviceInfo plug(std::shared_ptr<sim_hid::FirmwareModel> model,
                                   zq_hid_device::DevType type = zq_hid_device::DevType::Normal,
                                   std::optional<bool> dangle = std::nullopt,
                                   std::uint16_t usage_page = 0xFF00,
                                   std::uint16_t usage = 0x0001) {
    sim_hid::SimNodeSpec spec;
    spec.path = "/dev/hidraw" + std::to_string(next_node++);
    spec.vendor_id = 0x1234;
    spec.product_id = 0x5678;
    spec.interface_number = 1;
    spec.collections = {{usage_page, usage}};
    spec.model = std::move(model);
    sim->plug(spec);
    zq_hid_device::ZQDeviceInfo info;
    info.dev_type = type;
    info.vid = spec.vendor_id;
    info.pid = spec.product_id;
    info.usage_page = usage_page;
    info.usage = usage;
    info.interface_number = 1;
    info.hid_raw_path = spec.path;
    info.path = zq_hid_device::collection_path(spec.path, usage_page, usage);
    info.dangle_common = dangle;
    return info;
  }

  std::shared_ptr<zq_hid_device::ZQHidDevice> open(const zq_hid_device::ZQDeviceInfo& info) {
    auto d = zq_hid_device::open_hid_device(info);
    EXPECT_TRUE(d.ok()) << d.error().text();
    return d.value();
  }

  // The frames the host sent to a node (output or feature reports), with their times.
  std::vector<SentFrame> sent_at(const zq_hid_device::ZQDeviceInfo& info) {
    std::vector<SentFrame> out;
    for (const auto& e : sim->node(info.hid_raw_path)->wire_log()) {
      if (e.op != sim_hid::SimOp::Write && e.op != sim_hid::SimOp::SendFeature) continue;
      out.push_back({static_cast<std::uint64_t>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(e.at).count()),
                     sim_hid::payload_text(e)});
    }
    return out;
  }
  std::vector<std::string> sent(const zq_hid_device::ZQDeviceInfo& info) {
    return hexes(sent_at(info));
  }
  static std::vector<std::string> sent(const sim_hid::SimNode& node) {
    std::vector<std::string> out;
    for (const auto& e : node.wire_log())
      if (e.op == sim_hid::SimOp::Write || e.op == sim_hid::SimOp::SendFeature)
        out.push_back(sim_hid::payload_text(e));
    return out;
  }
  static std::vector<std::string> hexes(const std::vector<SentFrame>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f.hex);
    return out;
  }
};

// Levels 0..31 with distinct nibbles: level i = i % 7 (each within the music feed's 0..6).
inline V music_levels() {
  V l(32);
  for (std::size_t i = 0; i < l.size(); ++i) l[i] = static_cast<std::uint8_t>(i % 7);
  return l;
}

}  // namespace family_test
