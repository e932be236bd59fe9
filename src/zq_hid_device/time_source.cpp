/*
 * Holds one process-wide clock behind a mutex and runs pauses on it. The system clock is created
 * on first access; a replacement is seen by calls that fetch the source afterwards, while a pause
 * already running stays on the source it began with.
 */
#include "zq_hid_device/time_source.hpp"

#include <chrono>
#include <mutex>

namespace zq_hid_device {

std::uint64_t SystemTimeSource::now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // Casting a negative count would give a huge unsigned value, so a clock at -5 ms gives 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t SystemTimeSource::monotonic_ms() {
  auto d = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

rt::Task<void> SystemTimeSource::delay(std::uint64_t ms) { co_await rt::sleep_ms(ms); }

namespace {
std::mutex g_mu;
std::shared_ptr<TimeSource>& slot() {
  static std::shared_ptr<TimeSource> s = std::make_shared<SystemTimeSource>();
  return s;
}
}  // namespace

std::shared_ptr<TimeSource> time_source() {
  std::lock_guard l(g_mu);
  return slot();
}

void set_time_source(std::shared_ptr<TimeSource> ts) {
  std::lock_guard l(g_mu);
  slot() = ts ? std::move(ts) : std::make_shared<SystemTimeSource>();
}

rt::Task<void> delay_ms(std::uint64_t ms) {
  // The local shared_ptr keeps the source alive while suspended, even if it is replaced meanwhile;
  // g_mu is already released here.
  auto ts = time_source();
  co_await ts->delay(ms);
}

}  // namespace zq_hid_device
