#pragma once
// The transport of a USB collection (wired, or through a 2.4 GHz receiver): command frames go
// out as feature reports with report id 0 and answers come back as feature reports.
#include <memory>
#include <mutex>

#include "zq_hid_device/device_info.hpp"
#include "zq_hid_device/hid_backend.hpp"
#include "zq_hid_device/zq_hid/hid_transport.hpp"

namespace zq_hid_device {

class HidNormal final : public HidTransport {
 public:
  HidNormal(ZQDeviceInfo info, std::unique_ptr<HidHandle> device);
  ~HidNormal() override;  // closes the device

  // 00 + payload as a feature report.
  rt::Result<void> send_report(std::span<const std::uint8_t> payload) override;
  // Bytes 1 to 64 of a 65-byte feature report read, whatever count the library reports.
  rt::Task<rt::Result<Bytes>> recv_report() override;
  // 06 + payload as an output report.
  rt::Result<void> write_raw(std::span<const std::uint8_t> payload) override;
  // Bytes 1 to 65 of a 66-byte input read with a 1000 ms time-out (all zero after a time-out).
  rt::Result<Bytes> read_raw() override;
  // Only BLE keyboards report key events through their transport.
  void set_sender(VenderSender sender) override;

  const ZQDeviceInfo& info() const { return info_; }

 private:
  ZQDeviceInfo info_;
  std::mutex mu_;
  std::unique_ptr<HidHandle> device_;
};

// Opens `info.hid_raw_path` under the HID library lock.
rt::Result<std::shared_ptr<HidNormal>> open_hid_normal(const ZQDeviceInfo& info);

}  // namespace zq_hid_device
