/*
 * Turns command payloads into 66-byte frames and runs them over one transport as write-then-read
 * round trips. A send or receive first waits out the busy mark, and a transport error calls the
 * failure handler before it goes back to the caller. The waits for 2.4 GHz devices sit on top:
 * they poll a status until the wanted flag is up, then write, or request the answer with 0xFC and
 * read it. Round trips are listed as pending while they run, and cached state is copied in and out
 * under a mutex of its own.
 */
#include "zq_hid_device/zq_hid_device.hpp"

#include <algorithm>

#include "rt/clock.hpp"
#include "zq_hid_device/zq_hid/hid_ble.hpp"
#include "zq_hid_device/zq_hid/hid_normal.hpp"

namespace zq_hid_device {

using rt::delay_ms;
using rt::monotonic_ms;
using rt::now_ms;

namespace {
std::mutex g_handler_mu;
// The function-local static is built on first use, so a handler can be set while other globals are
// still being initialised. Callers hold g_handler_mu while they use the reference.
TransferFailureHandler& handler_slot() {
  static TransferFailureHandler h;
  return h;
}

constexpr const char* kShortAnswer = "short answer";
constexpr const char* kNotOnline = "dev is not online";
// With 100 ms before and after a poll, 15 rounds add up to 3 s of delay, plus the time the polls
// themselves take.
constexpr int kStatusRounds = 15;
// An all-zero 0xF7 answer is asked again at once; a receiver that only ever answers zeros must
// not keep a wait spinning, so the repeats are bounded.
constexpr int kMaxZeroRepeats = 15;

bool all_zero(const Bytes& b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}
}  // namespace

void set_transfer_failure_handler(TransferFailureHandler handler) {
  std::lock_guard l(g_handler_mu);
  handler_slot() = std::move(handler);
}

ByteVec build_frame(std::span<const std::uint8_t> payload, CheckSum check_sum_type, bool ble) {
  ByteVec f(66, 0);
  std::copy_n(payload.begin(), std::min<std::size_t>(payload.size(), 66), f.begin());
  if (check_sum_type == CheckSum::None) return f;
  // A BLE frame leaves byte 0 out of the sum and stores the checksum one place later; the payload
  // itself is copied unshifted. Sum8 without BLE adds bytes 0 to 7 and writes byte 8, overwriting
  // whatever the payload had there. For the one-byte payload 8F with Sum7 and no BLE, the sum is
  // 8F and byte 7 becomes its complement, 70.
  std::size_t first = ble ? 1 : 0;
  std::size_t at = (check_sum_type == CheckSum::Sum8 ? 8 : 7) + first;
  std::uint8_t sum = 0;
  for (std::size_t i = first; i < at; ++i) sum = static_cast<std::uint8_t>(sum + f[i]);
  f[at] = static_cast<std::uint8_t>(~sum);
  return f;
}

rt::Result<void> feed_outcome(rt::Result<void> r) {
  // Just DeviceBusy is turned into success. BusyTimeOut and transport errors still reach the
  // caller.
  if (!r && r.error().kind() == rt::ErrorKind::DeviceBusy) return rt::ok();
  return r;
}

rt::Result<std::uint32_t> parse_dangle_device_id(const Bytes& a) {
  if (a.size() < 5) return rt::Err(kShortAnswer);
  // Byte 0 is not part of the id. Bytes 01 02 03 04 at positions 1 to 4 give 0x84030201: the OR
  // with 0x80 sets bit 31.
  return static_cast<std::uint32_t>(a[1]) | static_cast<std::uint32_t>(a[2]) << 8 |
         static_cast<std::uint32_t>(a[3]) << 16 | static_cast<std::uint32_t>(a[4] | 0x80) << 24;
}

std::uint8_t target_selection_byte(std::uint8_t target) {
  switch (target) {
    case 0: return 0x0A;
    case 1: return 0x05;
    default: return 0x0D;
  }
}

ZQHidDevice::ZQHidDevice(ZQDeviceInfo info, std::shared_ptr<HidTransport> transport)
    : info_(std::move(info)), transport_(std::move(transport)) {
  // A BLE keyboard counts as offline until set_ble_status reports otherwise.
  if (info_.ble) ble_status_.is_online = false;
}

rt::Result<std::shared_ptr<ZQHidDevice>> open_hid_device(const ZQDeviceInfo& info) {
  std::shared_ptr<HidTransport> t;
  if (info.ble) {
    auto r = open_hid_ble(info);
    DRIVER_TRY(r);
    t = std::move(r.value());
  } else {
    auto r = open_hid_normal(info);
    DRIVER_TRY(r);
    t = std::move(r.value());
  }
  // The object must be owned by a shared_ptr from the start, since shared_from_this depends on it.
  return std::make_shared<ZQHidDevice>(info, std::move(t));
}

// ---------------------------------------------------------------- state

void ZQHidDevice::set_busy(bool busy) {
  std::lock_guard l(busy_mu_);
  busy_ = busy;
}

bool ZQHidDevice::is_busy() {
  std::lock_guard l(busy_mu_);
  return busy_;
}

void ZQHidDevice::touch_awake() {
  auto until = monotonic_ms() + kAwakeWindowMs;
  std::lock_guard l(awake_mu_);
  awake_until_ = until;
}

bool ZQHidDevice::is_awake() {
  auto now = monotonic_ms();
  std::lock_guard l(awake_mu_);
  // The deadline starts at 0, so a device is not awake before its first touch.
  return now < awake_until_;
}

void ZQHidDevice::push_pending(ByteVec bytes, std::uint64_t time) {
  std::lock_guard l(pending_mu_);
  pending_.push_back(PendingRequest{std::move(bytes), time});
}

void ZQHidDevice::remove_pending(std::span<const std::uint8_t> bytes, std::uint64_t time) {
  std::lock_guard l(pending_mu_);
  std::erase_if(pending_, [&](const PendingRequest& p) {
    // The four-iterator equal compares lengths too, so a payload that is merely the beginning of
    // another does not match.
    return p.time == time || std::equal(p.bytes.begin(), p.bytes.end(), bytes.begin(), bytes.end());
  });
}

bool ZQHidDevice::has_pending() {
  std::lock_guard l(pending_mu_);
  return !pending_.empty();
}

std::optional<bool> ZQHidDevice::is_24g_cache() {
  std::lock_guard l(is24g_mu_);
  return is_24g_cache_;
}
std::optional<DangleCommonStatus> ZQHidDevice::dangle_status() {
  std::lock_guard l(dangle_mu_);
  return dangle_status_;
}
void ZQHidDevice::set_dangle_status(std::optional<DangleCommonStatus> s) {
  std::lock_guard l(dangle_mu_);
  dangle_status_ = std::move(s);
}
// Reading, changing and copying happen under one lock, so two tasks cannot overwrite each other's
// change as they could with dangle_status followed by set_dangle_status.
std::optional<DangleCommonStatus> ZQHidDevice::update_dangle_status(
    const std::function<void(std::optional<DangleCommonStatus>&)>& change) {
  std::lock_guard l(dangle_mu_);
  change(dangle_status_);
  return dangle_status_;
}
BleStatus ZQHidDevice::ble_status() {
  std::lock_guard l(ble_mu_);
  return ble_status_;
}
void ZQHidDevice::set_ble_status(BleStatus s) {
  std::lock_guard l(ble_mu_);
  ble_status_ = s;
}
std::optional<std::uint32_t> ZQHidDevice::device_id_cache() {
  std::lock_guard l(id_mu_);
  return device_id_;
}
void ZQHidDevice::set_device_id_cache(std::optional<std::uint32_t> id) {
  std::lock_guard l(id_mu_);
  device_id_ = id;
}
std::optional<Status24> ZQHidDevice::status24_cache() {
  std::lock_guard l(status24_mu_);
  return status24_;
}
void ZQHidDevice::set_status24_cache(std::optional<Status24> s) {
  std::lock_guard l(status24_mu_);
  status24_ = s;
}

// ---------------------------------------------------------------- transfers

void ZQHidDevice::report_failure() {
  // The handler is copied out and called after the lock is released, so it may run long or install
  // another handler without a deadlock.
  TransferFailureHandler h;
  {
    std::lock_guard l(g_handler_mu);
    h = handler_slot();
  }
  if (h) h(info_);
}

// Looks at the mark every 10 ms and counts the requested delays rather than measured time: the
// limit of 30000 ms is reached after 3000 delays. With Skip, the first sight of the mark ends the
// wait.
rt::Task<rt::Result<void>> ZQHidDevice::busy_wait(OnBusy on_busy) {
  std::uint64_t waited = 0;
  while (is_busy()) {
    if (on_busy == OnBusy::Skip) co_return rt::Err(rt::ErrorKind::DeviceBusy, kBusySkipText);
    if (waited >= kBusyLimitMs) co_return rt::Err(rt::ErrorKind::BusyTimeOut, kBusyTimeoutText);
    co_await delay_ms(10);
    waited += 10;
  }
  co_return rt::ok();
}

rt::Task<rt::Result<void>> ZQHidDevice::send_with_checksum(ByteVec payload, CheckSum check_sum_type,
                                                           OnBusy on_busy) {
  auto busy = co_await busy_wait(on_busy);
  // Busy errors return here, before report_failure, so a device that is merely busy does not
  // trigger the handler's clean-up.
  if (!busy) co_return busy;
  ByteVec frame = build_frame(payload, check_sum_type, is_ble());
  auto r = transport_->send_report(frame);
  if (!r) report_failure();
  co_return r;
}

rt::Task<rt::Result<Bytes>> ZQHidDevice::recv_packet() {
  auto busy = co_await busy_wait(OnBusy::Wait);
  DRIVER_CO_TRY(busy);
  auto r = co_await transport_->recv_report();
  if (!r) report_failure();
  co_return r;
}

rt::Task<rt::Result<Bytes>> ZQHidDevice::pending_round_trip(ByteVec payload,
                                                            rt::Task<rt::Result<void>> write,
                                                            std::uint64_t gap_ms, ReadStep read) {
  // This time is also the key that takes the entry out again, so both removals below must use the
  // same value.
  auto t = now_ms();
  push_pending(payload, t);
  auto w = co_await std::move(write);
  // A failed write is not followed by a read. Its entry has to go first, or has_pending would stay
  // true and hold back the host feeds.
  if (!w) {
    remove_pending(payload, t);
    co_return std::move(w).failure();
  }
  co_await delay_ms(gap_ms);
  auto r_op = (this->*read)();
  auto r = co_await std::move(r_op);
  remove_pending(payload, t);
  co_return r;
}

// The plain round trip: it reads 1 ms after the write without polling for readiness. The status
// queries rely on that, because the waits are themselves built from them.
rt::Task<rt::Result<Bytes>> ZQHidDevice::exchange(ByteVec payload, CheckSum check_sum_type) {
  // Built before the next line because it copies the payload, which is then moved away.
  auto w_op = send_with_checksum(payload, check_sum_type);
  auto op = pending_round_trip(std::move(payload), std::move(w_op), 1, &ZQHidDevice::recv_packet);
  auto r = co_await std::move(op);
  co_return r;
}

// ---------------------------------------------------------------- status queries

rt::Task<rt::Result<Status24>> ZQHidDevice::query_status24() {
  auto r_op = exchange(ByteVec{0xFB}, CheckSum::None);
  auto r = co_await std::move(r_op);
  DRIVER_CO_TRY(r);
  const Bytes& a = r.value();
  if (a.size() < 4) co_return rt::Err(kShortAnswer);
  // Byte 2 counts as set when it is 0, while bytes 0 and 3 count when they are 1. The answer 01 50
  // 00 01 gives true, 0x50, true, true.
  co_return Status24{a[0] == 1, a[1], a[2] == 0, a[3] == 1};
}

// Settles the question once and caches it. BLE, receivers and types other than Normal are decided
// from the device record without traffic; a Normal device is asked with 0xFD and says yes with AA
// 55. A failed exchange is not cached, so the next call asks again.
rt::Task<rt::Result<bool>> ZQHidDevice::is_24g() {
  if (auto c = is_24g_cache()) co_return *c;
  bool answer;
  if (info_.ble) {
    answer = false;
  } else if (info_.dangle_common) {
    answer = true;
  } else if (info_.dev_type != DevType::Normal) {
    answer = false;
  } else {
    auto r_op = exchange(ByteVec{0xFD}, CheckSum::None);
    auto r = co_await std::move(r_op);
    DRIVER_CO_TRY(r);
    const Bytes& a = r.value();
    answer = a.size() >= 2 && a[0] == 0xAA && a[1] == 0x55;
  }
  // Taken after the last co_await, because a mutex must not be held across a suspension point.
  std::lock_guard l(is24g_mu_);
  is_24g_cache_ = answer;
  co_return answer;
}

rt::Task<rt::Result<std::pair<std::optional<Status24>, std::optional<Status24>>>>
ZQHidDevice::query_dangle_status() {
  using Pair = std::pair<std::optional<Status24>, std::optional<Status24>>;
  for (int repeat = 0;; ++repeat) {
    auto r_op = exchange(ByteVec{0xF7}, CheckSum::None);
    auto r = co_await std::move(r_op);
    DRIVER_CO_TRY(r);
    const Bytes& a = r.value();
    // An empty answer also counts as all zero and is asked again. After 16 such answers (repeat 0
    // to 15) the result has neither half, which poll_status treats as offline.
    if (all_zero(a)) {
      if (repeat >= kMaxZeroRepeats) co_return Pair{};
      continue;
    }
    if (a.size() < 7) co_return rt::Err(kShortAnswer);
    Pair p;
    // Byte 6 tells which half the answer describes; bytes 0 and 5 serve both. Here 1 or 3 fills
    // the first half from bytes 1 and 3, and 2 fills the second from bytes 2 and 4. So 01 50 3C 00
    // 01 01 02 gives a second half of true, 0x3C, false, true. Other values leave both empty.
    if (a[6] == 1 || a[6] == 3)
      p.first = Status24{a[0] == 1, a[1], a[3] == 0, a[5] == 1};
    else if (a[6] == 2)
      p.second = Status24{a[0] == 1, a[2], a[4] == 0, a[5] == 1};
    co_return p;
  }
}

rt::Task<rt::Result<void>> ZQHidDevice::send_command(ByteVec command, OnBusy on_busy) {
  auto r_op = send_with_checksum(std::move(command), CheckSum::None, on_busy);
  auto r = co_await std::move(r_op);
  if (!r) co_return r;
  co_await delay_ms(10);
  co_return rt::ok();
}

rt::Task<rt::Result<void>> ZQHidDevice::send_fe_command(std::uint8_t n, OnBusy on_busy) {
  return send_command(ByteVec{0xFE, n}, on_busy);
}

rt::Task<rt::Result<void>> ZQHidDevice::send_fc_command() {
  return send_command(ByteVec{0xFC}, OnBusy::Wait);
}

rt::Task<rt::Result<void>> ZQHidDevice::dangle_select_target(std::uint8_t target, OnBusy on_busy) {
  return send_command(ByteVec{0xF6, target_selection_byte(target)}, on_busy);
}

// ---------------------------------------------------------------- waits

rt::Task<rt::Result<Bytes>> ZQHidDevice::fetch_answer() {
  co_await delay_ms(10);
  auto fc = co_await send_fc_command();
  DRIVER_CO_TRY(fc);
  co_await delay_ms(10);
  auto r = co_await recv_packet();
  co_return r;
}

rt::Task<rt::Result<bool>> ZQHidDevice::poll_status(WaitFor what) {
  if (what == WaitFor::F7WriteFinish) {
    auto st = co_await query_dangle_status();
    DRIVER_CO_TRY(st);
    const auto& [kb, ms] = st.value();
    // One online half is enough, and so is one finished half below. Being offline is an error
    // rather than false, so status_wait stops at once instead of using up its rounds.
    if (!(kb && kb->is_online) && !(ms && ms->is_online)) co_return rt::Err(kNotOnline);
    co_return (kb && kb->is_write_finish) || (ms && ms->is_write_finish);
  }
  auto st = co_await query_status24();
  DRIVER_CO_TRY(st);
  if (!st->is_online) co_return rt::Err(kNotOnline);
  co_return what == WaitFor::FbReadyRead ? st->is_ready_read : st->is_write_finish;
}

rt::Task<rt::Result<ZQHidDevice::WaitEnd>> ZQHidDevice::status_wait(WaitFor what) {
  for (int round = 1; round <= kStatusRounds; ++round) {
    co_await delay_ms(100);
    auto done = co_await poll_status(what);
    DRIVER_CO_TRY(done);
    if (done.value()) co_return WaitEnd::Done;
    co_await delay_ms(100);
  }
  // A time-out is a value, not an error, which lets each caller decide whether it matters.
  co_return WaitEnd::TimedOut;
}

rt::Task<rt::Result<bool>> ZQHidDevice::wait_write_finish() {
  auto w = co_await status_wait(WaitFor::FbWriteFinish);
  DRIVER_CO_TRY(w);
  if (w.value() == WaitEnd::TimedOut) co_return false;
  co_await delay_ms(1);
  co_return true;
}

// Other devices get the frame straight away. A 2.4 GHz one must first have finished its previous
// write, and a time-out there fails the call before anything is sent.
rt::Task<rt::Result<void>> ZQHidDevice::write_wait_fb(ByteVec payload, CheckSum check_sum_type) {
  auto g = co_await is_24g();
  DRIVER_CO_TRY(g);
  if (!g.value()) {
    auto s_op = send_with_checksum(std::move(payload), check_sum_type);
    auto s = co_await std::move(s_op);
    co_return s;
  }
  touch_awake();
  auto before = co_await wait_write_finish();
  DRIVER_CO_TRY(before);
  if (!before.value()) co_return rt::Err("fb wait write 超时");
  auto s_op = send_with_checksum(std::move(payload), check_sum_type);
  auto s = co_await std::move(s_op);
  if (!s) co_return s;
  // Answered from the cache filled by the first call, so no query goes out between the write and
  // the wait.
  auto g2 = co_await is_24g();
  DRIVER_CO_TRY(g2);
  if (g2.value()) {
    // A time-out here does not fail the write; only an error counts.
    auto after = co_await wait_write_finish();
    DRIVER_CO_TRY(after);
  }
  co_return rt::ok();
}

rt::Task<rt::Result<Bytes>> ZQHidDevice::read_wait_fb() {
  auto g = co_await is_24g();
  DRIVER_CO_TRY(g);
  if (!g.value()) {
    auto r = co_await recv_packet();
    co_return r;
  }
  touch_awake();
  auto w = co_await status_wait(WaitFor::FbReadyRead);
  DRIVER_CO_TRY(w);
  if (w.value() == WaitEnd::TimedOut) co_return rt::Err("fb wait read 超时");
  auto r = co_await fetch_answer();
  co_return r;
}

rt::Task<rt::Result<Bytes>> ZQHidDevice::transact(ByteVec payload, CheckSum check_sum_type) {
  auto w_op = write_wait_fb(payload, check_sum_type);
  auto op = pending_round_trip(std::move(payload), std::move(w_op), 10, &ZQHidDevice::read_wait_fb);
  auto r = co_await std::move(op);
  co_return r;
}

rt::Task<rt::Result<void>> ZQHidDevice::write_wait_f7(ByteVec payload, std::uint8_t target,
                                                      CheckSum check_sum_type) {
  touch_awake();
  auto w = co_await status_wait(WaitFor::F7WriteFinish);
  DRIVER_CO_TRY(w);
  if (w.value() == WaitEnd::TimedOut) co_return rt::Err("f7 wait write 超时");
  co_await delay_ms(1);
  // The target is selected after the wait and directly before the payload, so the receiver
  // forwards the frame to the half meant here. If the selection fails, the payload is not sent.
  auto sel = co_await dangle_select_target(target);
  if (!sel) co_return sel;
  auto s_op = send_with_checksum(std::move(payload), check_sum_type);
  auto s = co_await std::move(s_op);
  co_return s;
}

rt::Task<rt::Result<Bytes>> ZQHidDevice::read_wait_f7() {
  touch_awake();
  // The read waits on the same write-finished flag as the write does; WaitFor has no ready-to-read
  // value for 0xF7.
  auto w = co_await status_wait(WaitFor::F7WriteFinish);
  DRIVER_CO_TRY(w);
  if (w.value() == WaitEnd::TimedOut) co_return rt::Err("f7 wait read 超时");
  auto r = co_await fetch_answer();
  co_return r;
}

rt::Task<rt::Result<Bytes>> ZQHidDevice::dangle_transact(ByteVec payload, std::uint8_t target,
                                                         CheckSum check_sum_type) {
  auto w_op = write_wait_f7(payload, target, check_sum_type);
  auto op = pending_round_trip(std::move(payload), std::move(w_op), 10, &ZQHidDevice::read_wait_f7);
  auto r = co_await std::move(op);
  co_return r;
}

// The id is returned without being stored; device_id_ changes through set_device_id_cache alone.
rt::Task<rt::Result<std::uint32_t>> ZQHidDevice::dangle_get_device_id(std::uint8_t target) {
  auto fe = co_await send_fe_command(0x40);
  DRIVER_CO_TRY(fe);
  auto r_op = dangle_transact(ByteVec{0x8F}, target, CheckSum::Sum7);
  auto r = co_await std::move(r_op);
  DRIVER_CO_TRY(r);
  co_return parse_dangle_device_id(r.value());
}

void ZQHidDevice::start(VenderSender sender) { transport_->set_sender(std::move(sender)); }

}  // namespace zq_hid_device
