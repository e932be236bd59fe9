#pragma once
// The keyboard object of a keyboard reached over Bluetooth LE HID. Its commands go out as output
// reports (report id 6, added by the transport) and its answers come back as queued input
// reports. On top of that the keyboard speaks a framing of its own:
//   - a command sent with a wait carries the marker 0x55 in front;
//   - the host feeds (colour, audio levels) carry the header 0x56 0x0C and no checksum;
//   - byte 1 of an answer is 0x88 while the keyboard sleeps;
//   - the first two bytes of an answer are not part of it.
//
// The inner HID device object does the I/O, keeps the caches and the pending list, and is also
// the keyboard's event source (VenderApi): the manager files it as the keyboard's vendor entry.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "zq_hid_device/dev_api.hpp"
#include "zq_hid_device/zq_hid_device.hpp"

namespace zq_dev_api {

class BleHidDev final : public TovDevApi {
 public:
  static constexpr std::uint8_t kCommandMarker = 0x55;
  static constexpr std::uint8_t kFeedHeader0 = 0x56;
  static constexpr std::uint8_t kFeedHeader1 = 0x0C;
  static constexpr std::uint8_t kAsleep = 0x88;
  static constexpr const char* kSleepingText = "ble is sleeping !";

  explicit BleHidDev(std::shared_ptr<zq_hid_device::ZQHidDevice> device);
  // Opens the keyboard's collection (over the BLE transport, since its record carries `ble`).
  static rt::Result<std::shared_ptr<BleHidDev>> open(const ZQDeviceInfo& info);

  // The inner device, shared: the event source of the keyboard's vendor entry and what the
  // status loop reads and queries.
  const std::shared_ptr<zq_hid_device::ZQHidDevice>& device() const { return device_; }
  std::shared_ptr<VenderApi> event_source() const { return device_; }

  // The light type read from the keyboard on connect; Other until then. No device operation
  // reads it.
  LightType light_type();
  void set_light_type(LightType t);

  // ---- DevBase
  zq_hid_device::ZQHidDevice& hid_device() override { return *device_; }

  // ---- TovDevApi, where the keyboard differs from a wired one
  // 0x55 + payload, sent at once (a BLE device is never a 2.4 GHz one: no status wait).
  rt::Task<rt::Result<void>> write_wait(ByteVec payload, std::uint8_t check_sum_type) override;
  // The oldest queued answer without its first two bytes, or "ble is sleeping !".
  rt::Task<rt::Result<Bytes>> read_wait() override;
  // write_wait, 10 ms, read_wait; recorded as pending meanwhile so the feeds stand back.
  rt::Task<rt::Result<Bytes>> transact(ByteVec payload, std::uint8_t check_sum_type) override;
  // From the cache when it holds a non-zero id; otherwise GET_INFOR without a pending record.
  // Bit 31 stays as the keyboard sent it.
  rt::Task<rt::Result<std::uint32_t>> get_device_id() override;
  // 56 0C <SET_WINDOS> R G B, no checksum; nothing while a request is pending or the keyboard is
  // marked busy.
  rt::Task<rt::Result<void>> set_screen_colour(ByteVec rgb) override;
  // 56 0C <SET_AUDIO> and the packed levels, no checksum; nothing while a request is pending or
  // the keyboard is marked busy.
  rt::Task<rt::Result<void>> set_audio(ByteVec levels) override;

 private:
  std::mutex light_mu_;
  LightType light_type_{LightType::Kind::Other};
  const std::shared_ptr<zq_hid_device::ZQHidDevice> device_;
};

// The keyboard's audio frame: 30 bytes, 56 0C <cmd>, then byte k = level[2k-1] << 4 | level[2k-2]
// for k = 3 .. n/2 - 1 (the pair number is the frame position, so pairs 1 and 2 go unsent);
// the packing stops at the end of the frame.
ByteVec pack_ble_audio_frame(std::uint8_t cmd, std::span<const std::uint8_t> levels);

}  // namespace zq_dev_api
