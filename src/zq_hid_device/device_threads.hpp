#pragma once
// Counts the device threads that are running: the vendor read loops and the BLE input pumps,
// which live on the blocking pool for as long as their device. Whoever releases devices and must
// know that their threads have let go of everything they held (a test, before its event loop
// goes) waits on the count.
#include <chrono>
#include <cstddef>
#include <memory>

namespace zq_hid_device {

// Counts one device thread from the request that starts it until it is released: the job holds
// it and lets go once its loop has ended and dropped what it held.
class DeviceThread {
 public:
  DeviceThread();
  ~DeviceThread();
  DeviceThread(const DeviceThread&) = delete;
  DeviceThread& operator=(const DeviceThread&) = delete;
};

// Shared, so that a job holding it stays copyable.
std::shared_ptr<DeviceThread> device_thread_started();
std::size_t running_device_threads();
// Waits until no device thread runs; false when `bound` passes first.
bool wait_device_threads_ended(std::chrono::milliseconds bound);

}  // namespace zq_hid_device
