/*
 * Exchanges commands and answers as feature reports with id 0, and offers a raw path of output
 * reports with id 6 and input reports. One mutex serialises device calls. Outgoing buffers get the
 * id in front and incoming ones lose byte 0, so callers handle the payload alone.
 */
#include "zq_hid_device/zq_hid/hid_normal.hpp"

#include "rt/println.hpp"
#include "zq_hid_device/zq_hid.hpp"

namespace zq_hid_device {

HidNormal::HidNormal(ZQDeviceInfo info, std::unique_ptr<HidHandle> device)
    : info_(std::move(info)), device_(std::move(device)) {}

HidNormal::~HidNormal() = default;

rt::Result<void> HidNormal::send_report(std::span<const std::uint8_t> payload) {
  ByteVec buf;
  buf.reserve(payload.size() + 1);
  buf.push_back(0x00);
  buf.insert(buf.end(), payload.begin(), payload.end());
  std::lock_guard l(mu_);
  if (device_->send_feature_report(buf) < 0) return rt::Err(hidapi_error_text(device_->error()));
  return rt::ok();
}

rt::Task<rt::Result<Bytes>> HidNormal::recv_report() {
  // One id byte plus 64 of data. hidapi takes the wanted report id from byte 0, here 0.
  ByteVec buf(65, 0);
  {
    std::lock_guard l(mu_);
    // Runs on the calling thread without suspending. The count is not kept, so a shorter answer
    // still returns 64 bytes.
    if (device_->get_feature_report(buf) < 0)
      co_return rt::Err(hidapi_error_text(device_->error()));
  }
  buf.erase(buf.begin());
  co_return Bytes(std::move(buf));
}

rt::Result<void> HidNormal::write_raw(std::span<const std::uint8_t> payload) {
  ByteVec buf;
  buf.reserve(payload.size() + 1);
  buf.push_back(0x06);
  buf.insert(buf.end(), payload.begin(), payload.end());
  std::lock_guard l(mu_);
  if (device_->write(buf) < 0) return rt::Err(hidapi_error_text(device_->error()));
  return rt::ok();
}

rt::Result<Bytes> HidNormal::read_raw() {
  ByteVec buf(66, 0);
  {
    std::lock_guard l(mu_);
    // A time-out gives 0, not a negative count, so a silent second returns 65 zero bytes; sends
    // wait for the mutex meanwhile.
    if (device_->read_timeout(buf, 1000) < 0) return rt::Err(hidapi_error_text(device_->error()));
  }
  buf.erase(buf.begin());
  return Bytes(std::move(buf));
}

void HidNormal::set_sender(VenderSender sender) {
  rt::println("Set Sender Is BLE Only!!!");
  (void)sender;  // dropped
}

rt::Result<std::shared_ptr<HidNormal>> open_hid_normal(const ZQDeviceInfo& info) {
  auto api = hid_api();
  DRIVER_TRY(api);
  auto h = api->open_collection(info);
  DRIVER_TRY(h);
  return std::make_shared<HidNormal>(info, std::move(h.value()));
}

}  // namespace zq_hid_device
