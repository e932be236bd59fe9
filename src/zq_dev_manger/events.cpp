// Manager start, the channel and list accessors, and the event loop.
#include <stdexcept>
#include <thread>

#include "rt/clock.hpp"
#include "rt/debug.hpp"
#include "rt/println.hpp"
#include "zq_dev_manger/dev_manager.hpp"
#include "zq_dev_manger/lock_order.hpp"

namespace zq_dev_manger {

namespace lo = lock_order;

void DevManager::start_device_manager() {
  lo::expect_none_held("start_device_manager");
  {
    lo::ManagerGuard m(mu_);
    if (watcher_) return;
    watcher_.emplace(32);
    vender_watcher_.emplace(kVenderEventBacklog);
  }
  rt::println("SSSSSSSSSSSTTTTTTTTTTTTTTTTTAAAAAAAAAAAARRRRRRRRRRRTTTTTTTTTTT!!!!!!!");
  std::optional<rt::BroadcastReceiver<VenderMsg>> rx;
  {
    lo::ManagerGuard m(mu_);
    rx.emplace(vender_watcher_->subscribe());
  }
  spawn("device_event_loop", device_event_loop(std::move(*rx)));
  spawn("device_scan_loop", device_scan_loop());
  rt::spawn(deps_.capture->music_executor().value_or(next_executor()), "music_feed_loop",
            music_feed_loop());
  spawn("screen_feed_loop", screen_feed_loop());
}

namespace {
// Takes the manager lock without waiting; while another holder has it, prints, blocks the
// thread for the retry pause and starts over (a loop, so the stack stays flat).
template <class F>
auto with_manager_lock(DevManager& m, std::mutex& mu, Millis retry, F f) {
  lo::expect_none_held("a device manager accessor");
  for (;;) {
    m.start_device_manager();
    std::unique_lock<std::mutex> l(mu, std::try_to_lock);
    if (l.owns_lock()) {
      lo::Ranked rank(lo::kManager);
      return f();
    }
    rt::println("LLLLOOOOCCCCKKKK ____ eeee WouldBlock");
    std::this_thread::sleep_for(retry);
  }
}
}  // namespace

rt::BroadcastReceiver<DevChange> DevManager::get_watcher() {
  return with_manager_lock(*this, mu_, deps_.timings.lock_retry, [this] {
    if (!watcher_) throw std::logic_error("get_watcher");
    return watcher_->subscribe();
  });
}

rt::BroadcastReceiver<VenderMsg> DevManager::get_vender_watcher() {
  return with_manager_lock(*this, mu_, deps_.timings.lock_retry, [this] {
    if (!vender_watcher_) throw std::logic_error("get_vender_watcher");
    return vender_watcher_->subscribe();
  });
}

DevListHandle DevManager::get_device_list() {
  return with_manager_lock(*this, mu_, deps_.timings.lock_retry, [this] { return dev_list_; });
}

void DevManager::stop_channels() {
  lo::ManagerGuard m(mu_);
  watcher_.reset();
  vender_watcher_.reset();
}

void DevManager::set_dev_state_by_id(bool state, const ZQDeviceInfo& info) {
  auto list = get_device_list();
  auto l = list->lock();
  for (auto& e : l.entries()) {
    auto* dev = e->dev_base();
    if (!dev) continue;  // event sources have no busy state
    const auto& i = e->info();
    if (i.vid == info.vid && i.pid == info.pid) dev->set_busy(state);
  }
}

void DevManager::on_stop_event(const ZQDeviceInfo& info) {
  bool empty = false;
  {
    lo::ManagerGuard m(mu_);
    lo::StartWriteGuard s(start_mu_);
    std::erase_if(start_list_,
                  [&](const StartRecord& r) { return r.vender_msg.dev_info.path == info.path; });
    empty = start_list_.empty();
  }
  if (empty) set_dev_state_by_id(false, info);
}

void DevManager::on_start_event(const VenderMsg& msg) {
  ZQDeviceInfo info;
  unsigned __int128 time = 0;
  {
    lo::ManagerGuard m(mu_);
    info = msg.dev_info;
    lo::StartWriteGuard s(start_mu_);
    time = rt::clock()->wall_ns();
    start_list_.push_back(StartRecord{time, msg});
  }
  set_dev_state_by_id(true, info);
  spawn("start_watchdog", start_watchdog(time));
}

rt::Task<void> DevManager::start_watchdog(unsigned __int128 time) {
  co_await rt::delay(deps_.timings.start_watchdog);
  lo::ManagerGuard m(mu_);
  lo::StartWriteGuard s(start_mu_);
  std::erase_if(start_list_, [&](const StartRecord& r) { return r.time == time; });
}

void DevManager::light_switch() {
  // The declaration order is the logic: the emptied entries are declared first, so they are
  // dropped only after every lock is gone; the locks go in reverse, screen_list, then sound_list,
  // then the manager lock. Capture is not stopped: the feeds go on with empty lists.
  std::vector<DevEntryPtr> sound, screen;
  lo::ManagerGuard m(mu_);
  auto s = sound_list_->lock();
  sound.swap(s.entries());
  auto sc = screen_list_->lock();
  screen.swap(sc.entries());
}

rt::Task<void> DevManager::device_event_loop(rt::BroadcastReceiver<VenderMsg> rx) {
  zq_hid_device::Bytes last_raw;
  auto prev = rt::clock()->monotonic();
  for (;;) {
    auto got = co_await rx.recv();
    if (std::holds_alternative<rt::Closed>(got)) co_return;
    // Falling behind loses the oldest events, not the loop: later keys still work.
    if (std::holds_alternative<rt::Lagged>(got)) continue;
    VenderMsg msg = std::get<VenderMsg>(std::move(got));
    auto now = rt::clock()->monotonic();
    auto gap = now > prev ? now - prev : std::chrono::nanoseconds(0);
    prev =
        rt::clock()->monotonic();  // a fresh reading, not `now`, for every message, dropped or not
    auto gap_ms = std::chrono::duration_cast<Millis>(gap);
    rt::println("Delt  Time ===================  " + std::to_string(gap_ms.count()));
    if (msg.raw == last_raw && gap_ms < deps_.timings.debounce) {
      rt::println("不处理!!!!!!!!! " + zq_hid_device::debug(msg.dev_info));
      continue;
    }
    last_raw = msg.raw;
    rt::println("HHHHHHHHHHHHHHHHHH  " + zq_hid_device::debug(msg.dev_info));
    rt::println("VVVEEENNNDDDERRRR  " + zq_hid_device::debug(msg.msg));
    using K = zq_hid_device::VenderEvent::Kind;
    switch (msg.msg.kind()) {
      case K::ToggleMicrophoneMute: {
        auto* cap = deps_.capture.get();
        co_await run_blocking([cap] { (void)cap->toggle_microphone_mute(); });
        break;
      }
      case K::Start: on_start_event(msg); break;
      case K::Stop: on_stop_event(msg.dev_info); break;
      case K::LightSwitch: light_switch(); break;
      default: break;
    }
  }
}

// ---------------------------------------------------------------- the process-wide manager

DevManager& DEV_MANAGER() {
  // Never destroyed: its tasks run until the process ends.
  static DevManager* const m = [] {
    ManagerDeps deps;
    deps.capture = host_capture();
    auto* holder = new std::shared_ptr<DevManager>(std::make_shared<DevManager>(std::move(deps)));
    (*holder)->bind_failure_hook();
    return holder->get();
  }();
  return *m;
}

lock_order::ManagerGuard deref_dev_manager() { return DEV_MANAGER().deref_dev_manager(); }
void clean_dev(const ZQDeviceInfo& info) { DEV_MANAGER().clean_dev(info); }
void clean_all_vendor() { DEV_MANAGER().clean_all_vendor(); }
bool is_start_pending() { return DEV_MANAGER().is_start_pending(); }
void set_wireless_loop_lock(bool flag) { DEV_MANAGER().set_wireless_loop_lock(flag); }
bool get_wireless_loop_lock() { return DEV_MANAGER().get_wireless_loop_lock(); }
rt::BroadcastReceiver<DevChange> get_watcher() { return DEV_MANAGER().get_watcher(); }
rt::BroadcastReceiver<VenderMsg> get_vender_watcher() { return DEV_MANAGER().get_vender_watcher(); }
DevListHandle get_device_list() { return DEV_MANAGER().get_device_list(); }
void set_light_type(const DevEntryPtr& entry, LightType lt) {
  DEV_MANAGER().set_light_type(entry, lt);
}

}  // namespace zq_dev_manger
