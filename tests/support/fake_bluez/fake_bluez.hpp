#pragma once
// A BlueZ look-alike for tests: a private dbus-daemon of the test's own (so parallel tests never
// fight over the org.bluez name) and, on it, an org.bluez service with one adapter and scripted
// peripherals, each speaking the upgrade protocol through an OtaKeyboard. The service runs in
// the test process on its own connection and its own thread; every D-Bus object is created and
// every signal emitted on that thread.
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_bluez/ota_keyboard.hpp"

namespace fake_bluez {

// A private bus; stopped (by its process id) on destruction.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }
  bool ok() const { return pid_ > 0; }
  void stop();  // the bus goes away, as when the system's bus daemon restarts

 private:
  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
};

struct FakePeripheral {
  std::string address = "C0:FF:EE:00:00:01";
  std::optional<std::string> name = "RA DA DAD";
  std::optional<std::string> alias;  // defaults to the name
  bool with_service = true;
  // The notify characteristic only appears after this many connect calls.
  int notify_missing_connects = 0;
  // The link drops right after this many writes were answered (the GATT objects vanish).
  std::optional<std::size_t> disconnect_after_writes;
  OtaKeyboardOptions keyboard;
};

struct FakeBluezOptions {
  bool with_adapter = true;
  std::vector<FakePeripheral> peripherals{FakePeripheral{}};
  bool stop_discovery_fails = false;
  int discover_delay_ms = 0;
  int resolve_delay_ms = 5;
};

class FakeBluez {
 public:
  FakeBluez(const std::string& bus_address, FakeBluezOptions options);
  ~FakeBluez();
  FakeBluez(const FakeBluez&) = delete;
  FakeBluez& operator=(const FakeBluez&) = delete;

  // Calls the service received: "SetDiscoveryFilter", "StartDiscovery", "StopDiscovery",
  // "Connect <name>", "StartNotify", "WriteValue <hex list>".
  std::vector<std::string> log() const;
  bool logged(const std::string& entry) const;
  std::size_t count(const std::string& prefix) const;
  // What the keyboard of peripheral i received and noticed.
  Bytes received(std::size_t i = 0) const;
  std::vector<std::string> problems(std::size_t i = 0) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::thread loop_;
};

}  // namespace fake_bluez
