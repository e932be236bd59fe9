#pragma once
// The HID device object: one opened HID collection of a keyboard, receiver, BLE keyboard or
// boot-mode device. Every report frame of a device goes through its send, receive and exchange;
// the status queries and waits of 2.4 GHz keyboards and receivers are built on them.
//
// Each mutable field has a lock of its own, held only to copy the field in or out: never across
// a suspension point and never together with another field's lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "rt/result.hpp"
#include "rt/runtime.hpp"
#include "zq_hid_device/bytes.hpp"
#include "zq_hid_device/check_sum.hpp"
#include "zq_hid_device/dev_api.hpp"
#include "zq_hid_device/dev_status.hpp"
#include "zq_hid_device/device_info.hpp"
#include "zq_hid_device/zq_hid/hid_transport.hpp"

namespace zq_hid_device {

// Called after a write or read through a device's transport failed, before the error goes back
// to the caller. The device manager binds it to clean_dev(info) + clean_all_vendor().
using TransferFailureHandler = std::function<void(const ZQDeviceInfo&)>;
void set_transfer_failure_handler(TransferFailureHandler handler);

// Fills a 66-byte frame: the payload zero-filled or cut, then the checksum of `check_sum_type`,
// everything one byte later when `ble`.
ByteVec build_frame(std::span<const std::uint8_t> payload, CheckSum check_sum_type, bool ble);

// The outcome of a host-feed send: one that found the device marked busy (ErrorKind::DeviceBusy)
// sent nothing and skipped this value, which is no failure.
rt::Result<void> feed_outcome(rt::Result<void> r);

// The answer of a GET_INFOR transfer: bytes 1 to 4, least significant first, bit 31 set.
rt::Result<std::uint32_t> parse_dangle_device_id(const Bytes& answer);

// A receiver's selection byte of a target (0 keyboard, 1 mouse, 2 both).
std::uint8_t target_selection_byte(std::uint8_t target);

class ZQHidDevice final : public zq_dev_api::TovDevApi,
                          public zq_dev_api::BootApi,
                          public zq_dev_api::VenderApi,
                          public std::enable_shared_from_this<ZQHidDevice> {
 public:
  ZQHidDevice(ZQDeviceInfo info, std::shared_ptr<HidTransport> transport);

  const ZQDeviceInfo& info() const { return info_; }
  const std::shared_ptr<HidTransport>& transport() const { return transport_; }
  bool is_ble() const { return info_.ble.has_value(); }

  // ---- DevBase
  ZQHidDevice& hid_device() override { return *this; }
  void set_busy(bool busy) override;
  bool is_busy() override;

  // ---- state
  // A busy mark that never clears must not hold a request for ever: the busy wait gives up
  // after this long with an ErrorKind::BusyTimeOut error (a Start whose Stop never came). The
  // device has not failed: callers that poll or feed skip it for now and never clean it up.
  static constexpr std::uint64_t kBusyLimitMs = 30000;
  static constexpr const char* kBusyTimeoutText = "device busy time out";
  // What a write does while the device is marked busy: wait for the mark to go (up to the
  // limit), or send nothing and fail at once with an ErrorKind::DeviceBusy error. Host feeds
  // skip: they carry only the latest value, and waiting on one device would hold every device
  // behind it.
  enum class OnBusy { Wait, Skip };
  static constexpr const char* kBusySkipText = "device busy";
  static constexpr std::uint64_t kAwakeWindowMs = 5000;
  void touch_awake();
  bool is_awake();
  void push_pending(ByteVec bytes, std::uint64_t time);
  // Removes every entry with these bytes or this time.
  void remove_pending(std::span<const std::uint8_t> bytes, std::uint64_t time);
  bool has_pending();

  std::optional<bool> is_24g_cache();
  std::optional<DangleCommonStatus> dangle_status();
  void set_dangle_status(std::optional<DangleCommonStatus> s);
  // Changes the receiver status in place under its lock (`change` must not block or call back
  // into this object) and returns a copy of the result.
  std::optional<DangleCommonStatus> update_dangle_status(
      const std::function<void(std::optional<DangleCommonStatus>&)>& change);
  BleStatus ble_status();
  void set_ble_status(BleStatus s);
  std::optional<std::uint32_t> device_id_cache();
  void set_device_id_cache(std::optional<std::uint32_t> id);
  std::optional<Status24> status24_cache();
  void set_status24_cache(std::optional<Status24> s);

  // ---- transfers
  rt::Task<rt::Result<void>> send_with_checksum(ByteVec payload, CheckSum check_sum_type,
                                                OnBusy on_busy = OnBusy::Wait);
  rt::Task<rt::Result<Bytes>> recv_packet();
  rt::Task<rt::Result<Bytes>> exchange(ByteVec payload, CheckSum check_sum_type);

  // ---- status queries and waits
  rt::Task<rt::Result<Status24>> query_status24();
  rt::Task<rt::Result<bool>> is_24g();
  rt::Task<rt::Result<std::pair<std::optional<Status24>, std::optional<Status24>>>>
  query_dangle_status();
  rt::Task<rt::Result<void>> send_fe_command(std::uint8_t n, OnBusy on_busy = OnBusy::Wait);
  rt::Task<rt::Result<void>> send_fc_command();
  rt::Task<rt::Result<void>> dangle_select_target(std::uint8_t target,
                                                  OnBusy on_busy = OnBusy::Wait);
  rt::Task<rt::Result<bool>> wait_write_finish();
  rt::Task<rt::Result<void>> write_wait_fb(ByteVec payload, CheckSum check_sum_type);
  rt::Task<rt::Result<Bytes>> read_wait_fb();
  // Write then read on a keyboard, recorded as pending meanwhile (also TovDevApi's transact).
  rt::Task<rt::Result<Bytes>> transact(ByteVec payload, CheckSum check_sum_type) override;
  rt::Task<rt::Result<void>> write_wait_f7(ByteVec payload, std::uint8_t target,
                                           CheckSum check_sum_type);
  rt::Task<rt::Result<Bytes>> read_wait_f7();
  rt::Task<rt::Result<Bytes>> dangle_transact(ByteVec payload, std::uint8_t target,
                                              CheckSum check_sum_type);
  rt::Task<rt::Result<std::uint32_t>> dangle_get_device_id(std::uint8_t target);

  // ---- VenderApi (a BLE keyboard is its own event source)
  void start(VenderSender sender) override;
  const ZQDeviceInfo& inner() override { return info_; }

 private:
  enum class WaitEnd { Done, TimedOut };
  // What a status wait polls for: the 0xFB status's ready-to-read or write-finished flag, or
  // the 0xF7 status's write-finished flag of either half. An offline device fails the wait.
  enum class WaitFor { FbReadyRead, FbWriteFinish, F7WriteFinish };
  rt::Task<rt::Result<void>> busy_wait(OnBusy on_busy);
  // Sends a command frame without checksum and lets the device take it (10 ms).
  rt::Task<rt::Result<void>> send_command(ByteVec command, OnBusy on_busy);
  // One poll: whether the flag is set.
  rt::Task<rt::Result<bool>> poll_status(WaitFor what);
  // Polls up to kStatusRounds times, 100 ms before and after each poll.
  rt::Task<rt::Result<WaitEnd>> status_wait(WaitFor what);
  // After a wait said the answer is ready: asks for it (0xFC) and reads it.
  rt::Task<rt::Result<Bytes>> fetch_answer();
  void report_failure();
  // Runs `write` and, `gap_ms` after it succeeds, `read`, with the request listed as pending
  // from start to end so host feeds hold back meanwhile.
  using ReadStep = rt::Task<rt::Result<Bytes>> (ZQHidDevice::*)();
  rt::Task<rt::Result<Bytes>> pending_round_trip(ByteVec payload, rt::Task<rt::Result<void>> write,
                                                 std::uint64_t gap_ms, ReadStep read);

  const ZQDeviceInfo info_;
  const std::shared_ptr<HidTransport> transport_;

  std::mutex busy_mu_;
  bool busy_ = false;
  std::mutex is24g_mu_;
  std::optional<bool> is_24g_cache_;
  std::mutex dangle_mu_;
  std::optional<DangleCommonStatus> dangle_status_;
  std::mutex ble_mu_;
  BleStatus ble_status_;
  std::mutex id_mu_;
  std::optional<std::uint32_t> device_id_;
  std::mutex status24_mu_;
  std::optional<Status24> status24_;
  std::mutex pending_mu_;
  std::vector<PendingRequest> pending_;
  // The awake flag as a deadline on the monotonic clock (a wall-clock step must neither stretch
  // nor cut the window): awake while monotonic_ms() is before it. Each touch moves it to 5 s
  // after the touch, which is what cancelling the previous timer and starting a new one does.
  std::mutex awake_mu_;
  std::uint64_t awake_until_ = 0;
};

// Opens the collection with the BLE transport when the record carries the `ble` flag (whatever
// its value), with the USB one otherwise.
rt::Result<std::shared_ptr<ZQHidDevice>> open_hid_device(const ZQDeviceInfo& info);

}  // namespace zq_hid_device
