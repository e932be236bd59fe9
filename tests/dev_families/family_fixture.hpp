/*
 * Stands a simulated HID backend and a virtual time source in for the real ones, then lets a test
 * plug in a firmware model, open it as a device, run a coroutine to its end and read back the
 * feature reports. One clock feeds both the device code and the simulator's log, so the recorded
 * times line up with the protocol's pauses. The usual order is plug, open, run, sent, with the
 * info that plug returned handed to open and sent.
 */
#pragma once
// Devices opened through the HID library on simulated nodes, with the protocol's pauses on a
// virtual clock and the frames each node received, with their times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/sim_hid/models_keyboard.hpp"
#include "tests/support/sim_hid/sim_hid_backend.hpp"
#include "tests/support/sim_hid/virtual_clock.hpp"
#include "zq_hid_device/zq_hid.hpp"
#include "zq_hid_device/zq_hid_device.hpp"

struct SentFrame {
  std::uint64_t at;  // virtual ms
  std::string hex;   // the frame after its report id, trailing zeros dropped
};

struct FamilyTest : ::testing::Test {
  std::shared_ptr<sim_hid::VirtualClock> clock = std::make_shared<sim_hid::VirtualClock>();
  boost::asio::io_context io;
  std::shared_ptr<sim_hid::SimHidBackend> sim = std::make_shared<sim_hid::SimHidBackend>();
  std::vector<zq_hid_device::ZQDeviceInfo> failures;
  // Grows with each plug, so the nodes of one test get distinct paths: /dev/hidraw1, then
  // /dev/hidraw2.
  int next_node = 1;

  void SetUp() override {
    zq_hid_device::set_time_source(clock);
    // The lambda holds its own shared_ptr, so the clock lives as long as the simulator may ask it
    // for the time.
    sim->set_clock([c = clock] { return std::chrono::nanoseconds(std::chrono::milliseconds(c->now_ms())); });
    zq_hid_device::install_hid_backend(sim);
    // The handler captures this, so TearDown has to clear it before the fixture and its failures
    // vector go away.
    zq_hid_device::set_transfer_failure_handler([this](const zq_hid_device::ZQDeviceInfo& i) { failures.push_back(i); });
  }
  void TearDown() override {
    zq_hid_device::set_transfer_failure_handler(nullptr);
    zq_hid_device::set_time_source(nullptr);
  }

  template <class T>
  T run(rt::Task<T> t) {
    return sim_hid::run_virtual(io, *clock, std::move(t));
  }

  zq_hid_device::ZQDeviceInfo plug(std::shared_ptr<sim_hid::FirmwareModel> model,
                                   zq_hid_device::DevType type = zq_hid_device::DevType::Normal,
                                   std::optional<bool> dangle = std::nullopt, std::uint16_t usage_page = 0xFF00,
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
    // Names one collection of the node by usage page and usage; hid_raw_path names the node itself
    // and is what sent looks it up by.
    info.path = zq_hid_device::collection_path(spec.path, usage_page, usage);
    info.dangle_common = dangle;
    return info;
  }

  std::shared_ptr<zq_hid_device::ZQHidDevice> open(const zq_hid_device::ZQDeviceInfo& info) {
    auto d = zq_hid_device::open_hid_device(info);
    EXPECT_TRUE(d.ok()) << d.error();
    return d.value();
  }

  std::vector<SentFrame> sent(const zq_hid_device::ZQDeviceInfo& info) {
    std::vector<SentFrame> out;
    for (const auto& e : sim->node(info.hid_raw_path)->wire_log()) {
      if (e.op != sim_hid::SimOp::SendFeature) continue;
      std::span<const std::uint8_t> b(e.bytes);
      // Times are cut to whole milliseconds. subspan(1) skips the report id, so a logged frame
      // must hold at least one byte.
      out.push_back({static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(e.at).count()),
                     sim_hid::hex_frame(b.subspan(1))});
    }
    return out;
  }

  static std::vector<std::string> hexes(const std::vector<SentFrame>& f) {
    std::vector<std::string> out;
    for (auto& x : f) out.push_back(x.hex);
    return out;
  }
};
