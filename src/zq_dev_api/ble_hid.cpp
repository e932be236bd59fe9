/*
 * Turns payloads into the keyboard's framed reports and strips its answers back to their content,
 * leaving the I/O to the inner device. A request passes through write_wait() and then read_wait();
 * transact() joins the two and records the payload as pending in the inner device. The colour and
 * audio feeds look at that record first and drop their value while a request is open.
 */
#include "zq_dev_api/ble_hid.hpp"

#include "rt/clock.hpp"

namespace zq_dev_api {

namespace {
constexpr std::uint8_t kGetInfor = 0x8F;  // sent as this fixed value, whatever the table says
constexpr const char* kShortAnswer = "ble answer too short";
}  // namespace

ByteVec pack_ble_audio_frame(std::uint8_t cmd, std::span<const std::uint8_t> levels) {
  // The header shifted the positions but not the pair numbers: byte k carries pair k, so pairs
  // 1 and 2 never go out. That is the keyboard's wire format; keep it.
  const std::uint8_t header[] = {BleHidDev::kFeedHeader0, BleHidDev::kFeedHeader1, cmd};
  return pack_audio_levels(header, levels);
}

BleHidDev::BleHidDev(std::shared_ptr<zq_hid_device::ZQHidDevice> device)
    : device_(std::move(device)) {}

rt::Result<std::shared_ptr<BleHidDev>> BleHidDev::open(const ZQDeviceInfo& info) {
  auto d = zq_hid_device::open_hid_device(info);
  // A failed open returns here, so the object below is built only around a device that opened.
  DRIVER_TRY(d);
  return std::make_shared<BleHidDev>(std::move(d.value()));
}

LightType BleHidDev::light_type() {
  // This mutex covers the light type alone; callers get a copy that later changes do not touch.
  std::lock_guard l(light_mu_);
  return light_type_;
}

void BleHidDev::set_light_type(LightType t) {
  std::lock_guard l(light_mu_);
  light_type_ = t;
}

rt::Task<rt::Result<void>> BleHidDev::write_wait(ByteVec payload, CheckSum check_sum_type) {
  ByteVec frame;
  frame.reserve(payload.size() + 1);
  frame.push_back(kCommandMarker);
  frame.insert(frame.end(), payload.begin(), payload.end());
  auto op = device_->write_wait_fb(std::move(frame), check_sum_type);
  auto r = co_await std::move(op);
  co_return r;
}

rt::Task<rt::Result<Bytes>> BleHidDev::read_wait() {
  auto op = device_->read_wait_fb();
  auto r = co_await std::move(op);
  if (!r) co_return r;
  const Bytes& a = r.value();
  // The length is checked before byte 1 is read and two bytes are cut off. An answer of exactly
  // two bytes is accepted and yields an empty result.
  if (a.size() < 2) co_return rt::Err(kShortAnswer);
  if (a[1] == kAsleep) co_return rt::Err(kSleepingText);
  co_return a.slice(2);
}

rt::Task<rt::Result<Bytes>> BleHidDev::transact(ByteVec payload, CheckSum check_sum_type) {
  auto t = rt::now_ms();
  // Recorded before the first await, so a feed that runs while the write is suspended already sees
  // the request. The payload and this time together name the record, so both removals below must
  // pass the same pair.
  device_->push_pending(payload, t);
  auto w_op = write_wait(payload, check_sum_type);
  auto w = co_await std::move(w_op);
  if (!w) {
    device_->remove_pending(payload, t);
    co_return std::move(w).failure();
  }
  co_await rt::delay_ms(10);
  auto r = co_await read_wait();
  // Removed before the result is looked at, so a failed or sleeping answer also lets the feeds
  // resume.
  device_->remove_pending(payload, t);
  co_return r;
}

rt::Task<rt::Result<std::uint32_t>> BleHidDev::get_device_id() {
  // A cached zero counts as no id, so the keyboard is asked again.
  if (auto cached = device_->device_id_cache(); cached && *cached != 0) co_return *cached;
  auto w_op = write_wait(ByteVec{kGetInfor}, CheckSum::Sum7);
  auto w = co_await std::move(w_op);
  DRIVER_CO_TRY(w);
  auto r = co_await read_wait();
  DRIVER_CO_TRY(r);
  const Bytes& a = r.value();
  if (a.size() < 5) co_return rt::Err(kShortAnswer);
  // Little-endian from byte 1; byte 0 is skipped. For example, bytes 1 to 4 of 34 12 00 80 give
  // 0x80001234. Widening to 32 bits unsigned first keeps the top byte's shift out of the sign bit
  // of an int.
  const std::uint32_t id =
      static_cast<std::uint32_t>(a[1]) | static_cast<std::uint32_t>(a[2]) << 8 |
      static_cast<std::uint32_t>(a[3]) << 16 | static_cast<std::uint32_t>(a[4]) << 24;
  device_->set_device_id_cache(id);
  co_return id;
}

rt::Task<rt::Result<void>> BleHidDev::set_screen_colour(ByteVec rgb) {
  // Host feeds never queue: a colour never lands between a request and its answer. Nor do they
  // wait: a keyboard marked busy skips this value.
  if (device_->has_pending() || device_->is_busy()) co_return rt::ok();
  ByteVec frame{kFeedHeader0, kFeedHeader1, get_cmd_list().FEA_CMD_SET_WINDOS};
  frame.insert(frame.end(), rgb.begin(), rgb.end());
  auto op = device_->send_with_checksum(std::move(frame), CheckSum::None,
                                        zq_hid_device::ZQHidDevice::OnBusy::Skip);
  auto r = co_await std::move(op);
  co_return zq_hid_device::feed_outcome(std::move(r));
}

rt::Task<rt::Result<void>> BleHidDev::set_audio(ByteVec levels) {
  // Checked before the frame is built, so a skipped value costs no packing and reports success.
  if (device_->has_pending() || device_->is_busy()) co_return rt::ok();
  auto op =
      device_->send_with_checksum(pack_ble_audio_frame(get_cmd_list().FEA_CMD_SET_AUDIO, levels),
                                  CheckSum::None, zq_hid_device::ZQHidDevice::OnBusy::Skip);
  auto r = co_await std::move(op);
  co_return zq_hid_device::feed_outcome(std::move(r));
}

}  // namespace zq_dev_api
