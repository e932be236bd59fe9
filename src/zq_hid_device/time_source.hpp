#pragma once
// Every pause of the device protocol (busy steps, status rounds, the awake window, the BLE
// answer poll) goes through one process-wide time source, so tests can run the protocol on a
// virtual clock instead of waiting seconds of real time.
#include <cstdint>
#include <memory>

#include "rt/runtime.hpp"

namespace zq_hid_device {

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // Milliseconds since the Unix epoch; 0 for a clock set before it. The wall clock: it jumps
  // when the system time is set.
  virtual std::uint64_t now_ms() = 0;
  // Milliseconds on a clock that never jumps, from an arbitrary start: what windows and
  // intervals are measured on.
  virtual std::uint64_t monotonic_ms() = 0;
  // Suspends the calling task for `ms` milliseconds.
  virtual rt::Task<void> delay(std::uint64_t ms) = 0;
};

// The system clock and the runtime's timers.
class SystemTimeSource final : public TimeSource {
 public:
  std::uint64_t now_ms() override;
  std::uint64_t monotonic_ms() override;
  rt::Task<void> delay(std::uint64_t ms) override;
};

std::shared_ptr<TimeSource> time_source();
// Replaces the process-wide time source (tests); nullptr restores the system one.
void set_time_source(std::shared_ptr<TimeSource> ts);

// Milliseconds since 1970-01-01 UTC. The wire type is wider, but 64 bits last for ages.
inline std::uint64_t now_ms() { return time_source()->now_ms(); }
inline std::uint64_t monotonic_ms() { return time_source()->monotonic_ms(); }
rt::Task<void> delay_ms(std::uint64_t ms);

}  // namespace zq_hid_device
