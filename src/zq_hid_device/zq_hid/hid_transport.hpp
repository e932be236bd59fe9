#pragma once
// A transport moves raw reports between the HID device object and one opened collection. It
// knows report ids and report kinds, nothing of frames, checksums or commands.
#include <cstdint>
#include <memory>
#include <span>

#include "rt/result.hpp"
#include "rt/runtime.hpp"
#include "zq_hid_device/bytes.hpp"
#include "zq_hid_device/vender_msg.hpp"

namespace zq_hid_device {

// Shared by the device object's tasks: every operation locks what it touches.
class HidTransport {
 public:
  virtual ~HidTransport() = default;
  virtual rt::Result<void> send_report(std::span<const std::uint8_t> payload) = 0;
  // Asynchronous because the BLE transport waits for a queued answer; it never blocks a worker.
  virtual rt::Task<rt::Result<Bytes>> recv_report() = 0;
  virtual rt::Result<void> write_raw(std::span<const std::uint8_t> payload) = 0;
  virtual rt::Result<Bytes> read_raw() = 0;
  virtual void set_sender(VenderSender sender) = 0;
};

}  // namespace zq_hid_device
