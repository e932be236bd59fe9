/*
 * Answers the upgrade task's Bluetooth calls from a list of described devices and logs the calls a
 * test may want to count. A test fills FakeWorld's devices, calls init() to build a keyboard model
 * for each, and then lets the task create a FakeCentral on the shared world. A device's position
 * in the list is its peripheral id, which leads back to its description, model and discovery
 * count. Writes go to the model, whose answers come back through the central's own stream. The
 * world outlives the central, so its log and models can be read after the run.
 */
#pragma once
// An in-process Bluetooth LE central over OtaKeyboard models: the upgrade task runs against it
// without any bus. A keyboard's answers are queued on the notification stream before the write
// returns, so every answer arrives before it is awaited.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ble_upgrade/central.hpp"
#include "ble_upgrade/protocol.hpp"
#include "fake_bluez/ota_keyboard.hpp"

namespace ble_upgrade::testing {

struct FakeDevice {
  // The default is the exact name the search accepts; nullopt gives a record without a name,
  // unlike `with_properties = false`, which gives no record.
  std::optional<std::string> name = "RA DA DAD";
  bool with_properties = true;
  bool with_service = true;
  int notify_missing_discoveries =
      0;  // the notify characteristic shows from the discovery after these
  fake_bluez::OtaKeyboardOptions keyboard;
};

inline FakeDevice named(std::optional<std::string> name) {
  FakeDevice d;
  d.name = std::move(name);
  return d;
}
inline FakeDevice without_record() {
  FakeDevice d;
  d.with_properties = false;
  return d;
}

// What every central opened on it shares, and what the test inspects afterwards.
struct FakeWorld {
  bool with_adapter = true;
  std::vector<FakeDevice> devices{FakeDevice{}};
  std::optional<std::string> stop_scan_error;
  std::optional<std::string> connect_error;
  // Atomic because the test thread clears it while a connect on another thread is polling it.
  std::atomic<bool> hold_connect{false};  // a connect waits while this is set

  // Guards the log, the discovery counts and the keyboard models during writes. The settings above
  // are plain fields, to be set before a run starts.
  std::mutex m;
  std::vector<std::string>
      log;  // "open", "start_scan", "stop_scan", "connect <i>", "subscribe", "write"
  // Runs parallel to `devices`: entry i is the model behind peripheral id i.
  std::vector<fake_bluez::OtaKeyboard> keyboards;
  std::vector<int> discoveries;

  // Call after `devices` is complete and before a run, otherwise the `at()` lookups by id throw.
  // The log is kept, so counts carry on across a second init().
  void init() {
    keyboards.clear();
    discoveries.assign(devices.size(), 0);
    for (const auto& d : devices) keyboards.emplace_back(d.keyboard);
  }
  void note(std::string s) {
    std::lock_guard l(m);
    log.push_back(std::move(s));
  }
  // Matches whole entries, so "connect 1" does not count "connect 10", and scan entries need their
  // adapter name.
  std::size_t count(const std::string& entry) {
    std::lock_guard l(m);
    std::size_t n = 0;
    for (const auto& e : log) n += e == entry;
    return n;
  }
};

class FakeCentral final : public BleCentral {
 public:
  explicit FakeCentral(std::shared_ptr<FakeWorld> w) : w_(std::move(w)) { w_->note("open"); }
  // Closing the stream lets a reader still waiting on it finish once the central is gone.
  ~FakeCentral() override { stream_.close(); }

  rt::Result<std::vector<std::string>> adapters() override {
    if (!w_->with_adapter) return std::vector<std::string>{};
    // Two adapters, so a test can tell which one was picked from the name in the scan entries.
    return std::vector<std::string>{"hci0", "hci1"};
  }
  rt::Result<void> start_scan(const std::string& a) override {
    w_->note("start_scan " + a);
    return rt::ok();
  }
  rt::Result<void> stop_scan(const std::string& a) override {
    w_->note("stop_scan " + a);
    // Logged before the error is returned, so a failing stop still counts as an attempt.
    if (w_->stop_scan_error) return rt::Err(*w_->stop_scan_error);
    return rt::ok();
  }
  rt::Result<std::vector<BlePeripheral>> peripherals(const std::string&) override {
    std::vector<BlePeripheral> out;
    for (std::size_t i = 0; i < w_->devices.size(); ++i) {
      const auto& d = w_->devices[i];
      BlePeripheral p{std::to_string(i), std::nullopt};
      if (d.with_properties) p.properties = PeripheralProperties{d.name};
      out.push_back(std::move(p));
    }
    return out;
  }
  rt::Result<void> connect(const std::string& id) override {
    // Logged before the hold and the error, so the count covers attempts, not successes.
    w_->note("connect " + id);
    while (w_->hold_connect) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (w_->connect_error) return rt::Err(*w_->connect_error);
    return rt::ok();
  }
  rt::Result<void> discover_services(const std::string& id) override {
    std::lock_guard l(w_->m);
    ++w_->discoveries.at(std::stoul(id));
    return rt::ok();
  }
  std::vector<BleService> services(const std::string& id) override {
    const std::size_t i = std::stoul(id);
    const auto& d = w_->devices.at(i);
    // An unrelated service comes first, so taking the first entry instead of comparing UUIDs would
    // fail.
    std::vector<BleService> out{BleService{"battery", "0000180f-0000-1000-8000-00805f9b34fb", {}}};
    if (!d.with_service) return out;
    BleService s{"ota", std::string(OTA_SERVICE_UUID), {}};
    s.characteristics.push_back(BleCharacteristic{"w" + id, std::string(OTA_WRITE_UUID)});
    std::lock_guard l(w_->m);
    // With a value of 2, discoveries one and two leave the characteristic out and the third shows
    // it; with 0 the first already does.
    if (w_->discoveries.at(i) > d.notify_missing_discoveries) {
      s.characteristics.push_back(BleCharacteristic{"n" + id, std::string(OTA_NOTIFY_UUID)});
    }
    out.push_back(std::move(s));
    return out;
  }
  rt::Result<void> subscribe(const std::string&, const BleCharacteristic& c) override {
    w_->note("subscribe " + c.id);
    return rt::ok();
  }
  // The caller gets a copy while later writes push into the member, which relies on copies sharing
  // one queue.
  rt::Result<NotificationStream> notifications(const std::string&) override { return stream_; }
  rt::Result<void> write_without_response(const std::string& id, const BleCharacteristic&,
                                          std::vector<std::uint8_t> bytes) override {
    std::vector<fake_bluez::Bytes> answers;
    {
      // The lock covers the log entry and the model together; the answers are pushed after it is
      // released.
      std::lock_guard l(w_->m);
      w_->log.push_back("write");
      answers = w_->keyboards.at(std::stoul(id)).on_write(bytes);
    }
    for (auto& a : answers)
      stream_.push(BleNotification{std::string(OTA_NOTIFY_UUID), std::move(a)});
    return rt::ok();
  }

 private:
  std::shared_ptr<FakeWorld> w_;
  NotificationStream stream_;
};

}  // namespace ble_upgrade::testing
