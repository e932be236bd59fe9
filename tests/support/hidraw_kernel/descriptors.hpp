#pragma once
// HID report descriptors as the simulated devices declare them, and the devices themselves
// (their USB interfaces or Bluetooth LE node), each with the firmware model that answers it.
//
// The layouts follow what such devices ship: a boot keyboard interface, an interface whose
// top-level collections are told apart by report ids (keyboard, consumer control, system
// control, the vendor event collection), and a vendor command interface whose collection has
// one 64-byte feature report without an id.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/sim_hid/firmware_model.hpp"

namespace hidraw_sim {

using Bytes = std::vector<std::uint8_t>;

// Writes a descriptor item by item (short items, the smallest data size that holds the value).
class Descriptor {
 public:
  enum Kind : std::uint8_t { Physical = 0x00, Application = 0x01, Logical = 0x02 };
  static constexpr std::uint16_t kData = 0x00, kConstant = 0x01, kVariable = 0x02;

  Descriptor& usage_page(std::uint16_t page) { return item(0x04, page); }
  Descriptor& usage(std::uint16_t u) { return item(0x08, u); }
  Descriptor& usage_min(std::uint16_t u) { return item(0x18, u); }
  Descriptor& usage_max(std::uint16_t u) { return item(0x28, u); }
  Descriptor& logical_min(std::int32_t v) { return signed_item(0x14, v); }
  Descriptor& logical_max(std::int32_t v) { return signed_item(0x24, v); }
  // Any 32-bit value, as firmware may declare it (hid-core refuses sizes above 256 bits and
  // counts above 12,288; see kernel.hpp).
  Descriptor& report_size(std::uint32_t bits) { return item(0x74, bits); }
  Descriptor& report_count(std::uint32_t n) { return item(0x94, n); }
  Descriptor& report_id(std::uint8_t id) { return item(0x84, id); }
  Descriptor& collection(Kind k) { return item(0xA0, k); }
  Descriptor& end_collection() {
    bytes_.push_back(0xC0);
    return *this;
  }
  Descriptor& input(std::uint16_t flags) { return item(0x80, flags); }
  Descriptor& output(std::uint16_t flags) { return item(0x90, flags); }
  Descriptor& feature(std::uint16_t flags) { return item(0xB0, flags); }
  // `count` bytes of vendor data under one usage: report size 8, logical 0..255.
  Descriptor& bytes_of(std::uint16_t u, std::uint16_t count) {
    return usage(u).logical_min(0).logical_max(255).report_size(8).report_count(count);
  }
  Descriptor& append(const Bytes& raw) {
    bytes_.insert(bytes_.end(), raw.begin(), raw.end());
    return *this;
  }

  const Bytes& bytes() const { return bytes_; }
  operator Bytes() const { return bytes_; }  // NOLINT: a descriptor is its bytes

 private:
  // Every item carries at least one data byte (a main item with value 0 too).
  Descriptor& item(std::uint8_t prefix, std::uint32_t value);
  Descriptor& signed_item(std::uint8_t prefix, std::int32_t value);
  Bytes bytes_;
};

// Interface 0 of a keyboard or receiver: the boot keyboard, no report ids.
Bytes boot_keyboard_descriptor();
// Interface 1 of a keyboard: keyboard (id 1), consumer control (2), system control (3), and two
// vendor collections with one usage pair, 0xFFFF:0x0001: settings data (id 4) and the device's
// events (id 5, 64 bytes).
Bytes keyboard_events_descriptor();
// The vendor command collection of a keyboard, receiver or boot-mode device: one feature report
// of `feature_bytes` bytes without an id, and an input report of 64 bytes.
Bytes vendor_command_descriptor(std::uint16_t usage_page, std::uint16_t usage,
                                std::uint16_t feature_bytes = 64);
// Interface 1 of a receiver: a mouse whose application collection holds a pointer collection
// (id 1), consumer control (id 2), and the receiver's vendor events 0xFFFE:0x0001 (id 5).
Bytes receiver_events_descriptor();
// A Bluetooth LE keyboard: keyboard (id 1), consumer control (id 2), and its vendor collection
// `vendor_page`:0x0202 with input report 6 (64 bytes) and output report 6 (66 bytes).
Bytes ble_keyboard_descriptor(std::uint16_t vendor_page);

enum class Bus : std::uint16_t { Usb = 0x03, Bluetooth = 0x05 };

struct InterfaceSpec {
  int number = 0;  // bInterfaceNumber
  Bytes descriptor;
  std::shared_ptr<sim_hid::FirmwareModel> model;  // nullptr: takes every report, answers zeros
  // Firmware that stalls a feature transfer (set or get) whose length is not the one its
  // descriptor declares for the report id, as many USB stacks do. Other firmware takes any
  // length and answers a get with what its model gives, whatever its descriptor declares.
  bool checks_feature_length = false;
};

struct DeviceSpec {
  Bus bus = Bus::Usb;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::string manufacturer;
  std::string product;
  std::string serial;  // USB: the serial string (HID_UNIQ); Bluetooth: the device address
  std::uint16_t bcd_device = 0x0100;
  std::vector<InterfaceSpec> interfaces;  // Bluetooth: exactly one
};

// The devices of the built-in table (placeholder ids), each as it is plugged.
// A wired or 2.4 GHz keyboard: interfaces 0 (boot keyboard), 1 (events), 2 (commands, answered
// by `model`, with a firmware that checks feature lengths).
DeviceSpec usb_keyboard(std::shared_ptr<sim_hid::FirmwareModel> model, std::uint16_t pid = 0x0401);
// A wireless receiver: interfaces 0 (boot keyboard), 1 (mouse and events), 2 (commands).
DeviceSpec usb_receiver(std::shared_ptr<sim_hid::FirmwareModel> model, std::uint16_t pid = 0x5001);
// A Bluetooth LE keyboard: one node; `vendor_page` 0xFF55 (pid 0x6001) or 0xFF66 (pid 0x6101).
DeviceSpec ble_keyboard(std::shared_ptr<sim_hid::FirmwareModel> model,
                        std::uint16_t vendor_page = 0xFF55);
// A device in boot mode: one interface, vendor page 0xFF01 usage 1.
DeviceSpec boot_device(std::shared_ptr<sim_hid::FirmwareModel> model, std::uint16_t pid = 0x7001);

// What the kernel's HID core knows of a descriptor: whether reports carry ids, and the length
// of each report (bytes after the id) by type and id. Written apart from the service's parser
// so the harness does not judge the service by the service's own reading.
struct ReportLayout {
  bool numbered = false;
  std::vector<std::pair<std::uint8_t, std::size_t>> input, output, feature;  // (id, bytes)
  // nullopt when the type declares no such id.
  static std::optional<std::size_t> find(const std::vector<std::pair<std::uint8_t, std::size_t>>& v,
                                         std::uint8_t id);
};
ReportLayout report_layout(const Bytes& descriptor);

}  // namespace hidraw_sim
