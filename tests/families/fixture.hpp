#pragma once
// Device families against simulated devices: the HID simulator with a firmware model behind one
// node, the protocol's pauses on a virtual clock, the wire log stamped with that clock, and a
// recorder in place of the device manager's removal of failed devices.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/sim_hid/sim_hid_backend.hpp"
#include "tests/support/sim_hid/virtual_clock.hpp"
#include "zq_hid_device/zq_hid.hpp"
#include "zq_hid_device/zq_hid_device.hpp"

namespace families_test {

using V = std::vector<std::uint8_t>;

struct SimFixture : ::testing::Test {
  std::shared_ptr<sim_hid::VirtualClock> clock = std::make_shared<sim_hid::VirtualClock>();
  boost::asio::io_context io;
  std::shared_ptr<sim_hid::SimHidBackend> sim = std::make_shared<sim_hid::SimHidBackend>();
  std::vector<zq_hid_device::ZQDeviceInfo> failures;

  void SetUp() override {
    zq_hid_device::set_time_source(clock);
    sim->set_clock([c = clock] { return std::chrono::milliseconds(c->now_ms()); });
    zq_hid_device::install_hid_backend(sim);
    zq_hid_device::set_transfer_failure_handler(
        [this](const zq_hid_device::ZQDeviceInfo& i) { failures.push_back(i); });
  }
  void TearDown() override {
    zq_hid_device::set_transfer_failure_handler(nullptr);
    zq_hid_device::install_hid_backend(nullptr);
    zq_hid_device::set_time_source(nullptr);
  }

  template <class T>
  T run(rt::Task<T> t) {
    return sim_hid::run_virtual(io, *clock, std::move(t));
  }
  void run(rt::Task<void> t) { sim_hid::run_virtual(io, *clock, std::move(t)); }
  void sleep(std::uint64_t ms) { run(zq_hid_device::delay_ms(ms)); }
};

// The frames the host sent to a node (output or feature reports), as "F6 05": without the report
// id and without trailing zeros.
inline std::vector<std::string> sent(const sim_hid::SimNode& node) {
  std::vector<std::string> out;
  for (const auto& e : node.wire_log())
    if (e.op == sim_hid::SimOp::Write || e.op == sim_hid::SimOp::SendFeature) out.push_back(sim_hid::payload_text(e));
  return out;
}

// Levels 0..31 with distinct nibbles: level i = i % 7 (each within the music feed's 0..6).
inline V music_levels() {
  V l(32);
  for (std::size_t i = 0; i < l.size(); ++i) l[i] = static_cast<std::uint8_t>(i % 7);
  return l;
}

}  // namespace families_test
