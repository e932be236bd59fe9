/*
 * Runs a link where writes go straight to the device and input arrives through a polling pump. The
 * pump hands key events to the installed sender and queues other reports; recv_report takes
 * answers from that queue, never from the device, so without pumping it finds nothing new. Device,
 * queue and sender each have their own mutex, so waiting for an answer does not block writes.
 */
#include "zq_hid_device/zq_hid/hid_ble.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "rt/clock.hpp"
#include "rt/debug.hpp"
#include "rt/println.hpp"
#include "zq_hid_device/device_threads.hpp"
#include "zq_hid_device/zq_hid.hpp"

namespace zq_hid_device {

using rt::delay_ms;

PumpStep ble_pump_once(BleShared& sh) {
  if (sh.stop.load()) return PumpStep::Ended;
  ByteVec buf(66, 0);
  {
    std::lock_guard l(sh.device_mu);
    // A count of 0 is no error: the buffer keeps its zeros and the next test reports Nothing.
    if (sh.device->read_timeout(buf, 0) < 0) return PumpStep::Ended;
  }
  if (std::all_of(buf.begin(), buf.end(), [](std::uint8_t b) { return b == 0; }))
    return PumpStep::Nothing;
  // Byte 0 is the report id. A key event never enters the queue, even without a sender, so it
  // cannot be taken for an answer.
  if (buf[1] == 0x66) {
    std::lock_guard l(sh.sender_mu);
    if (sh.event_sender) {
      VenderMsg m = ble_key_event_msg(sh.info, buf);
      rt::println("................" + rt::debug_hex_list(m.raw.span()));
      // Without a subscriber the event is dropped; the pump goes on.
      (void)sh.event_sender->send(std::move(m));
    }
    return PumpStep::Event;
  }
  // Adding and trimming share one lock: the 257th report pushes out the oldest before a reader can
  // look.
  std::lock_guard l(sh.queue_mu);
  sh.input_queue.emplace_back(std::move(buf));
  while (sh.input_queue.size() > BleShared::kQueueLimit) sh.input_queue.pop_front();
  return PumpStep::Queued;
}

void ble_input_pump(std::shared_ptr<BleShared> shared) {
  while (ble_pump_once(*shared) != PumpStep::Ended)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Does not wait for the pump, which sees the flag on its next poll; its own reference keeps the
// device open until then.
HidBle::~HidBle() { shared_->stop.store(true); }

rt::Result<void> HidBle::send_report(std::span<const std::uint8_t> payload) {
  ByteVec buf;
  buf.reserve(payload.size() + 1);
  buf.push_back(0x06);
  buf.insert(buf.end(), payload.begin(), payload.end());
  std::lock_guard l(shared_->device_mu);
  // The error text is fetched under the same lock, so a read by the pump cannot come between.
  if (shared_->device->write(buf) < 0) return rt::Err(hidapi_error_text(shared_->device->error()));
  return rt::ok();
}

rt::Task<rt::Result<Bytes>> HidBle::recv_report() {
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard l(shared_->queue_mu);
      if (!shared_->input_queue.empty()) {
        Bytes b = std::move(shared_->input_queue.front());
        shared_->input_queue.pop_front();
        co_return b;
      }
    }
    // Outside the lock's scope: holding the mutex while suspended would stall the pump that fills
    // the queue.
    co_await delay_ms(10);
  }
  co_return rt::Err(rt::ErrorKind::NoAnswer, kNoAnswerText);
}

rt::Result<void> HidBle::write_raw(std::span<const std::uint8_t>) { return rt::Err("not impl"); }
rt::Result<Bytes> HidBle::read_raw() { return rt::Err("not impl"); }

void HidBle::set_sender(VenderSender sender) {
  std::lock_guard l(shared_->sender_mu);
  shared_->event_sender.reset();
  shared_->event_sender.emplace(std::move(sender));
}

rt::Result<std::shared_ptr<HidBle>> open_hid_ble(const ZQDeviceInfo& info, bool start_pump) {
  auto sh = std::make_shared<BleShared>();
  sh->info = info;
  {
    // The guard ends with this block, so the library lock is free before the pump starts.
    auto api = hid_api();
    DRIVER_TRY(api);
    auto h = api->open_collection(info);
    DRIVER_TRY(h);
    sh->device = std::move(h.value());
  }
  auto t = std::make_shared<HidBle>(sh);
  if (start_pump) {
    rt::spawn_blocking_detached(
        "ble_input_pump", [sh, running = device_thread_started()]() mutable {
          // Moving `sh` in drops the pump's reference when the call returns, which must precede
          // the reset of `running`.
          ble_input_pump(std::move(sh));
          running.reset();  // the pump has let go of the device and its sender
        });
  }
  return t;
}

}  // namespace zq_hid_device
