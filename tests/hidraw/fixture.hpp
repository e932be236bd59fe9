#pragma once
// The device manager with the production openers and the production HID backend (hidapi's
// hidraw backend over libudev) on the simulated kernel. The manager's tasks run on the test's
// io_context against a virtual clock; the kernel, the vendor read loops and the BLE input pumps
// run on threads of their own, so waits move virtual time in small steps alongside real time.
#include <thread>

#include "tests/support/hidraw_kernel/kernel.hpp"
#include "tests/zq_dev_manger/fixture.hpp"
#include "zq_hid_device/hidapi_backend.hpp"
#include "zq_hid_device/zq_hid.hpp"

namespace hidraw_test {

using namespace mgr_test;
using hidraw_sim::HidrawKernel;
using hidraw_sim::Plugged;
using hidraw_sim::WireEntry;

struct HidrawServiceTest : BuiltInOpenersTest {
  std::unique_ptr<HidrawKernel> kernel;
  std::vector<std::string> seen;  // every change announced, in order

  void SetUp() override {
    kernel = std::make_unique<HidrawKernel>();
    zq_hid_device::install_hid_backend(std::make_shared<zq_hid_device::HidapiBackend>());
    BuiltInOpenersTest::SetUp();
  }
  void TearDown() override {
    // Every device goes, and every device object, read loop and input pump with it, while this
    // test's io_context still exists. A node still open once the status loops have had their
    // turn is a device object that outlived its device.
    kernel->unplug_all();
    for (auto& e : mgr->dev_list_snapshot()) mgr->clean_dev(e->info());
    expect_device_threads_ended();
    EXPECT_TRUE(run_paced([&] { return kernel->open_files() == 0; }))
        << kernel->open_files() << " files still open";
    BuiltInOpenersTest::TearDown();
    kernel.reset();
  }

  // Runs the manager until `done`, virtual time moving 4 ms per real half millisecond (a scan
  // pass about every eighth of a second), for at most `limit` of real time.
  bool run_paced(const std::function<bool()>& done,
                 std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      poll();
      if (watch)
        for (auto& c : changes()) seen.push_back(c);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      vclock->advance_by(4);
    }
    return false;
  }
  // Lets `n` more scan passes run.
  bool run_passes(int n) {
    const int target = passes + n;
    return run_paced([&] { return passes >= target; });
  }
  // Runs a task of the service on the test's io_context to its end.
  template <class T>
  T run_task(rt::Task<T> task) {
    std::optional<T> out;
    rt::spawn(io.get_executor(), "test call",
              [](rt::Task<T> t, std::optional<T>& o) -> rt::Task<void> {
                o.emplace(co_await std::move(t));
              }(std::move(task), out));
    if (!run_paced([&] { return out.has_value(); }))
      throw std::runtime_error("the call never ended");
    return std::move(*out);
  }
  DevEntryPtr entry(const std::string& path, DevKind kind) {
    for (auto& e : mgr->dev_list_snapshot())
      if (e->path() == path && e->kind() == kind) return e;
    return nullptr;
  }
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (auto& e : mgr->dev_list_snapshot()) out.push_back(debug(e->kind()) + " " + e->path());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Feature reports of a node's wire, as "set 65: 00 8F ..." with trailing zeros left out.
inline std::string wire_text(const WireEntry& w) {
  static const char* const kinds[] = {"set", "get", "write", "input"};
  std::string s = std::string(kinds[w.kind]) + " " + std::to_string(w.bytes.size()) + ":";
  std::size_t n = w.bytes.size();
  while (n > 1 && w.bytes[n - 1] == 0) --n;
  char tmp[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(tmp, sizeof tmp, " %02X", w.bytes[i]);
    s += tmp;
  }
  if (w.result < 0) s += " -> errno " + std::to_string(w.error);
  return s;
}

}  // namespace hidraw_test
