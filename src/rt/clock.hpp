#pragma once
// The process's one clock: the wall time, the monotonic time and the pauses of every task that
// waits or measures time on devices (the device protocol, the device manager, the service's
// pending records). It is one replaceable object so that tests run those tasks on a virtual
// clock instead of waiting seconds of real time.
#include <chrono>
#include <cstdint>
#include <memory>

#include "rt/runtime.hpp"

namespace rt {

class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds since the Unix epoch; 0 for a clock set before it. The wall clock jumps when the
  // system time is set: it stamps what is shown or compared as a time of day, nothing else.
  virtual unsigned __int128 wall_ns() = 0;
  // A clock that never jumps, from an arbitrary start: what windows, time-outs and intervals are
  // measured on.
  virtual std::chrono::nanoseconds monotonic() = 0;
  // Suspends the calling task for `d`.
  virtual Task<void> sleep(std::chrono::milliseconds d) = 0;
};

// The system's clocks and the runtime's timers.
class SystemClock final : public Clock {
 public:
  unsigned __int128 wall_ns() override;
  std::chrono::nanoseconds monotonic() override;
  Task<void> sleep(std::chrono::milliseconds d) override;
};

std::shared_ptr<Clock> clock();
// Replaces the process's clock (tests); nullptr restores the system one.
void set_clock(std::shared_ptr<Clock> c);

// Milliseconds since 1970-01-01 UTC on the process's clock.
inline std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(clock()->wall_ns() / 1'000'000u);
}
// Milliseconds on the process's monotonic clock.
inline std::uint64_t monotonic_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock()->monotonic()).count());
}
// A pause on the process's clock.
Task<void> delay(std::chrono::milliseconds d);
inline Task<void> delay_ms(std::uint64_t ms) { return delay(std::chrono::milliseconds(ms)); }

}  // namespace rt
