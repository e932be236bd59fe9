#include "zq_dev_api/tov_vender.hpp"

#include "rt/debug.hpp"
#include "rt/println.hpp"
#include "rt/runtime.hpp"
#include "zq_hid_device/device_threads.hpp"

namespace zq_dev_api {

namespace {
bool stopped(VenderLoopState& st) {
  std::lock_guard l(st.mu);
  return st.stop;
}
}  // namespace

VenderStep tov_vender_read_once(VenderLoopState& st, zq_hid_device::VenderSender& sender) {
  if (stopped(st)) return VenderStep::Ended;
  auto r = zq_hid_device::read_vender_report(*st.dev);
  if (!r) return VenderStep::Ended;
  if (!r.value()) return VenderStep::Nothing;
  const Bytes& report = *r.value();
  // Released while this read waited, the interface may already be open again beside it, and the
  // new reader gets the same report: this one sends nothing. Decided under the lock the release
  // takes, so the two cannot cross.
  std::lock_guard l(st.mu);
  if (st.stop) return VenderStep::Ended;
  rt::println("A ::::: " + rt::debug_bytes(report.span()));
  // Without a subscriber the event is dropped; the loop goes on. The send never waits.
  (void)sender.send(zq_hid_device::vendor_report_msg(st.dev->info, report.span()));
  return VenderStep::Sent;
}

void tov_vender_read_loop(std::shared_ptr<VenderLoopState> st, zq_hid_device::VenderSender sender) {
  while (tov_vender_read_once(*st, sender) != VenderStep::Ended) {}
  // Ended by a failed read while still wanted: the interface has gone (or went and came back,
  // which this handle never sees). Whoever lists it must let go, so it can be opened again.
  if (!stopped(*st) && st->gone) st->gone();
}

TovVender::TovVender(std::shared_ptr<zq_hid_device::VenderDev> dev)
    : st_(std::make_shared<VenderLoopState>()) {
  st_->dev = std::move(dev);
}

TovVender::~TovVender() {
  let_go();
  rt::println("#####DDDDDDDDDDDDD MyStruct is being dropped!");
}

void TovVender::let_go() {
  std::lock_guard l(st_->mu);
  st_->stop = true;
}

void TovVender::start(zq_hid_device::VenderSender sender) {
  rt::println("SSSEEEETTTTTT  SSSSSSEEEENNNNNNDDDDDDEEEEEERRRRRRR");
  rt::spawn_blocking_detached(
      "tov_vender_read_loop", [st = st_, sender = std::move(sender),
                               running = zq_hid_device::device_thread_started()]() mutable {
        tov_vender_read_loop(std::move(st), std::move(sender));
        running.reset();  // the loop has let go of its interface and its sender
      });
}

std::shared_ptr<TovVender> tov_vender_new(std::shared_ptr<zq_hid_device::VenderDev> dev) {
  return std::make_shared<TovVender>(std::move(dev));
}

}  // namespace zq_dev_api
