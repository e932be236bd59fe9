#pragma once
// Status records kept by a device object: a 2.4 GHz keyboard's status (or one half of a
// receiver's), a receiver's status, and a BLE keyboard's status.
#include <cstdint>
#include <optional>
#include <string>

#include "zq_hid_device/bytes.hpp"

namespace zq_hid_device {

struct Status24 {
  bool is_ready_read = false;
  std::uint32_t battery = 0;
  bool is_online = false;
  bool is_write_finish = false;
  bool operator==(const Status24&) const = default;
};

struct DangleCommonStatus {
  std::optional<Status24> keyboard_status;
  std::optional<Status24> mouse_status;
  std::optional<std::uint32_t> keyboard_id;
  std::optional<std::uint32_t> mouse_id;
  bool operator==(const DangleCommonStatus&) const = default;
};

struct BleStatus {
  std::uint16_t value = 0;
  std::uint8_t battery = 0;
  std::optional<bool> is_online;
  bool operator==(const BleStatus&) const = default;
};

// One request in flight: its payload and when it was recorded (ms since the epoch).
struct PendingRequest {
  ByteVec bytes;
  std::uint64_t time = 0;
};

std::string debug(const Status24& s);
std::string debug(const DangleCommonStatus& s);
std::string debug(const BleStatus& s);

}  // namespace zq_hid_device
