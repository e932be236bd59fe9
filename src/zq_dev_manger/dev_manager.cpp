/*
 * Keeps the manager's shared lists consistent as devices leave and as they join or leave the sound
 * and screen feeds. Clean-up takes entries off a list under the locks, silences their event
 * sources, and lets the references go only after the locks, then announces the change on the
 * watcher channel. Feed membership and host capture are switched together under the same locks.
 * The methods that take the manager lock themselves must be entered without it, and the rank
 * checks at the top abort on a wrong order when they are compiled in. The end of the code chooses
 * where tasks and blocking work run.
 */
#include "zq_dev_manger/dev_manager.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "rt/println.hpp"
#include "zq_dev_manger/lock_order.hpp"
#include "zq_hid_device/zq_hid.hpp"

namespace zq_dev_manger {

namespace lo = lock_order;

// ---------------------------------------------------------------- lock order

namespace lock_order {
#if !defined(NDEBUG) || defined(DRIVER_LOCK_ORDER_CHECK)
namespace {
// Ranks this thread holds, in strictly rising order, because acquire appends only a rank above the
// last one. The last element is therefore the highest held, even after a release from the middle.
thread_local std::vector<int> t_held;
}
void acquire(int rank) {
  // An equal rank is refused too, since taking the same std::mutex twice on one thread is
  // undefined. With 1 and 3 held, 4 is accepted while 2 or 3 aborts.
  if (!t_held.empty() && rank <= t_held.back()) {
    std::fprintf(stderr,
                 "device manager lock order violated: rank %d taken while holding rank %d\n", rank,
                 t_held.back());
    std::abort();
  }
  t_held.push_back(rank);
}
void release(int rank) {
  for (auto it = t_held.rbegin(); it != t_held.rend(); ++it) {
    if (*it == rank) {
      // Erasing needs a forward iterator, and the base of a reverse iterator points one element
      // past it, so stepping on once first lands on the match itself.
      t_held.erase(std::next(it).base());
      return;
    }
  }
}
void expect_none_held(const char* what) {
  if (!t_held.empty()) {
    std::fprintf(stderr, "%s called with a device manager lock held\n", what);
    std::abort();
  }
}
#else
void acquire(int) {}
void release(int) {}
void expect_none_held(const char*) {}
#endif
}  // namespace lock_order

// ---------------------------------------------------------------- host capture slot

namespace {
// Guards the slot below; both functions that touch the slot hold it.
std::mutex g_capture_mu;
std::shared_ptr<HostCapture>& capture_slot() {
  static std::shared_ptr<HostCapture> c;
  return c;
}
}  // namespace

void set_host_capture(std::shared_ptr<HostCapture> capture) {
  std::lock_guard l(g_capture_mu);
  capture_slot() = std::move(capture);
}

// With nothing set, a null capture is created and stays in the slot until replaced. The
// process-wide manager copies the pointer when it is created, so a later set_host_capture does not
// reach it.
std::shared_ptr<HostCapture> host_capture() {
  std::lock_guard l(g_capture_mu);
  if (!capture_slot()) capture_slot() = std::make_shared<NullHostCapture>();
  return capture_slot();
}

// ---------------------------------------------------------------- lists

DevList::Locked::Locked(std::mutex& mu, std::vector<DevEntryPtr>& e, int rank)
    : entries_(&e), rank_(rank) {
  // The rank is checked before blocking on the mutex, so a wrong order aborts with a message
  // instead of possibly hanging in a deadlock.
  lo::acquire(rank_);
  lock_ = std::unique_lock<std::mutex>(mu);
}

DevList::Locked::~Locked() {
  lock_.unlock();
  lo::release(rank_);
}

std::vector<DevEntryPtr> DevList::snapshot() {
  auto l = lock();
  return l.entries();
}

// The returned reference keeps the entry alive after the lock is gone, but the entry may have left
// the list by the time the caller uses it.
DevEntryPtr DevList::find_by_path(std::string_view path) {
  auto l = lock();
  for (auto& e : l.entries())
    if (e->same_path(path)) return e;
  return nullptr;
}

void remove_entries_by_path(std::vector<DevEntryPtr>& list, const ZQDeviceInfo& info,
                            std::vector<DevEntryPtr>& released) {
  std::vector<DevEntryPtr> kept;
  kept.reserve(list.size());
  // The path is compared before the entry is moved. Removed entries are appended to released, so
  // whatever the caller already collected there stays.
  for (auto& e : list) (e->same_path(info.path) ? released : kept).push_back(std::move(e));
  list = std::move(kept);
}

void remove_vender_entries(std::vector<DevEntryPtr>& list, std::vector<DevEntryPtr>& released) {
  std::vector<DevEntryPtr> kept;
  kept.reserve(list.size());
  for (auto& e : list) {
    const auto& i = e->info();
    // An absent ble flag counts as false, so such a vendor entry is dropped; only one marked true
    // stays. The test reads the record's dev_type, not the entry's kind.
    bool drop = i.dev_type == zq_hid_device::DevType::Vender && !i.ble.value_or(false);
    (drop ? released : kept).push_back(std::move(e));
  }
  list = std::move(kept);
}

void let_go_of_sources(const std::vector<DevEntryPtr>& removed) {
  for (const auto& e : removed)
    if (auto source = e->as_vender()) source->let_go();
}

// ---------------------------------------------------------------- the manager

DevManager::DevManager(ManagerDeps deps)
    : deps_(std::move(deps)),
      dev_list_(std::make_shared<DevList>(lo::kDevList)),
      sound_list_(std::make_shared<DevList>(lo::kSoundList)),
      screen_list_(std::make_shared<DevList>(lo::kScreenList)) {
  // A caller may pass a null capture explicitly; replacing it here lets the other methods
  // dereference it without a check.
  if (!deps_.capture) deps_.capture = std::make_shared<NullHostCapture>();
}

DevManager::~DevManager() = default;

lo::ManagerGuard DevManager::deref_dev_manager() { return lo::ManagerGuard(mu_); }

// Needs a manager already owned by a shared_ptr, so it cannot be called from the constructor. The
// handler's clean-ups take the manager lock themselves, so a transfer must not fail while its
// thread holds one of the manager's locks.
void DevManager::bind_failure_hook() {
  // Held weakly: a test's manager may go before the process does.
  std::weak_ptr<DevManager> weak = weak_from_this();
  zq_hid_device::set_transfer_failure_handler([weak](const ZQDeviceInfo& info) {
    if (auto m = weak.lock()) {
      m->clean_dev(info);
      m->clean_all_vendor();
    }
  });
}

void DevManager::clean_dev(const ZQDeviceInfo& info) {
  lo::expect_none_held("clean_dev");
  rt::println("CLEAN DEV ==== > " + zq_hid_device::debug(info));
  // Declared outside the lock scopes so that device objects are destroyed only on return. It also
  // keeps info valid if that reference points into an entry being removed.
  std::vector<DevEntryPtr> released;
  {
    lo::ManagerGuard m(mu_);
    {
      auto l = dev_list_->lock();
      remove_entries_by_path(l.entries(), info, released);
      let_go_of_sources(released);
    }
    lo::StartWriteGuard s(start_mu_);
    std::erase_if(start_list_,
                  [&](const StartRecord& r) { return r.vender_msg.dev_info.path == info.path; });
  }
  // Each call takes the manager lock again, which is why the scope above has to end first.
  leave_screen_sync(info);
  leave_sound_sync(info);
  {
    lo::ManagerGuard m(mu_);
    // Sent after the lists are updated, so the announcement does not run ahead of the removal.
    // Without a watcher channel, before start or after stop_channels, nothing is sent.
    if (watcher_) (void)watcher_->send(DevChange::remove(info));
  }
}

void DevManager::clean_all_vendor() {
  lo::expect_none_held("clean_all_vendor");
  rt::println("CCCCLLLLLLLLEAANNNNNN  ALLLLLLLLLLLLL    VVVVEEEENNNNNNNDDDDDOOOORRRRR");
  std::vector<DevEntryPtr> released;
  {
    lo::ManagerGuard m(mu_);
    {
      lo::StartWriteGuard s(start_mu_);
      // All pending starts go, whichever device they came from, although BLE vendor entries stay
      // listed.
      start_list_.clear();
    }
    auto l = dev_list_->lock();
    remove_vender_entries(l.entries(), released);
    let_go_of_sources(released);
  }
  {
    lo::ManagerGuard m(mu_);
    if (watcher_) (void)watcher_->send(DevChange::refresh_vendor());
  }
}

bool DevManager::is_start_pending() {
  lo::expect_none_held("is_start_pending");
  lo::ManagerGuard m(mu_);
  // Registers the rank by hand because the lock below is a shared one, not a StartWriteGuard.
  lo::Ranked rank(lo::kStartList);
  std::shared_lock<std::shared_mutex> s(start_mu_, std::try_to_lock);
  if (!s.owns_lock()) return true;  // a writer holds it: a start is being recorded or cleared
  return !start_list_.empty();
}

namespace {
// Appends unless an entry with the same path is listed.
void append_unique(std::vector<DevEntryPtr>& v, const DevEntryPtr& entry) {
  const auto& path = entry->path();
  // Compares paths, not objects: a different entry with a listed path is not added, and the older
  // one stays.
  if (std::none_of(v.begin(), v.end(), [&](const DevEntryPtr& e) { return e->same_path(path); }))
    v.push_back(entry);
}
}  // namespace

// A list changes and its capture is switched under the same locks, so the switch requests
// follow the list changes in order and whoever changes a list last settles its capture: on
// exactly while the list holds a device. Host capture takes the requests without blocking.
void DevManager::join_feed_sync(const char* who, DevList& list, const DevEntryPtr& entry,
                                const std::function<void(HostCapture&)>& switch_on) {
  lo::expect_none_held(who);
  lo::ManagerGuard m(mu_);
  auto l = list.lock();
  // Switching on follows even when the path was already listed, so a repeated screen join can
  // still select another index.
  append_unique(l.entries(), entry);
  switch_on(*deps_.capture);
}

void DevManager::join_sound_sync(const DevEntryPtr& entry) {
  join_feed_sync("join_sound_sync", *sound_list_, entry, [](HostCapture& c) { c.start_capture(); });
}

void DevManager::join_screen_sync(const DevEntryPtr& entry, std::uint64_t index) {
  join_feed_sync("join_screen_sync", *screen_list_, entry,
                 [index](HostCapture& c) { c.select_screen(1, index); });
}

void DevManager::leave_feed_sync(const char* who, DevList& list, void (HostCapture::*stop)(),
                                 const ZQDeviceInfo& info) {
  lo::expect_none_held(who);
  std::vector<DevEntryPtr> released;  // dropped after the locks
  lo::ManagerGuard m(mu_);
  auto l = list.lock();
  remove_entries_by_path(l.entries(), info, released);
  // Stops capture only if this call emptied the list. With A and B listed, removing A leaves
  // capture running, removing B stops it, and removing B again does nothing because nothing was
  // released.
  if (!released.empty() && l.entries().empty()) ((*deps_.capture).*stop)();
}

void DevManager::leave_sound_sync(const ZQDeviceInfo& info) {
  leave_feed_sync("leave_sound_sync", *sound_list_, &HostCapture::stop_capture, info);
}

void DevManager::leave_screen_sync(const ZQDeviceInfo& info) {
  leave_feed_sync("leave_screen_sync", *screen_list_, &HostCapture::stop_screen, info);
}

void DevManager::set_wireless_loop_lock(bool flag) {
  std::lock_guard l(wireless_mu_);
  wireless_loop_lock_ = flag;
}

bool DevManager::get_wireless_loop_lock() {
  std::lock_guard l(wireless_mu_);
  return wireless_loop_lock_;
}

std::vector<StartRecord> DevManager::start_list_snapshot() {
  lo::ManagerGuard m(mu_);
  lo::Ranked rank(lo::kStartList);
  std::shared_lock<std::shared_mutex> s(start_mu_);
  return start_list_;
}

// While the guard lives, is_start_pending on another thread fails its try-lock and answers true.
lo::StartWriteGuard DevManager::hold_start_list_for_writing() {
  return lo::StartWriteGuard(start_mu_);
}

// ---------------------------------------------------------------- executor and blocking work

rt::Executor DevManager::next_executor() {
  return deps_.executor ? deps_.executor() : rt::next_executor();
}

void DevManager::spawn(std::string name, rt::Task<void> task) {
  rt::spawn(next_executor(), std::move(name), std::move(task));
}

// Takes f by value so that the coroutine owns it across the suspension. The awaiting task resumes
// once the work has finished, which lets run_blocking_for pass references to its own locals.
rt::Task<void> DevManager::run_blocking(std::function<void()> f) {
  if (deps_.run_blocking) {
    auto op = deps_.run_blocking(std::move(f));
    co_await std::move(op);
  } else {
    co_await rt::spawn_blocking(rt::Pool::Devices, std::move(f));
  }
}

}  // namespace zq_dev_manger
