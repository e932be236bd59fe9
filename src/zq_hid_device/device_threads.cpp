/*
 * Keeps one process-wide count behind a mutex: constructing a DeviceThread raises it, destroying
 * one lowers it, and the last to go wakes the waiters.
 */
#include "zq_hid_device/device_threads.hpp"

#include <condition_variable>
#include <mutex>

namespace zq_hid_device {

namespace {
struct Count {
  std::mutex mu;
  std::condition_variable ended;
  std::size_t running = 0;
};
Count& count() {
  static Count* c = new Count;  // device threads may outlive static destruction
  return *c;
}
}  // namespace

DeviceThread::DeviceThread() {
  std::lock_guard l(count().mu);
  ++count().running;
}

DeviceThread::~DeviceThread() {
  std::lock_guard l(count().mu);
  if (--count().running == 0) count().ended.notify_all();
}

std::shared_ptr<DeviceThread> device_thread_started() { return std::make_shared<DeviceThread>(); }

std::size_t running_device_threads() {
  std::lock_guard l(count().mu);
  return count().running;
}

bool wait_device_threads_ended(std::chrono::milliseconds bound) {
  std::unique_lock l(count().mu);
  // The predicate is tested before sleeping, so with nothing running this returns true at once,
  // even for a zero bound.
  return count().ended.wait_for(l, bound, [] { return count().running == 0; });
}

}  // namespace zq_hid_device
