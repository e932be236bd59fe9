#include "rt/clock.hpp"

#include <mutex>

namespace rt {

unsigned __int128 SystemClock::wall_ns() {
  auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return n < 0 ? 0 : static_cast<unsigned __int128>(n);
}

std::chrono::nanoseconds SystemClock::monotonic() {
  return std::chrono::steady_clock::now().time_since_epoch();
}

Task<void> SystemClock::sleep(std::chrono::milliseconds d) { co_await sleep_for(d); }

namespace {
std::mutex g_mu;
std::shared_ptr<Clock>& slot() {
  static std::shared_ptr<Clock> s = std::make_shared<SystemClock>();
  return s;
}
}  // namespace

std::shared_ptr<Clock> clock() {
  std::lock_guard l(g_mu);
  return slot();
}

void set_clock(std::shared_ptr<Clock> c) {
  std::lock_guard l(g_mu);
  slot() = c ? std::move(c) : std::make_shared<SystemClock>();
}

Task<void> delay(std::chrono::milliseconds d) {
  // Held for the pause: a test may set another clock while a task sleeps on this one.
  auto c = clock();
  auto op = c->sleep(d);
  co_await std::move(op);
}

}  // namespace rt
