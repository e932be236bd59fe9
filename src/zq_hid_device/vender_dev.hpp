#pragma once
// An opened vendor-defined interface: the source of a device's events.
#include <memory>
#include <mutex>
#include <optional>

#include "rt/result.hpp"
#include "zq_hid_device/bytes.hpp"
#include "zq_hid_device/device_info.hpp"
#include "zq_hid_device/hid_backend.hpp"

namespace zq_hid_device {

struct VenderDev {
  ZQDeviceInfo info;
  std::shared_ptr<std::mutex> device_mu = std::make_shared<std::mutex>();
  std::shared_ptr<HidHandle> device;
};

// Opens the collection under the HID library lock ("hidapi error: ..." on failure); its reads
// give only the collection's own input reports where the node serves several.
rt::Result<std::shared_ptr<VenderDev>> open_vender_dev(const ZQDeviceInfo& info);

// How long one read waits, so a read loop notices its release within this time.
inline constexpr int kVenderReadTimeoutMs = 250;

// One report: the whole 65-byte buffer, whatever count the library reports; nullopt when no
// report arrived within `timeout_ms`.
rt::Result<std::optional<Bytes>> read_vender_report(VenderDev& dev,
                                                    int timeout_ms = kVenderReadTimeoutMs);

}  // namespace zq_hid_device
