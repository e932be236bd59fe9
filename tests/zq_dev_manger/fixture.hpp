#pragma once
// Fakes and a fixture for the device manager: a host capture that records its calls and
// publishes through real watch channels, keyboards and receivers with scripted answers, and a
// manager whose tasks run on one io_context against a virtual clock.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rt/println.hpp"
#include "tests/support/sim_hid/virtual_clock.hpp"
#include "zq_dev_manger/dev_manager.hpp"
#include "zq_hid_device/device_threads.hpp"

namespace mgr_test {

using namespace zq_dev_manger;
using zq_dev_api::LightPair;
using zq_hid_device::Bytes;
using zq_hid_device::ByteVec;
using zq_hid_device::DangleCommonStatus;
using zq_hid_device::Status24;
using K = LightType::Kind;

class FakeHostCapture final : public HostCapture {
 public:
  rt::Result<void> toggle_microphone_mute() override {
    return note("toggle_microphone_mute"), rt::ok();
  }
  void start_capture() override {
    settle();
    note("start_capture");
  }
  void stop_capture() override { note("stop_capture"); }
  void select_screen(std::uint64_t mode, std::uint64_t index) override {
    settle();
    note("select_screen(" + std::to_string(mode) + "," + std::to_string(index) + ")");
  }
  void stop_screen() override { note("stop_screen"); }
  // Once closed, a receiver whose channel has already ended.
  rt::WatchReceiver<MusicLevels> music_levels() override {
    if (music) return music->subscribe();
    rt::WatchSender<MusicLevels> gone{MusicLevels{}};
    return gone.subscribe();
  }
  rt::WatchReceiver<ScreenColour> screen_colour() override {
    if (screen) return screen->subscribe();
    rt::WatchSender<ScreenColour> gone{ScreenColour{}};
    return gone.subscribe();
  }

  std::vector<std::string> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  void clear() {
    std::lock_guard l(mu_);
    calls_.clear();
  }
  void close() {
    music.reset();
    screen.reset();
  }
  // Switching on takes this long before it counts (as opening a stream or a display does).
  std::chrono::microseconds switch_on_time{0};
  std::optional<rt::WatchSender<MusicLevels>> music{std::in_place, MusicLevels{}};
  std::optional<rt::WatchSender<ScreenColour>> screen{std::in_place, ScreenColour{}};

 private:
  void settle() {
    if (switch_on_time.count()) std::this_thread::sleep_for(switch_on_time);
  }
  void note(std::string c) {
    {
      std::lock_guard l(mu_);
      calls_.push_back(c);
    }
    if (on_call) on_call(c);
  }

 public:
  // Runs after each call is recorded, on the caller's thread.
  std::function<void(const std::string&)> on_call;

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A transport that takes every frame and answers zeros.
class QuietTransport final : public zq_hid_device::HidTransport {
 public:
  rt::Result<void> send_report(std::span<const std::uint8_t>) override { return rt::ok(); }
  rt::Task<rt::Result<Bytes>> recv_report() override { co_return Bytes(ByteVec(64, 0)); }
  rt::Result<void> write_raw(std::span<const std::uint8_t>) override { return rt::ok(); }
  rt::Result<Bytes> read_raw() override { return Bytes{}; }
  void set_sender(zq_hid_device::VenderSender) override {}
};

inline zq_hid_device::ZQDeviceInfo record(std::string path,
                                          zq_hid_device::DevType t = zq_hid_device::DevType::Normal,
                                          std::uint16_t vid = 0x3151, std::uint16_t pid = 0x4010) {
  zq_hid_device::ZQDeviceInfo i;
  i.dev_type = t;
  i.vid = vid;
  i.pid = pid;
  i.path = path;
  i.hid_raw_path = path;
  return i;
}

inline std::shared_ptr<zq_hid_device::ZQHidDevice> quiet_hid(zq_hid_device::ZQDeviceInfo info) {
  return std::make_shared<zq_hid_device::ZQHidDevice>(std::move(info),
                                                      std::make_shared<QuietTransport>());
}

// A keyboard whose host-feed sends are recorded; a send can be slow or fail.
class FakeKeyboard final : public zq_dev_api::TovDevApi {
 public:
  explicit FakeKeyboard(zq_hid_device::ZQDeviceInfo info) : hid_(quiet_hid(std::move(info))) {}
  zq_hid_device::ZQHidDevice& hid_device() override { return *hid_; }
  rt::Task<rt::Result<void>> set_audio(ByteVec levels) override {
    audio.push_back(levels);
    if (slow_ms) co_await rt::delay_ms(slow_ms);
    if (fail) co_return rt::Err("hidapi error: gone");
    co_return rt::ok();
  }
  rt::Task<rt::Result<void>> set_screen_colour(ByteVec rgb) override {
    colours.push_back(rgb);
    if (fail) co_return rt::Err("hidapi error: gone");
    co_return rt::ok();
  }
  rt::Task<rt::Result<Bytes>> get_led_param() override {
    if (!led) co_return rt::Err("fb wait read 超时");
    co_return Bytes{0x87, *led};
  }
  rt::Task<rt::Result<std::optional<Status24>>> get_status24() override {
    ++status_queries;
    if (statuses.empty()) co_return std::optional<Status24>{};
    auto r = statuses.front();
    if (statuses.size() > 1) statuses.pop_front();
    co_return r;
  }
  rt::Task<rt::Result<std::uint32_t>> get_device_id() override {
    ++id_queries;
    if (!id) co_return rt::Err("fb wait read 超时");
    hid_->set_device_id_cache(*id);
    co_return *id;
  }

  std::vector<ByteVec> audio, colours;
  bool fail = false;
  std::uint64_t slow_ms = 0;
  std::optional<std::uint8_t> led = 0x16;
  // Status answers in turn; the last one repeats.
  std::deque<rt::Result<std::optional<Status24>>> statuses;
  int status_queries = 0, id_queries = 0;
  std::optional<std::uint32_t> id = 0x80001234;

 private:
  std::shared_ptr<zq_hid_device::ZQHidDevice> hid_;
};

// A receiver with a scripted status and light pair.
class FakeDangle final : public zq_dev_api::DangleApi {
 public:
  explicit FakeDangle(zq_hid_device::ZQDeviceInfo info) : hid_(quiet_hid(std::move(info))) {}
  zq_hid_device::ZQHidDevice& hid_device() override { return *hid_; }
  std::optional<DangleCommonStatus> hid_status() override { return hid_->dangle_status(); }
  rt::Task<rt::Result<void>> write_wait(ByteVec, std::uint8_t, zq_hid_device::CheckSum) override {
    co_return rt::ok();
  }
  rt::Task<rt::Result<Bytes>> read_wait() override { co_return Bytes{}; }
  rt::Task<rt::Result<std::optional<DangleCommonStatus>>> get_ids() override {
    ++queries;
    if (fail_ids) co_return rt::Err("f7 wait read 超时");
    hid_->set_dangle_status(status);
    co_return status;
  }
  rt::Task<rt::Result<Bytes>> get_led_param(std::uint8_t target) override {
    led_asked.push_back(target);
    co_return Bytes{0x87, target == 0 ? kb_led : mouse_led};
  }
  rt::Task<rt::Result<void>> set_screen_colour(ByteVec rgb, std::uint8_t target) override {
    colours.emplace_back(rgb, target);
    co_return rt::ok();
  }
  rt::Task<rt::Result<void>> set_audio(ByteVec levels, std::uint8_t target) override {
    audio.emplace_back(levels, target);
    co_return rt::ok();
  }
  void set_status(LightPair p) override {
    std::lock_guard l(mu_);
    pair_ = p;
  }
  LightPair get_status() override {
    std::lock_guard l(mu_);
    return pair_;
  }

  std::optional<DangleCommonStatus> status;
  bool fail_ids = false;
  int queries = 0;
  std::uint8_t kb_led = 0x16, mouse_led = 0x15;
  std::vector<std::uint8_t> led_asked;
  std::vector<std::pair<ByteVec, std::uint8_t>> audio, colours;

 private:
  std::shared_ptr<zq_hid_device::ZQHidDevice> hid_;
  std::mutex mu_;
  LightPair pair_;
};

// The process clock, over the virtual clock without owning it: a task parked in a pause holds
// the process clock, and the virtual clock holds the parked task, so owning would be a cycle that
// outlives the test.
class BorrowedClock final : public rt::Clock {
 public:
  explicit BorrowedClock(sim_hid::VirtualClock* v) : v_(v) {}
  unsigned __int128 wall_ns() override { return v_->wall_ns(); }
  std::chrono::nanoseconds monotonic() override { return v_->monotonic(); }
  rt::Task<void> sleep(std::chrono::milliseconds d) override { return v_->sleep(d); }

 private:
  sim_hid::VirtualClock* v_;
};

inline std::vector<std::string> paths_of(const std::vector<DevEntryPtr>& v) {
  std::vector<std::string> out;
  for (auto& e : v) out.push_back(e->path());
  return out;
}

inline std::string change_text(const DevChange& c) {
  switch (c.kind) {
    case DevChange::Kind::Add: return "Add " + c.info.path;
    case DevChange::Kind::Remove: return "Remove " + c.info.path;
    case DevChange::Kind::Change: return "Change " + c.info.path;
    case DevChange::Kind::RefreshVendor: return "RefreshVendor";
  }
  return "?";
}

struct ManagerTest : ::testing::Test {
  // First, so it goes last: tasks parked on the clock unwind through it.
  boost::asio::io_context io;
  std::shared_ptr<sim_hid::VirtualClock> vclock = std::make_shared<sim_hid::VirtualClock>();
  std::shared_ptr<FakeHostCapture> cap = std::make_shared<FakeHostCapture>();
  rt::LineCapture lines;
  std::shared_ptr<DevManager> mgr;

  // What the scan sees; an Err skips every pass.
  std::function<rt::Result<std::vector<zq_hid_device::ZQDeviceInfo>>()> scan = [] {
    return rt::Result<std::vector<zq_hid_device::ZQDeviceInfo>>(rt::Err("scan off"));
  };

  virtual DeviceOpeners openers() {
    DeviceOpeners o;
    o.scan = [this] { return scan(); };
    return o;
  }

  void SetUp() override {
    rt::set_clock(std::make_shared<BorrowedClock>(vclock.get()));
    ManagerDeps d;
    d.capture = cap;
    d.openers = openers();
    d.executor = [this] { return rt::Executor(io.get_executor()); };
    d.run_blocking = [](std::function<void()> f) -> rt::Task<void> {
      f();
      co_return;
    };
    mgr = std::make_shared<DevManager>(std::move(d));
    mgr->bind_failure_hook();
  }
  void TearDown() override {
    mgr->stop_channels();
    cap->close();
    io.restart();
    io.poll();
    zq_hid_device::set_transfer_failure_handler(nullptr);
    rt::set_clock(nullptr);
  }

  void poll() {
    io.restart();
    io.poll();
  }
  // Runs tasks, moving virtual time on whenever nothing can run, until `done` (at most
  // `limit_ms` of virtual time).
  bool run_until(const std::function<bool()>& done, std::uint64_t limit_ms = 120'000) {
    auto end = vclock->now_ms() + limit_ms;
    for (;;) {
      poll();
      if (done()) return true;
      if (vclock->now_ms() > end || !vclock->advance()) return false;
    }
  }
  // Lets `ms` of virtual time pass, running everything due meanwhile.
  void run_for(std::uint64_t ms) {
    bool woke = false;
    rt::spawn(
        io.get_executor(), "timer",
        [](std::shared_ptr<sim_hid::VirtualClock> c, std::uint64_t d, bool& w) -> rt::Task<void> {
          co_await c->delay(d);
          w = true;
        }(vclock, ms, woke));
    run_until([&] { return woke; }, ms + 1);
    poll();
  }

  // A receiver of the device changes, and what it got so far.
  std::optional<rt::BroadcastReceiver<DevChange>> watch;
  void start_watching() { watch.emplace(mgr->get_watcher()); }
  std::vector<std::string> changes() {
    std::vector<std::string> out;
    while (auto r = watch->try_recv())
      if (auto* c = std::get_if<DevChange>(&*r)) out.push_back(change_text(*c));
    return out;
  }
  std::size_t count_lines(std::string_view prefix) {
    std::size_t n = 0;
    for (auto& l : lines.lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

// The manager with the built-in openers over whichever HID library the test installed (the
// simulated one, or hidapi on the simulated kernel), its scan passes counted.
struct BuiltInOpenersTest : ManagerTest {
  int passes = 0;

  DeviceOpeners openers() override {
    DeviceOpeners o = production_openers();
    o.scan = [this, scan_all = o.scan] {
      ++passes;
      return scan_all();
    };
    return o;
  }

  // Vendor read loops and BLE input pumps run on threads of their own, holding their device and
  // the event channel's sender: once their devices are unplugged they end on their failed reads,
  // and they must have ended while this test's io_context still exists, so that no wake-up of
  // theirs reaches a destroyed context.
  void expect_device_threads_ended() {
    EXPECT_TRUE(zq_hid_device::wait_device_threads_ended(std::chrono::seconds(20)))
        << zq_hid_device::running_device_threads() << " device threads still run";
  }
};

}  // namespace mgr_test
