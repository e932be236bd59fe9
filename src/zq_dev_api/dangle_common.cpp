/*
 * Drives a receiver through one inner HID device, passing a target number to say which device
 * behind it is meant. get_ids() is the polling step: it refreshes the status record kept in the
 * inner device, then fills in missing ids one at a time. A feed selects its target, sends a short
 * command and then the data frame, stopping at the first step that does not succeed. The light
 * pair is separate state, held here under its own mutex.
 */
#include "zq_dev_api/dangle_common.hpp"

#include "rt/clock.hpp"
#include "rt/debug.hpp"
#include "rt/println.hpp"

namespace zq_dev_api {

namespace {
constexpr std::uint8_t kTargetKeyboard = 0;
constexpr std::uint8_t kTargetMouse = 1;
using OnBusy = zq_hid_device::ZQHidDevice::OnBusy;
}  // namespace

DangleCommonDev::DangleCommonDev(std::shared_ptr<zq_hid_device::ZQHidDevice> device)
    : device_(std::move(device)) {}

rt::Result<std::shared_ptr<DangleCommonDev>> DangleCommonDev::open(const ZQDeviceInfo& info) {
  auto d = zq_hid_device::open_hid_device(info);
  DRIVER_TRY(d);
  return std::make_shared<DangleCommonDev>(std::move(d.value()));
}

std::optional<DangleCommonStatus> DangleCommonDev::hid_status() { return device_->dangle_status(); }

rt::Task<rt::Result<void>> DangleCommonDev::write_wait(ByteVec payload, std::uint8_t target,
                                                       CheckSum check_sum_type) {
  auto op = device_->write_wait_f7(std::move(payload), target, check_sum_type);
  auto r = co_await std::move(op);
  co_return r;
}

rt::Task<rt::Result<Bytes>> DangleCommonDev::read_wait() {
  auto op = device_->read_wait_f7();
  auto r = co_await std::move(op);
  co_return r;
}

rt::Task<rt::Result<std::optional<DangleCommonStatus>>> DangleCommonDev::get_ids() {
  // Polling keeps away from the transfers of a request: the waits mark the receiver awake.
  if (device_->is_awake()) co_return device_->dangle_status();

  auto q = co_await device_->query_dangle_status();
  DRIVER_CO_TRY(q);
  const std::optional<Status24> keyboard = q.value().first;
  const std::optional<Status24> mouse = q.value().second;
  // Both halves are replaced, also one the answer left absent; the ids stay.
  auto stored = device_->update_dangle_status([&](std::optional<DangleCommonStatus>& s) {
    // The first query finds no record and creates one, so the result stored here can be
    // dereferenced below.
    if (!s) s.emplace();
    s->keyboard_status = keyboard;
    s->mouse_status = mouse;
  });

  // One row for each half; the pointer to member lets a single loop fill either id.
  struct Ask {
    bool wanted;
    std::uint8_t target;
    const char* prefix;
    std::optional<std::uint32_t> DangleCommonStatus::*id;
  };
  // Chosen from the record as just updated: with a keyboard whose id is known and a mouse without
  // one, only the mouse row is asked.
  const Ask asks[] = {
      {!stored->keyboard_id && keyboard.has_value(), kTargetKeyboard, "keyeyeyeyeyeyeyIIIIDDD ",
       &DangleCommonStatus::keyboard_id},
      {!stored->mouse_id && mouse.has_value(), kTargetMouse, "MMMMIIIIIIDDDDDD ",
       &DangleCommonStatus::mouse_id},
  };
  for (const Ask& ask : asks) {
    if (!ask.wanted) continue;
    auto id = co_await device_->dangle_get_device_id(ask.target);
    // Printed before the check, so the log shows failures as well as ids.
    rt::println(ask.prefix + rt::debug(id));
    if (!id) {
      // Asked again at the next query; the status itself is good.
      rt::println("common dangle get id errrrrr");
      // Goes on to the other half, so one failed id does not hold back the other.
      continue;
    }
    const std::uint32_t value = id.value();
    auto field = ask.id;
    // The record may have changed while the query was awaited, so only this id is written into the
    // current one, not a copy taken earlier.
    device_->update_dangle_status([&](std::optional<DangleCommonStatus>& s) {
      if (!s) s.emplace();
      (*s).*field = value;
    });
  }
  // Read afresh, because the copy taken before the loop lacks the ids just added.
  co_return device_->dangle_status();
}

rt::Task<rt::Result<Bytes>> DangleCommonDev::get_led_param(std::uint8_t target) {
  auto op = device_->dangle_transact(ByteVec{get_cmd_list().FEA_CMD_GET_LEDPARAM}, target,
                                     CheckSum::Sum7);
  auto r = co_await std::move(op);
  co_return r;
}

rt::Task<rt::Result<void>> DangleCommonDev::set_screen_colour(ByteVec rgb, std::uint8_t target) {
  // Tested once, before the first frame. The selection and the command that follow pass Skip, so
  // they do not wait if the receiver becomes busy in between.
  if (device_->has_pending() || device_->is_busy()) co_return rt::ok();
  // The selection has to come first: the command and the colour frame after it carry no target of
  // their own.
  auto sel = co_await device_->dangle_select_target(target, OnBusy::Skip);
  if (!sel) co_return zq_hid_device::feed_outcome(std::move(sel));
  co_await rt::delay_ms(5);
  auto fe = co_await device_->send_fe_command(0x08, OnBusy::Skip);
  if (!fe) co_return zq_hid_device::feed_outcome(std::move(fe));
  auto op = send_colour_frame(*device_, get_cmd_list().FEA_CMD_SET_WINDOS, std::move(rgb));
  auto r = co_await std::move(op);
  co_return zq_hid_device::feed_outcome(std::move(r));
}

rt::Task<rt::Result<void>> DangleCommonDev::set_audio(ByteVec levels, std::uint8_t target) {
  if (device_->has_pending() || device_->is_busy()) co_return rt::ok();
  auto sel = co_await device_->dangle_select_target(target, OnBusy::Skip);
  if (!sel) co_return zq_hid_device::feed_outcome(std::move(sel));
  auto fe = co_await device_->send_fe_command(0x0C, OnBusy::Skip);
  if (!fe) co_return zq_hid_device::feed_outcome(std::move(fe));
  const std::uint8_t cmd = get_cmd_list().FEA_CMD_SET_AUDIO;
  // Asked before the frame is built, since the answer decides how the levels are packed. An error
  // from this question is returned as it is, without going through feed_outcome.
  auto g = co_await device_->is_24g();
  DRIVER_CO_TRY(g);
  // A receiver on 2.4 GHz takes the levels packed two to a byte.
  auto op = send_audio_frame(*device_, cmd, std::move(levels), g.value());
  auto r = co_await std::move(op);
  co_return zq_hid_device::feed_outcome(std::move(r));
}

void DangleCommonDev::set_status(LightPair pair) {
  // Both halves are replaced under one lock, so a reader never sees a new keyboard type beside an
  // old mouse type.
  std::lock_guard l(pair_mu_);
  light_pair_ = std::move(pair);
}

LightPair DangleCommonDev::get_status() {
  std::lock_guard l(pair_mu_);
  return light_pair_;
}

// Changes one half and returns the whole pair under the same lock, so the result matches the state
// right after this change. An empty type clears the half: clearing Mouse in a pair with both set
// leaves the keyboard's type and an empty second.
LightPair DangleCommonDev::set_status_half(LightHalf half, std::optional<LightType> t) {
  std::lock_guard l(pair_mu_);
  (half == LightHalf::Keyboard ? light_pair_.first : light_pair_.second) = t;
  return light_pair_;
}

}  // namespace zq_dev_api
