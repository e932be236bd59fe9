// The scan loop and the connection of each new device.
#include <algorithm>

#include "rt/clock.hpp"
#include "rt/debug.hpp"
#include "rt/println.hpp"
#include "zq_dev_api/ble_hid.hpp"
#include "zq_dev_api/dangle_common.hpp"
#include "zq_dev_api/tov_vender.hpp"
#include "zq_dev_manger/dev_manager.hpp"
#include "zq_dev_manger/lock_order.hpp"
#include "zq_hid_device/node_access.hpp"
#include "zq_hid_device/vender_dev.hpp"
#include "zq_hid_device/zq_hid.hpp"

namespace zq_dev_manger {

namespace lo = lock_order;

namespace {
constexpr const char* kVenderAddErr = "EEEE ______ ";
constexpr const char* kAddErr = "!!!EEEE  sendddd   --->>  ";

// The kernel reuses a node, and so a path, for the next device plugged: a listed entry is
// present only while the same device is on its path. A kernel device that could not be read
// (empty) tells nothing, rather than a change.
bool same_device(const ZQDeviceInfo& listed, const ZQDeviceInfo& scanned) {
  const bool same_kernel_device = listed.kernel_device.empty() || scanned.kernel_device.empty() ||
                                  listed.kernel_device == scanned.kernel_device;
  return listed.path == scanned.path && listed.vid == scanned.vid && listed.pid == scanned.pid &&
         same_kernel_device;
}

// A failed opening prints its line, except that a node this user may not open is explained once
// (with the fix) and then passes quietly until it opens or leaves.
void print_open_failure(const char* prefix, const ZQDeviceInfo& record, const std::string& error) {
  auto notice = zq_hid_device::take_access_notice(record.hid_raw_path);
  if (notice && notice->empty()) return;
  rt::println(prefix + rt::debug_str(error));
  if (notice) rt::println(*notice);
}
}  // namespace

DeviceOpeners production_openers() {
  DeviceOpeners o;
  o.scan = [] { return zq_hid_device::scan_supported_devices(); };
  o.open_hid = [](const ZQDeviceInfo& info) { return zq_hid_device::open_hid_device(info); };
  o.open_vender =
      [](const ZQDeviceInfo& info) -> rt::Result<std::shared_ptr<zq_dev_api::VenderApi>> {
    auto dev = zq_hid_device::open_vender_dev(info);
    DRIVER_TRY(dev);
    return std::shared_ptr<zq_dev_api::VenderApi>(
        zq_dev_api::tov_vender_new(std::move(dev.value())));
  };
  o.make_ble = [](std::shared_ptr<zq_hid_device::ZQHidDevice> hid) {
    auto kb = std::make_shared<zq_dev_api::BleHidDev>(std::move(hid));
    return BleKeyboard{kb, [kb] { return kb->light_type(); },
                       [kb](LightType t) { kb->set_light_type(t); }};
  };
  o.make_dangle = [](std::shared_ptr<zq_hid_device::ZQHidDevice> hid)
      -> std::shared_ptr<zq_dev_api::DangleApi> {
    return std::make_shared<zq_dev_api::DangleCommonDev>(std::move(hid));
  };
  return o;
}

void DevManager::publish(const DevEntryPtr& entry, const char* failure_text,
                         const Published& listed) {
  lo::ManagerGuard m(mu_);
  {
    auto l = dev_list_->lock();
    l.entries().push_back(entry);
    if (listed) listed->store(true);
  }
  auto change = DevChange::add(entry->info());
  std::optional<DevChange> back;
  if (watcher_)
    back = watcher_->send(std::move(change));
  else
    back = std::move(change);
  if (back) rt::println(failure_text + debug_send_error(*back));
}

void DevManager::drop_dead_vender(const DevEntryPtr& entry) {
  std::lock_guard l(dead_mu_);
  std::erase_if(dead_venders_, [&](const std::weak_ptr<const DevEntry>& w) {
    auto e = w.lock();
    return !e || e == entry;
  });
  dead_venders_.push_back(entry);
}

void DevManager::forget_dead_vender(const ZQDeviceInfo& info) {
  lo::expect_none_held("forget_dead_vender");
  lo::ManagerGuard m(mu_);
  {
    lo::StartWriteGuard s(start_mu_);
    std::erase_if(start_list_,
                  [&](const StartRecord& r) { return r.vender_msg.dev_info.path == info.path; });
  }
  if (watcher_) (void)watcher_->send(DevChange::refresh_vendor());
}

void DevManager::release_path(const std::string& path) {
  std::lock_guard l(in_flight_mu_);
  auto it = std::find(in_flight_.begin(), in_flight_.end(), path);
  if (it != in_flight_.end()) in_flight_.erase(it);
}

std::size_t DevManager::connections_in_flight() {
  std::lock_guard l(in_flight_mu_);
  return in_flight_.size();
}

rt::Task<bool> DevManager::scan_pass() {
  auto scan_op = run_blocking_for([this] { return deps_.openers.scan(); });
  rt::Result<std::vector<ZQDeviceInfo>> scanned = co_await std::move(scan_op);
  if (!scanned) {
    // A library that cannot list is not an empty system: keep every device as it is.
    rt::println("scan err : " + scanned.error().text());
    co_return false;
  }
  const std::vector<ZQDeviceInfo>& present = scanned.value();

  std::optional<rt::BroadcastSender<DevChange>> watcher;
  std::optional<rt::BroadcastSender<VenderMsg>> vender_watcher;
  DevListHandle list;
  {
    lo::ManagerGuard m(mu_);
    watcher = watcher_;
    vender_watcher = vender_watcher_;
    list = dev_list_;
  }

  // New paths, and paths on which another device now sits (connected once the old one's
  // removal is announced, so that the removal by path cannot take the new entry). A vendor
  // interface whose read loop ended no longer listens: it goes with its device, or else it is
  // taken out and connected afresh after its clean-up, as a swap is.
  std::vector<ZQDeviceInfo> fresh, swapped, gone, dead;
  std::vector<DevEntryPtr> released;
  {
    auto l = list->lock();
    auto& entries = l.entries();
    std::vector<bool> ended(entries.size(), false);
    {
      std::lock_guard d(dead_mu_);
      for (std::size_t i = 0; i < entries.size(); ++i)
        ended[i] = std::any_of(
            dead_venders_.begin(), dead_venders_.end(),
            [&](const std::weak_ptr<const DevEntry>& w) { return w.lock() == entries[i]; });
    }
    for (const auto& rec : present) {
      bool listening = false, path_listed = false;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        listening = listening || (!ended[i] && same_device(entries[i]->info(), rec));
        path_listed = path_listed || entries[i]->same_path(rec.path);
      }
      if (listening) continue;
      (path_listed ? swapped : fresh).push_back(rec);
    }
    std::vector<DevEntryPtr> kept;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      auto& e = entries[i];
      bool still = std::any_of(present.begin(), present.end(),
                               [&](const ZQDeviceInfo& r) { return same_device(e->info(), r); });
      if (still && !ended[i]) {
        kept.push_back(std::move(e));
        continue;
      }
      (still ? dead : gone).push_back(e->info());
      released.push_back(std::move(e));
    }
    entries = std::move(kept);
    let_go_of_sources(released);
    {
      std::lock_guard d(dead_mu_);
      std::erase_if(dead_venders_, [&](const std::weak_ptr<const DevEntry>& w) {
        auto e = w.lock();
        return !e || std::find(released.begin(), released.end(), e) != released.end();
      });
    }

    // A path whose connection is still under way (slow queries outlast the pause) is left to
    // it; records of one pass that share a path all start. Checked under the list's lock: a
    // connection appends its entry before it gives its path up, so a path is always either
    // listed or still claimed here.
    std::lock_guard f(in_flight_mu_);
    std::vector<std::string> before = in_flight_;
    auto claimed = [&](const ZQDeviceInfo& r) {
      return std::find(before.begin(), before.end(), r.path) != before.end();
    };
    std::erase_if(fresh, claimed);
    std::erase_if(swapped, claimed);
    for (const auto& r : fresh) in_flight_.push_back(r.path);
    for (const auto& r : swapped) in_flight_.push_back(r.path);
  }

  if (!vender_watcher) vender_watcher.emplace(32);
  for (const auto& rec : fresh) spawn("device_task", device_task(rec, *vender_watcher));

  // A path gone is announced twice on purpose: clean_dev sends Remove, and the scan sends it once
  // more, as watchers have always received it. With no channel yet, the second counts as a failed
  // send and is printed.
  for (const auto& rec : gone) {
    clean_dev(rec);
    std::optional<DevChange> back;
    if (watcher)
      back = watcher->send(DevChange::remove(rec));
    else
      back = DevChange::remove(rec);
    if (back) rt::println("EEEEEEEEEEE " + debug_send_error(*back));
  }
  // Before the interface is opened again, so that its new starts are kept.
  for (const auto& rec : dead) forget_dead_vender(rec);
  for (const auto& rec : swapped) spawn("device_task", device_task(rec, *vender_watcher));
  co_return true;
}

rt::Task<void> DevManager::device_scan_loop() {
  for (;;) {
    co_await scan_pass();
    co_await rt::delay(deps_.timings.scan_pause);
  }
}

namespace {
// Releases the path when the connection ends, whichever way; a no-op once the manager is gone.
struct PathClaim {
  std::function<void()> release;
  ~PathClaim() { release(); }
};
}  // namespace

rt::Task<void> DevManager::device_task(ZQDeviceInfo record, rt::BroadcastSender<VenderMsg> sender) {
  // Whatever goes wrong while one device connects (memory running out included) ends that
  // connection alone, with a line naming the device; the next pass tries it again.
  const std::string device_path = record.path;
  try {
    PathClaim claim{[weak = weak_from_this(), path = record.path] {
      if (auto m = weak.lock()) m->release_path(path);
    }};
    switch (record.dev_type) {
      case zq_hid_device::DevType::Vender: {
        if (!zq_hid_device::access_denial_told(record.hid_raw_path)) {
          rt::println("!!!!!!!!!!!!!!!!!!!!!!!!! ADDD VVVVEEENNNNDDDDDOOOORRRRR  ====  >");
          rt::println(" " + zq_hid_device::debug(record) + " ");
          rt::println("=============");
        }
        rt::Result<std::shared_ptr<zq_dev_api::VenderApi>> opened =
            rt::Err("no vendor interface driver");
        if (deps_.openers.open_vender) {
          auto op = run_blocking_for([this, &record] { return deps_.openers.open_vender(record); });
          opened = co_await std::move(op);
        }
        if (!opened) {
          print_open_failure("open vender err : ", record, opened.error().text());
          co_return;
        }
        auto dev = opened.value();
        auto entry = DevEntry::vender(dev);
        auto gone = std::make_shared<std::atomic<bool>>(false);
        dev->set_gone_handler(
            [weak = weak_from_this(), weak_entry = std::weak_ptr<const DevEntry>(entry), gone] {
              gone->store(true);
              auto m = weak.lock();
              auto e = weak_entry.lock();
              if (m && e) m->drop_dead_vender(e);
            });
        dev->start(sender);
        publish(entry, kVenderAddErr);
        // Gone between its start and its listing: the handler found nothing to drop then.
        if (gone->load()) drop_dead_vender(entry);
        co_return;
      }
      case zq_hid_device::DevType::TOVBoot: {
        auto op = run_blocking_for([this, &record] { return deps_.openers.open_hid(record); });
        rt::Result<std::shared_ptr<zq_hid_device::ZQHidDevice>> opened = co_await std::move(op);
        if (!opened) {
          print_open_failure("open boot err : ", record, opened.error().text());
          co_return;
        }
        std::shared_ptr<zq_dev_api::BootApi> dev = opened.value();
        publish(DevEntry::boot(std::move(dev)), kAddErr);
        co_return;
      }
      case zq_hid_device::DevType::Normal: break;
    }
    auto op = connect_normal(std::move(record), std::move(sender));
    co_await std::move(op);
  } catch (const std::exception& e) {
    rt::println("task device_task for " + device_path + " ended with an error: " + e.what());
  } catch (...) {
    rt::println("task device_task for " + device_path + " ended with an unknown error");
  }
}

rt::Task<void> DevManager::connect_normal(ZQDeviceInfo record,
                                          rt::BroadcastSender<VenderMsg> sender) {
  const bool ble = record.ble.has_value();
  const bool dangle = !ble && record.dangle_common.has_value();
  if ((ble && !deps_.openers.make_ble) || (dangle && !deps_.openers.make_dangle)) {
    rt::println("open normal err : " +
                rt::debug_str(ble ? "no BLE keyboard driver" : "no receiver driver"));
    co_return;
  }
  auto open_op = run_blocking_for([this, &record] { return deps_.openers.open_hid(record); });
  rt::Result<std::shared_ptr<zq_hid_device::ZQHidDevice>> opened = co_await std::move(open_op);
  if (!opened) {
    print_open_failure("open normal err : ", record, opened.error().text());
    co_return;
  }
  std::shared_ptr<zq_hid_device::ZQHidDevice> hid = opened.value();
  auto listed = std::make_shared<std::atomic<bool>>(false);

  if (dangle) {
    auto dev = deps_.openers.make_dangle(hid);
    auto entry = DevEntry::dangle_common(dev);
    spawn_dongle_task(dev, entry, listed);
    publish(entry, kAddErr, listed);
    co_return;
  }

  if (ble) {
    hid->transport()->set_sender(sender);
    publish(DevEntry::vender(hid), kVenderAddErr, listed);
    BleKeyboard kb = deps_.openers.make_ble(hid);
    auto id_op = kb.dev->get_device_id();
    auto idr = co_await std::move(id_op);
    rt::println("ble id ---->" + rt::debug(idr));
    auto lt_op = get_dev_light_type(kb.dev);
    LightType lt = co_await std::move(lt_op);
    if (kb.store_light_type) kb.store_light_type(lt);
    auto entry = DevEntry::keyboard(kb.dev);
    apply_light_type(entry, lt);
    co_await rt::delay(deps_.timings.ble_connect_pause);
    spawn("ble_hid_input_loop", ble_hid_input_loop(kb, entry, listed));
    publish(entry, kAddErr, listed);
    co_return;
  }

  // Wired or 2.4 GHz keyboard.
  std::shared_ptr<zq_dev_api::TovDevApi> kb = hid;
  auto id_op = kb->get_device_id();
  auto idr = co_await std::move(id_op);
  auto g_op = hid->is_24g();
  auto g = co_await std::move(g_op);
  if (!idr) {
    rt::println("get id err == " + idr.error().text());
    co_return;
  }
  rt::println("id ====  " + std::to_string(idr.value()));
  if (idr.value() == 0) co_return;
  if (g && g.value()) spawn_keyboard_status_loop(kb, listed);
  auto lt_op = get_dev_light_type(kb);
  LightType lt = co_await std::move(lt_op);
  auto entry = DevEntry::keyboard(kb);
  apply_light_type(entry, lt);
  publish(entry, kAddErr, listed);
}

}  // namespace zq_dev_manger
