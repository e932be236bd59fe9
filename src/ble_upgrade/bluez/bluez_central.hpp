#pragma once
// The Bluetooth LE central over BlueZ's D-Bus API: the ObjectManager tree for adapters, devices,
// GATT services and characteristics; Adapter1 discovery; Device1 Connect and ServicesResolved;
// GattCharacteristic1 WriteValue (type=command), StartNotify and PropertiesChanged(Value).
// Each object holds one bus connection of its own, whose signal thread feeds the notification
// streams; releasing the object ends the scan and the notification sessions it opened.
#include <chrono>
#include <memory>
#include <string>

#include "ble_upgrade/central.hpp"

namespace ble_upgrade {

struct BluezOptions {
  std::string bus_address;  // empty: the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured)
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds resolve_timeout{20000};  // until the peripheral's services are resolved
  std::chrono::milliseconds resolve_poll{20};
};

std::unique_ptr<BleCentral> make_bluez_central(BluezOptions options = {});

}  // namespace ble_upgrade
