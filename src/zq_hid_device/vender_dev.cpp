/*
 * Opens one collection and polls it for input reports. The library guard lasts until the opening
 * function returns; reads take only the device's own mutex, so a waiting read does not hold the
 * library lock.
 */
#include "zq_hid_device/vender_dev.hpp"

#include "zq_hid_device/zq_hid.hpp"

namespace zq_hid_device {

rt::Result<std::shared_ptr<VenderDev>> open_vender_dev(const ZQDeviceInfo& info) {
  auto api = hid_api();
  DRIVER_TRY(api);
  auto h = api->open_collection(info);
  DRIVER_TRY(h);
  auto dev = std::make_shared<VenderDev>();
  dev->info = info;
  dev->device = std::move(h.value());
  return dev;
}

rt::Result<std::optional<Bytes>> read_vender_report(VenderDev& dev, int timeout_ms) {
  ByteVec buf(65, 0);
  int n;
  {
    std::lock_guard l(*dev.device_mu);
    // The mutex stays held for the whole wait, so another user of the handle may wait up to
    // timeout_ms.
    n = dev.device->read_timeout(buf, timeout_ms);
    if (n < 0) return rt::Err(hidapi_error_text(dev.device->error()));
  }
  if (n == 0) return std::optional<Bytes>{};
  return std::optional<Bytes>(Bytes(std::move(buf)));
}

}  // namespace zq_hid_device
