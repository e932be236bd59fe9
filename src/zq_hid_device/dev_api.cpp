/*
 * Supplies the default bodies of the device interfaces by passing work to the object hid_device()
 * returns. Requests that expect an answer go through a transact call, while host feeds go out as
 * lone frames and are dropped when the device is busy. For a 2.4 GHz device, reading the id or
 * feeding colour or audio first sends an fe command, and a failure there ends the operation. The
 * device id and status caches live on the device object, so callers holding the same object share
 * them.
 */
#include "zq_hid_device/dev_api.hpp"

#include <algorithm>

#include "zq_hid_device/zq_hid_device.hpp"

namespace zq_dev_api {

namespace {
constexpr std::uint8_t kGetInfor = 0x8F;  // sent as this fixed value, whatever the table says
using OnBusy = zq_hid_device::ZQHidDevice::OnBusy;
}  // namespace

// ---------------------------------------------------------------- DevBase

void DevBase::set_busy(bool busy) { hid_device().set_busy(busy); }
bool DevBase::is_busy() { return hid_device().is_busy(); }

rt::Task<rt::Result<void>> DevBase::send(ByteVec payload, CheckSum check_sum_type) {
  auto op = hid_device().send_with_checksum(std::move(payload), check_sum_type);
  auto r = co_await std::move(op);
  co_return r;
}

rt::Task<rt::Result<Bytes>> DevBase::recv() {
  auto op = hid_device().recv_packet();
  auto r = co_await std::move(op);
  co_return r;
}

// ---------------------------------------------------------------- TovDevApi

const CMDList& TovDevApi::get_cmd_list() { return ::zq_dev_api::get_cmd_list(); }

rt::Task<rt::Result<void>> TovDevApi::write_wait(ByteVec payload, CheckSum check_sum_type) {
  auto op = hid_device().write_wait_fb(std::move(payload), check_sum_type);
  auto r = co_await std::move(op);
  co_return r;
}

rt::Task<rt::Result<Bytes>> TovDevApi::read_wait() {
  auto op = hid_device().read_wait_fb();
  auto r = co_await std::move(op);
  co_return r;
}

rt::Task<rt::Result<Bytes>> TovDevApi::transact(ByteVec payload, CheckSum check_sum_type) {
  // The HID device object brings its own; a family without one uses the device's.
  auto op = hid_device().transact(std::move(payload), check_sum_type);
  auto r = co_await std::move(op);
  co_return r;
}

// Succeeds with an empty value when the device is not 2.4 GHz, so callers must tell "no status"
// from an error.
rt::Task<rt::Result<std::optional<Status24>>> TovDevApi::get_status24() {
  auto& dev = hid_device();
  auto g = co_await dev.is_24g();
  DRIVER_CO_TRY(g);
  if (!g.value()) co_return std::optional<Status24>{};
  // Only a device that is not awake is queried; for an awake one the cache is returned as it
  // stands. A failed query returns before the cache is written, so the earlier status survives it.
  if (!dev.is_awake()) {
    auto st = co_await dev.query_status24();
    DRIVER_CO_TRY(st);
    dev.set_status24_cache(st.value());
  }
  co_return dev.status24_cache();
}

// The fe command goes out before the cache is looked at, so a 2.4 GHz device gets it on every
// call, even when the id is already known.
rt::Task<rt::Result<std::uint32_t>> TovDevApi::get_device_id() {
  auto& dev = hid_device();
  auto g = co_await dev.is_24g();
  DRIVER_CO_TRY(g);
  if (g.value()) {
    auto fe = co_await dev.send_fe_command(0x40);
    DRIVER_CO_TRY(fe);
  }
  // A cached 0 counts as no id, so the device is asked again.
  if (auto cached = dev.device_id_cache(); cached && *cached != 0) co_return *cached;
  auto op = dev.transact(ByteVec{kGetInfor}, CheckSum::Sum7);
  auto r = co_await std::move(op);
  DRIVER_CO_TRY(r);
  const Bytes& a = r.value();
  // Bytes 1 to 4 are read below with the unchecked operator[], so five bytes are the least that
  // will do.
  if (a.size() < 5) co_return rt::Err("short answer");
  // The id is little-endian after the first byte: 8F 34 12 00 00 gives 0x1234. Each byte is
  // widened to unsigned before the shift, so a high bit in byte 4 cannot land in a signed int.
  std::uint32_t id = static_cast<std::uint32_t>(a[1]) | static_cast<std::uint32_t>(a[2]) << 8 |
                     static_cast<std::uint32_t>(a[3]) << 16 |
                     static_cast<std::uint32_t>(a[4]) << 24;
  auto g2 = co_await dev.is_24g();
  DRIVER_CO_TRY(g2);
  // A 2.4 GHz device has bit 31 set, turning 0x1234 into 0x80001234. The marked value is what gets
  // cached, so the early return above needs no marking of its own.
  if (g2.value()) id |= 0x80000000u;
  dev.set_device_id_cache(id);
  co_return id;
}

rt::Task<rt::Result<Bytes>> TovDevApi::get_led_param() {
  // This object's own transact, so a family with its own framing keeps it.
  auto op = transact(ByteVec{get_cmd_list().FEA_CMD_GET_LEDPARAM}, CheckSum::Sum7);
  auto r = co_await std::move(op);
  co_return r;
}

rt::Task<rt::Result<void>> TovDevApi::set_screen_colour(ByteVec rgb) {
  auto& dev = hid_device();
  // Host feeds never queue: a colour never lands between a request and its answer. Nor do they
  // wait: a device marked busy skips this value.
  if (dev.has_pending() || dev.is_busy()) co_return rt::ok();
  auto g = co_await dev.is_24g();
  DRIVER_CO_TRY(g);
  if (g.value()) {
    // The busy check above may be out of date once is_24g has been awaited, so the send carries
    // Skip as well. If this command does not go through, the colour is not sent either.
    auto fe = co_await dev.send_fe_command(0x08, OnBusy::Skip);
    if (!fe) co_return zq_hid_device::feed_outcome(std::move(fe));
  }
  auto op = send_colour_frame(dev, get_cmd_list().FEA_CMD_SET_WINDOS, std::move(rgb));
  auto r = co_await std::move(op);
  co_return zq_hid_device::feed_outcome(std::move(r));
}

rt::Task<rt::Result<void>> TovDevApi::set_audio(ByteVec levels) {
  auto& dev = hid_device();
  if (dev.has_pending() || dev.is_busy()) co_return rt::ok();
  auto g = co_await dev.is_24g();
  DRIVER_CO_TRY(g);
  if (g.value()) {
    auto fe = co_await dev.send_fe_command(0x0C, OnBusy::Skip);
    if (!fe) co_return zq_hid_device::feed_outcome(std::move(fe));
  }
  const std::uint8_t cmd = get_cmd_list().FEA_CMD_SET_AUDIO;
  auto g2 = co_await dev.is_24g();
  DRIVER_CO_TRY(g2);
  // BLE devices share the packed layout with 2.4 GHz ones but get no fe command first.
  const bool packed = g2.value() || dev.is_ble();
  auto op = send_audio_frame(dev, cmd, std::move(levels), packed);
  auto r = co_await std::move(op);
  co_return zq_hid_device::feed_outcome(std::move(r));
}

LightType TovDevApi::light_type_from_report(Bytes answer) { return light_type_from_answer(answer); }

// ---------------------------------------------------------------- DangleApi defaults

const CMDList& DangleApi::get_cmd_list() { return ::zq_dev_api::get_cmd_list(); }
LightType DangleApi::light_type_from_report(Bytes answer) { return light_type_from_answer(answer); }

// Changes a copy and stores the whole pair. An empty t clears the chosen half: (Music1, Other)
// with Mouse and no value becomes (Music1, empty).
LightPair DangleApi::set_status_half(LightHalf half, std::optional<LightType> t) {
  LightPair p = get_status();
  (half == LightHalf::Keyboard ? p.first : p.second) = t;
  set_status(p);
  return p;
}

// ---------------------------------------------------------------- BootApi

rt::Task<rt::Result<void>> BootApi::boot_action() { co_return rt::ok(); }

// ---------------------------------------------------------------- helpers

LightType light_type_from_answer(const Bytes& a) {
  // Byte 0 is not checked, so the caller must pass the answer to a light-parameter request.
  if (a.size() < 2) return LightType::Kind::Other;
  switch (a[1]) {
    case 0x14: return LightType::Kind::Music1;
    case 0x15: return LightType::screen(0);
    case 0x16: return LightType::Kind::Music2;
    default: return LightType::Kind::Other;
  }
}

// With a one-byte header, levels 1, 2, 3, 4 make two pairs, and only byte 1 is filled, with 0x21.
// The header must hold at least one byte, because k = 0 would index before the first level, and
// each level must fit in four bits, as nothing masks it. Bytes without a pair stay zero.
ByteVec pack_audio_levels(std::span<const std::uint8_t> header,
                          std::span<const std::uint8_t> levels) {
  ByteVec f(kAudioFrameLen, 0);
  std::copy_n(header.begin(), std::min(header.size(), f.size()), f.begin());
  // An odd last level is dropped by the division. The loop compares k + 1 with pairs because pairs
  // - 1 would wrap around when there are no levels.
  const std::size_t pairs = levels.size() / 2;
  // Up to pair n/2 - 1, as the firmware takes them: the last pair is never sent.
  for (std::size_t k = header.size(); k + 1 <= pairs && k < f.size(); ++k)
    f[k] = static_cast<std::uint8_t>((levels[2 * k - 1] << 4) | levels[2 * k - 2]);
  return f;
}

ByteVec pack_audio_frame(std::uint8_t cmd, std::span<const std::uint8_t> levels) {
  const std::uint8_t header[] = {cmd};
  return pack_audio_levels(header, levels);
}

// The task keeps dev by reference, so the device must outlive it. The colour bytes are appended at
// whatever length they come.
rt::Task<rt::Result<void>> send_colour_frame(zq_hid_device::ZQHidDevice& dev, std::uint8_t cmd,
                                             ByteVec rgb) {
  ByteVec frame{cmd};
  frame.insert(frame.end(), rgb.begin(), rgb.end());
  auto op = dev.send_with_checksum(std::move(frame), CheckSum::Sum7, OnBusy::Skip);
  auto r = co_await std::move(op);
  co_return r;
}

rt::Task<rt::Result<void>> send_audio_frame(zq_hid_device::ZQHidDevice& dev, std::uint8_t cmd,
                                            ByteVec levels, bool packed) {
  ByteVec frame;
  CheckSum cst;
  if (packed) {
    frame = pack_audio_frame(cmd, levels);
    // Level pairs run through byte 7 here, so a Sum7 checksum would overwrite one of them.
    cst = CheckSum::None;
  } else {
    // The command and seven zeros put the first level at byte 8, leaving byte 7 free for the
    // checksum.
    frame.assign(8, 0);
    frame[0] = cmd;
    frame.insert(frame.end(), levels.begin(), levels.end());
    cst = CheckSum::Sum7;
  }
  auto op = dev.send_with_checksum(std::move(frame), cst, OnBusy::Skip);
  auto r = co_await std::move(op);
  co_return r;
}

}  // namespace zq_dev_api
