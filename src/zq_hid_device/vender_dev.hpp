#pragma once
// An opened vendor-defined interface: the source of a device's events.
#include <memory>
#include <mutex>
#include <optional>

#include "rt/result.hpp"
#include "zq_hid_device/bytes.hpp"
#include "zq_hid_device/device_info.hpp"
#include "zq_hid_device/hid_backend.hpp"
#include "zq_hid_device/zq_hid/report_filter.hpp"

namespace zq_hid_device {

struct VenderDev {
  ZQDeviceInfo info;
  InputReportFilter filter;  // the collection's input report ids, when the node is shared
  std::shared_ptr<std::mutex> device_mu = std::make_shared<std::mutex>();
  std::shared_ptr<HidHandle> device;
};

// Opens `info.hid_raw_path` under the HID library lock ("hidapi error: ..." on failure).
rt::Result<std::shared_ptr<VenderDev>> open_vender_dev(const ZQDeviceInfo& info);

// How long one read waits, so a read loop notices its release within this time.
inline constexpr int kVenderReadTimeoutMs = 250;

// One report: the whole 65-byte buffer, whatever count the library reports; nullopt when no
// report (of this collection) arrived within `timeout_ms`.
rt::Result<std::optional<Bytes>> read_vender_report(VenderDev& dev, int timeout_ms = kVenderReadTimeoutMs);

}  // namespace zq_hid_device
