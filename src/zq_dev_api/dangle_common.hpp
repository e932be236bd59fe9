#pragma once
// The device object of a wireless receiver, which carries a keyboard and a mouse behind it over
// 2.4 GHz. The host talks to the receiver's HID collection; a selection frame (0xF6) tells it
// which device behind it the next command is for (target 0 the keyboard, 1 the mouse, 2 both).
//
// The receiver's status record (the two halves' statuses and ids) lives in the contained HID
// device object; this object keeps the light pair: the light types of the keyboard and of the
// mouse, each empty until read.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "zq_hid_device/dev_api.hpp"
#include "zq_hid_device/zq_hid_device.hpp"

namespace zq_dev_api {

class DangleCommonDev final : public DangleApi {
 public:
  explicit DangleCommonDev(std::shared_ptr<zq_hid_device::ZQHidDevice> device);
  static rt::Result<std::shared_ptr<DangleCommonDev>> open(const ZQDeviceInfo& info);

  const std::shared_ptr<zq_hid_device::ZQHidDevice>& device() const { return device_; }

  // ---- DevBase
  zq_hid_device::ZQHidDevice& hid_device() override { return *device_; }

  // ---- DangleApi
  // A copy of the receiver status; absent until the first get_ids that queried the receiver.
  std::optional<DangleCommonStatus> hid_status() override;
  // The 0xF7 wait for a finished write, the target's selection, then the payload.
  rt::Task<rt::Result<void>> write_wait(ByteVec payload, std::uint8_t target,
                                        CheckSum check_sum_type) override;
  // The 0xF7 wait, 0xFC, then the answer. No target is selected.
  rt::Task<rt::Result<Bytes>> read_wait() override;
  // While the receiver is awake (within 5 s of a wait) it is left alone and the stored record
  // comes back. Otherwise one 0xF7 query replaces both halves' statuses, and the id of a half
  // that is present and has none yet is asked; a failed id query is printed and dropped.
  // Fails only when the 0xF7 query fails.
  rt::Task<rt::Result<std::optional<DangleCommonStatus>>> get_ids() override;
  rt::Task<rt::Result<Bytes>> get_led_param(std::uint8_t target) override;
  // The host feeds go out without status waits and are dropped (reported as success) while a
  // request is pending or the receiver is marked busy; they never wait on the mark.
  rt::Task<rt::Result<void>> set_screen_colour(ByteVec rgb, std::uint8_t target) override;
  rt::Task<rt::Result<void>> set_audio(ByteVec levels, std::uint8_t target) override;
  void set_status(LightPair pair) override;
  LightPair get_status() override;
  LightPair set_status_half(LightHalf half, std::optional<LightType> t) override;

 private:
  std::mutex pair_mu_;
  LightPair light_pair_;
  const std::shared_ptr<zq_hid_device::ZQHidDevice> device_;
};

}  // namespace zq_dev_api
