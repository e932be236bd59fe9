#pragma once
// The transport of a Bluetooth LE HID collection. Commands go out as output reports with report
// id 6; everything the keyboard sends arrives as input reports, which an input pump of its own
// takes in every 10 ms: key events (0x66 in byte 1) go out as device events, every other report
// waits in a queue until the device object asks for an answer.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "zq_hid_device/device_info.hpp"
#include "zq_hid_device/hid_backend.hpp"
#include "zq_hid_device/zq_hid/hid_transport.hpp"

namespace zq_hid_device {

// What the transport and its pump share. The device closes when the last of them lets go.
struct BleShared {
  static constexpr std::size_t kQueueLimit = 256;  // oldest reports are dropped beyond this

  ZQDeviceInfo info;

  std::mutex device_mu;
  std::unique_ptr<HidHandle> device;

  std::mutex queue_mu;
  std::deque<Bytes> input_queue;

  std::mutex sender_mu;
  std::optional<VenderSender> event_sender;

  std::atomic<bool> stop{false};  // set when the transport is released
};

enum class PumpStep {
  Nothing,  // nothing read (or an all-zero report)
  Queued,   // an answer was queued
  Event,    // a key event was handled (sent, or dropped for want of a sender)
  Ended,    // the read failed or the transport is gone: the pump stops
};

// One poll of the pump: a read that never waits, then the report's routing.
PumpStep ble_pump_once(BleShared& shared);
// The pump's loop: polls every 10 ms until ble_pump_once says Ended.
void ble_input_pump(std::shared_ptr<BleShared> shared);

class HidBle final : public HidTransport {
 public:
  explicit HidBle(std::shared_ptr<BleShared> shared) : shared_(std::move(shared)) {}
  ~HidBle() override;  // stops the pump; the device closes once the pump has let go

  // 06 + payload as an output report; the count is ignored.
  rt::Result<void> send_report(std::span<const std::uint8_t> payload) override;
  // The oldest queued input report (66 bytes, report id first); polls 300 x 10 ms, then fails
  // with an ErrorKind::NoAnswer error (a keyboard that sleeps answers nothing).
  rt::Task<rt::Result<Bytes>> recv_report() override;
  static constexpr const char* kNoAnswerText = "time out read nothing!";
  rt::Result<void> write_raw(std::span<const std::uint8_t> payload) override;  // "not impl"
  rt::Result<Bytes> read_raw() override;                                       // "not impl"
  void set_sender(VenderSender sender) override;

  const std::shared_ptr<BleShared>& shared() const { return shared_; }

 private:
  std::shared_ptr<BleShared> shared_;
};

// Opens the collection under the HID library lock (its reads give only the collection's own
// input reports where the node serves several) and starts the input pump on the blocking pool. `start_pump` false leaves the pump to the
// caller (tests drive ble_pump_once themselves).
rt::Result<std::shared_ptr<HidBle>> open_hid_ble(const ZQDeviceInfo& info, bool start_pump = true);

}  // namespace zq_hid_device
