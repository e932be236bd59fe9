#pragma once
// The device interfaces. The manager and the request handlers hold every opened device behind
// one of these, never as a concrete type. Operations that talk to the device return a task the
// caller awaits, keeping its shared pointer to the device alive meanwhile; the others complete
// at once. Default bodies are those of the wired and 2.4 GHz keyboard; families override what
// they do differently.
//
// They live beside the HID device object because it implements them for wired and 2.4 GHz
// keyboards and boot-mode devices, and their default bodies run on it; the families above
// (src/zq_dev_api) implement them too. They keep the families' namespace, zq_dev_api.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "rt/broadcast.hpp"
#include "rt/result.hpp"
#include "rt/runtime.hpp"
#include "zq_hid_device/bytes.hpp"
#include "zq_hid_device/check_sum.hpp"
#include "zq_hid_device/dev_status.hpp"
#include "zq_hid_device/device_info.hpp"
#include "zq_hid_device/light_type.hpp"
#include "zq_hid_device/vender_msg.hpp"
#include "zq_usb_detect/cmd_list.hpp"

namespace zq_hid_device {
class ZQHidDevice;
}

namespace zq_dev_api {

using zq_hid_device::Bytes;
using zq_hid_device::ByteVec;
using zq_hid_device::CheckSum;
using zq_hid_device::DangleCommonStatus;
using zq_hid_device::Status24;
using zq_hid_device::ZQDeviceInfo;

// Operations 1 to 5 of every device interface.
class DevBase {
 public:
  virtual ~DevBase() = default;
  // The object that does the device's I/O and carries its record and caches.
  virtual zq_hid_device::ZQHidDevice& hid_device() = 0;
  virtual void set_busy(bool busy);
  virtual bool is_busy();
  // One frame, no wait for an acknowledgement.
  virtual rt::Task<rt::Result<void>> send(ByteVec payload, CheckSum check_sum_type);
  // One answer.
  virtual rt::Task<rt::Result<Bytes>> recv();
};

// The keyboard interface: wired and 2.4 GHz keyboards (ZQHidDevice) and BLE keyboards.
class TovDevApi : public virtual DevBase {
 public:
  virtual const CMDList& get_cmd_list();
  virtual rt::Task<rt::Result<void>> write_wait(ByteVec payload, CheckSum check_sum_type);
  virtual rt::Task<rt::Result<Bytes>> read_wait();
  virtual rt::Task<rt::Result<Bytes>> transact(ByteVec payload, CheckSum check_sum_type);
  // Empty for a device that has no status to give.
  virtual rt::Task<rt::Result<std::optional<Status24>>> get_status24();
  virtual rt::Task<rt::Result<std::uint32_t>> get_device_id();
  virtual rt::Task<rt::Result<Bytes>> get_led_param();
  virtual rt::Task<rt::Result<void>> set_screen_colour(ByteVec rgb);
  virtual rt::Task<rt::Result<void>> set_audio(ByteVec levels);
  virtual LightType light_type_from_report(Bytes answer);
};

// One half of a receiver's light pair.
enum class LightHalf : std::uint8_t { Keyboard, Mouse };

// The wireless-receiver interface; its bodies belong to the receiver family, except the
// defaults below.
class DangleApi : public virtual DevBase {
 public:
  virtual const CMDList& get_cmd_list();
  virtual std::optional<DangleCommonStatus> hid_status() = 0;
  virtual rt::Task<rt::Result<void>> write_wait(ByteVec payload, std::uint8_t target,
                                                CheckSum check_sum_type) = 0;
  virtual rt::Task<rt::Result<Bytes>> read_wait() = 0;
  virtual rt::Task<rt::Result<std::optional<DangleCommonStatus>>> get_ids() = 0;
  virtual rt::Task<rt::Result<Bytes>> get_led_param(std::uint8_t target) = 0;
  virtual rt::Task<rt::Result<void>> set_screen_colour(ByteVec rgb, std::uint8_t target) = 0;
  virtual rt::Task<rt::Result<void>> set_audio(ByteVec levels, std::uint8_t target) = 0;
  virtual LightType light_type_from_report(Bytes answer);
  virtual void set_status(LightPair pair) = 0;
  virtual LightPair get_status() = 0;
  // Replaces one half of the light pair, keeps the other, and returns the pair as stored. The
  // receiver does this under its pair's lock, so simultaneous updates of the two halves cannot
  // lose one; this default (read, then write) is for objects without such a lock.
  virtual LightPair set_status_half(LightHalf half, std::optional<LightType> t);
};

// A device in boot mode.
class BootApi : public virtual DevBase {
 public:
  virtual rt::Task<rt::Result<void>> boot_action();
};

// An event source: a vendor interface, or the HID device object of a BLE keyboard.
class VenderApi {
 public:
  virtual ~VenderApi() = default;
  // The source sends its events on `sender` from now on.
  virtual void start(zq_hid_device::VenderSender sender) = 0;
  virtual const ZQDeviceInfo& inner() = 0;
  // `handler` runs once, on the source's own thread, when the source stops for good because its
  // interface failed (it was unplugged), never when the source is released. Set it before
  // start. A source whose failure shows elsewhere (a BLE keyboard's, in its transfers) keeps
  // this default and never calls it.
  virtual void set_gone_handler(std::function<void()> handler) { (void)handler; }
  // Its listing let go of the source, which may happen before its last holder goes: from now on
  // it sends nothing it reads, and its loops end. A BLE keyboard's source keeps this default.
  virtual void let_go() {}
};

// The default mapping of a light-parameter answer: byte 1 is 0x14 Music1, 0x15 Screen(0),
// 0x16 Music2, anything else (or a too short answer) Other.
LightType light_type_from_answer(const Bytes& answer);

// A packed audio frame: 30 bytes, the header first, then byte k, from the header's end up to
// n/2 - 1 (and the frame's end), holds level[2k-1] in the high nibble and level[2k-2] in the low
// one. The pair number is the byte's place in the frame, header included.
inline constexpr std::size_t kAudioFrameLen = 30;
ByteVec pack_audio_levels(std::span<const std::uint8_t> header,
                          std::span<const std::uint8_t> levels);

// The packed audio frame of 2.4 GHz devices: the header is the command.
ByteVec pack_audio_frame(std::uint8_t cmd, std::span<const std::uint8_t> levels);

// The host feed frames, written as they are (no pending mark, no answer read, no wait on a busy
// mark: a device marked busy gets nothing and the result says so, see feed_outcome): the colour
// after its command, checksum type 0; the audio levels packed (checksum type 2) or, when
// `packed` is false, after the command and seven zero bytes (checksum type 0).
rt::Task<rt::Result<void>> send_colour_frame(zq_hid_device::ZQHidDevice& dev, std::uint8_t cmd,
                                             ByteVec rgb);
rt::Task<rt::Result<void>> send_audio_frame(zq_hid_device::ZQHidDevice& dev, std::uint8_t cmd,
                                            ByteVec levels, bool packed);

}  // namespace zq_dev_api
