#pragma once
// The device manager: the device list, the music and screen lists, the pending start events,
// the two broadcast channels, and the tasks that keep them: the scan loop with one connection
// task per new device, the status loops, the music and screen feeds and the event loop.
//
// Locks: the manager lock first; under it at most one of start_list, dev_list, sound_list and
// screen_list (LightSwitch alone takes sound_list, then screen_list). A list lock may also be
// taken alone by a holder of a copied list handle. Every lock is a std::mutex held only in plain
// functions, never across a suspension point; entries removed from a list are released after
// the locks are dropped, so no device object is destroyed under a manager lock.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "rt/broadcast.hpp"
#include "rt/result.hpp"
#include "rt/runtime.hpp"
#include "zq_dev_manger/dev_entry.hpp"
#include "zq_dev_manger/host_capture.hpp"
#include "zq_dev_manger/lock_order.hpp"

namespace zq_dev_manger {

using Millis = std::chrono::milliseconds;

// Key events the device-event channel keeps for a subscriber that has not read them yet: a burst
// of thousands of them (a macro, a held key) waits here while the stream forwarder is busy
// instead of being lost. Held only while a subscriber is behind.
inline constexpr std::size_t kVenderEventBacklog = 16384;

// Every period and pause of the manager; tests scale them down.
struct Timings {
  Millis scan_pause{1000};
  Millis lock_retry{10};  // get_* while the manager lock is busy (blocks the thread)
  Millis start_watchdog{5000};
  Millis debounce{20};
  Millis keyboard_status_pause{4997};
  Millis ble_status_pause{5123};
  Millis dongle_pause{2000};
  Millis stand_back_pause{2000};  // wireless-loop flag set, request pending, receiver awake
  Millis ble_connect_pause{100};
};

// A BLE keyboard as the manager uses it: the keyboard interface and its light-type cell.
struct BleKeyboard {
  std::shared_ptr<zq_dev_api::TovDevApi> dev;
  std::function<LightType()> light_type;
  std::function<void(LightType)> store_light_type;
};

// How devices are found and opened. The blocking calls run through `run_blocking`.
struct DeviceOpeners {
  // One discovery pass; Err when the HID library itself failed.
  std::function<rt::Result<std::vector<ZQDeviceInfo>>()> scan;
  std::function<rt::Result<std::shared_ptr<zq_hid_device::ZQHidDevice>>(const ZQDeviceInfo&)>
      open_hid;
  // Opens a vendor interface as an event source, not yet started.
  std::function<rt::Result<std::shared_ptr<zq_dev_api::VenderApi>>(const ZQDeviceInfo&)>
      open_vender;
  // The families over an opened HID device object.
  std::function<BleKeyboard(std::shared_ptr<zq_hid_device::ZQHidDevice>)> make_ble;
  std::function<std::shared_ptr<zq_dev_api::DangleApi>(std::shared_ptr<zq_hid_device::ZQHidDevice>)>
      make_dangle;
};

// The openers of the built-in families over the process-wide HID library.
DeviceOpeners production_openers();

struct ManagerDeps {
  std::shared_ptr<HostCapture> capture = std::make_shared<NullHostCapture>();
  DeviceOpeners openers = production_openers();
  Timings timings{};
  // Where the manager's tasks run (the runtime's workers by default).
  std::function<rt::Executor()> executor;
  // Runs blocking work (HID scans and opens, the microphone) off the runtime's workers; by
  // default on the blocking pool.
  std::function<rt::Task<void>(std::function<void()>)> run_blocking;
};

// A list of shared entries behind its own lock.
class DevList {
 public:
  class Locked {
   public:
    std::vector<DevEntryPtr>& entries() { return *entries_; }
    ~Locked();
    Locked(Locked&&) = delete;

   private:
    friend class DevList;
    Locked(std::mutex& mu, std::vector<DevEntryPtr>& e, int rank);
    std::unique_lock<std::mutex> lock_;
    std::vector<DevEntryPtr>* entries_;
    int rank_;
  };
  explicit DevList(int rank) : rank_(rank) {}
  Locked lock() { return Locked(mu_, entries_, rank_); }
  std::vector<DevEntryPtr> snapshot();
  // The first entry with this path (the service's lookup).
  DevEntryPtr find_by_path(std::string_view path);

 private:
  std::mutex mu_;
  std::vector<DevEntryPtr> entries_;
  int rank_;
};
using DevListHandle = std::shared_ptr<DevList>;

// Removes every entry with the record's path, keeping the others in order, and moves the
// removed references into `released` (dropped by the caller once its locks are gone).
void remove_entries_by_path(std::vector<DevEntryPtr>& list, const ZQDeviceInfo& info,
                            std::vector<DevEntryPtr>& released);
// Removes the vendor entries whose record's `ble` is absent or false.
void remove_vender_entries(std::vector<DevEntryPtr>& list, std::vector<DevEntryPtr>& released);
// Entries taken out of the device list let go of their event sources at once, under the list's
// lock, whoever still holds them: a pass that no longer finds an interface, and so may open it
// again, comes after that, and the old reader sends nothing the new one also reads.
void let_go_of_sources(const std::vector<DevEntryPtr>& removed);

class DevManager : public std::enable_shared_from_this<DevManager> {
 public:
  explicit DevManager(ManagerDeps deps);
  ~DevManager();
  DevManager(const DevManager&) = delete;
  DevManager& operator=(const DevManager&) = delete;

  // ---- state, lists and channels
  // The manager lock.
  lock_order::ManagerGuard deref_dev_manager();
  void clean_dev(const ZQDeviceInfo& info);
  void clean_all_vendor();
  bool is_start_pending();
  void join_sound_sync(const DevEntryPtr& entry);
  void join_screen_sync(const DevEntryPtr& entry, std::uint64_t index);
  void leave_sound_sync(const ZQDeviceInfo& info);
  void leave_screen_sync(const ZQDeviceInfo& info);
  void set_wireless_loop_lock(bool flag);
  bool get_wireless_loop_lock();
  // Binds the device objects' transfer-failure hook to clean_dev + clean_all_vendor.
  void bind_failure_hook();

  // ---- start and channels (the first call starts the manager)
  void start_device_manager();
  rt::BroadcastReceiver<DevChange> get_watcher();
  rt::BroadcastReceiver<VenderMsg> get_vender_watcher();
  DevListHandle get_device_list();
  void set_dev_state_by_id(bool state, const ZQDeviceInfo& info);
  void on_stop_event(const ZQDeviceInfo& info);
  // The Start and LightSwitch actions of the event loop.
  void on_start_event(const VenderMsg& msg);
  void light_switch();

  // ---- light types and host feeds
  void set_light_type(const DevEntryPtr& entry, LightType lt);
  void apply_light_type(const DevEntryPtr& entry, LightType lt) { set_light_type(entry, lt); }
  rt::Task<LightType> get_dev_light_type(std::shared_ptr<zq_dev_api::TovDevApi> dev);
  rt::Task<void> music_feed_loop();
  rt::Task<void> screen_feed_loop();

  // ---- status loops. `listed` is set once the device's entry is published; from then on a
  // loop ends when its device object is no longer in the device list.
  using Published = std::shared_ptr<std::atomic<bool>>;
  rt::Task<void> keyboard_status_loop(std::shared_ptr<zq_dev_api::TovDevApi> dev, Published listed);
  rt::Task<void> ble_hid_input_loop(BleKeyboard ble, DevEntryPtr entry, Published listed);
  rt::Task<void> dongle_task(std::shared_ptr<zq_dev_api::DangleApi> dangle, DevEntryPtr entry,
                             Published listed);
  void spawn_keyboard_status_loop(std::shared_ptr<zq_dev_api::TovDevApi> dev, Published listed);
  void spawn_dongle_task(std::shared_ptr<zq_dev_api::DangleApi> dangle, DevEntryPtr entry,
                         Published listed);

  // ---- scan loop, connection and the event loop
  rt::Task<void> device_scan_loop();
  // One pass; false when the listing failed and the pass was skipped.
  rt::Task<bool> scan_pass();
  rt::Task<void> device_task(ZQDeviceInfo record, rt::BroadcastSender<VenderMsg> sender);
  rt::Task<void> device_event_loop(rt::BroadcastReceiver<VenderMsg> rx);
  rt::Task<void> start_watchdog(unsigned __int128 time);

  // ---- for tests and the service
  std::vector<DevEntryPtr> dev_list_snapshot() { return dev_list_->snapshot(); }
  std::vector<DevEntryPtr> sound_list_snapshot() { return sound_list_->snapshot(); }
  std::vector<DevEntryPtr> screen_list_snapshot() { return screen_list_->snapshot(); }
  std::vector<StartRecord> start_list_snapshot();
  // Holds start_list for writing (tests of the pending test).
  lock_order::StartWriteGuard hold_start_list_for_writing();
  // Appends an entry and announces Add, as a connection does.
  void publish(const DevEntryPtr& entry, const char* failure_text,
               const Published& listed = nullptr);
  // Hands a vendor entry whose read loop ended on a failed read (this entry, not its path: a
  // newer entry may hold the path) to the next pass, which drops it: as a gone path (clean-up,
  // two Removes) when its device has left, or else to open the interface again, its pending
  // starts cleared and RefreshVendor announced. An entry no longer listed by then is let be.
  void drop_dead_vender(const DevEntryPtr& entry);
  const Timings& timings() const { return deps_.timings; }
  HostCapture& capture() { return *deps_.capture; }
  std::size_t connections_in_flight();
  void release_path(const std::string& path);
  // Drops both channel senders so their receivers end (tests; the service never stops the
  // manager).
  void stop_channels();

 private:
  // Lists the entry on a feed list (once per path) and switches that feed on, under the same
  // locks.
  void join_feed_sync(const char* who, DevList& list, const DevEntryPtr& entry,
                      const std::function<void(HostCapture&)>& switch_on);
  // Takes the entries of `info` off a feed list and stops that feed when the list empties.
  void leave_feed_sync(const char* who, DevList& list, void (HostCapture::*stop)(),
                       const ZQDeviceInfo& info);
  rt::Executor next_executor();
  void spawn(std::string name, rt::Task<void> task);
  rt::Task<void> run_blocking(std::function<void()> f);
  // run_blocking for work that answers: f's result, handed back to the awaiting task.
  template <class F>
  rt::Task<std::invoke_result_t<F&>> run_blocking_for(F f) {
    std::optional<std::invoke_result_t<F&>> out;
    auto op = run_blocking([&out, &f] { out.emplace(f()); });
    co_await std::move(op);
    co_return std::move(*out);
  }
  void announce_change(const ZQDeviceInfo& info, const std::string* print_under_lock = nullptr);
  // The clean-up of a dead vendor entry whose device is still there: its pending starts go, and
  // watchers are told to refresh their vendor interfaces.
  void forget_dead_vender(const ZQDeviceInfo& info);
  // True once `listed` is set and no entry of the device list holds `dev` any more.
  bool orphaned(const zq_hid_device::ZQHidDevice* dev, const Published& listed);
  std::vector<DevEntryPtr> snapshot_for_feed(DevList& list, bool print_empty);
  struct Feed;
  // One host feed: each new value goes to every device on its list (MusicLevels and ScreenColour
  // are the same byte vector).
  rt::Task<void> feed_loop(rt::WatchReceiver<std::vector<std::uint8_t>> rx, Feed feed);
  rt::Task<void> connect_normal(ZQDeviceInfo record, rt::BroadcastSender<VenderMsg> sender);

  ManagerDeps deps_;
  std::mutex mu_;  // the manager lock
  std::shared_mutex start_mu_;
  std::vector<StartRecord> start_list_;
  std::optional<rt::BroadcastSender<DevChange>> watcher_;
  std::optional<rt::BroadcastSender<VenderMsg>> vender_watcher_;
  DevListHandle dev_list_;
  DevListHandle sound_list_;
  DevListHandle screen_list_;
  std::mutex wireless_mu_;
  bool wireless_loop_lock_ = false;
  // Paths whose connection task runs: a path is connected by one task at a time.
  std::mutex in_flight_mu_;  // leaf
  std::vector<std::string> in_flight_;
  // Vendor entries whose read loop ended, left to the next pass.
  std::mutex dead_mu_;  // leaf
  std::vector<std::weak_ptr<const DevEntry>> dead_venders_;
};

// ---- the process-wide manager and the operations the rest of the service calls
// Created on first use with the process's host capture and the built-in openers.
DevManager& DEV_MANAGER();
lock_order::ManagerGuard deref_dev_manager();
void clean_dev(const ZQDeviceInfo& info);
void clean_all_vendor();
bool is_start_pending();
void set_wireless_loop_lock(bool flag);
bool get_wireless_loop_lock();
rt::BroadcastReceiver<DevChange> get_watcher();
rt::BroadcastReceiver<VenderMsg> get_vender_watcher();
DevListHandle get_device_list();
void set_light_type(const DevEntryPtr& entry, LightType lt);

}  // namespace zq_dev_manger
