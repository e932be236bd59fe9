#pragma once
// A virtual clock for the process clock's pauses (the device protocol, the device manager, the
// service's pending records): tests run seconds of status rounds, busy steps and time-outs in no
// time, single-threaded and deterministic. Sleepers park until the driver advances the clock to
// their deadline. Its resolution is a millisecond.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/clock.hpp"

namespace sim_hid {

class VirtualClock final : public rt::Clock {
 public:
  explicit VirtualClock(std::uint64_t start_ms = 1'700'000'000'000) : now_(start_ms) {}

  // The wall clock: the virtual time plus any step given to step_wall.
  std::uint64_t now_ms() {
    std::lock_guard l(mu_);
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(now_) + wall_offset_);
  }
  unsigned __int128 wall_ns() override {
    return static_cast<unsigned __int128>(now_ms()) * 1'000'000u;
  }

  // Its wall reading for the HID simulator's wire log, not owning the clock: open handles keep
  // the wire-log clock, and the clock keeps parked tasks that hold those handles.
  std::function<std::chrono::nanoseconds()> wire_clock() {
    return [this] { return std::chrono::nanoseconds(std::chrono::milliseconds(now_ms())); };
  }

  // The virtual time itself, which no wall-clock step moves.
  std::uint64_t monotonic_ms() {
    std::lock_guard l(mu_);
    return now_;
  }
  std::chrono::nanoseconds monotonic() override {
    return std::chrono::milliseconds(monotonic_ms());
  }

  // Sets the wall clock forward or back (an NTP step, a user's change) without moving the
  // virtual time that sleepers wait on.
  void step_wall(std::int64_t ms) {
    std::lock_guard l(mu_);
    wall_offset_ += ms;
  }

  rt::Task<void> sleep(std::chrono::milliseconds d) override {
    return delay(static_cast<std::uint64_t>(d.count()));
  }
  rt::Task<void> delay(std::uint64_t ms) {
    namespace asio = boost::asio;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, ms](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          std::lock_guard l(mu_);
          sleepers_.push_back(
              {now_ + ms, seq_++, [h, ex] { asio::post(ex, [h] { std::move (*h)(); }); }});
        },
        asio::use_awaitable);
  }

  // Moves to the earliest deadline and wakes its sleepers; false when nobody sleeps.
  bool advance() {
    std::vector<std::function<void()>> fire;
    {
      std::lock_guard l(mu_);
      if (sleepers_.empty()) return false;
      auto earliest = std::min_element(sleepers_.begin(), sleepers_.end(), [](auto& a, auto& b) {
                        return a.deadline < b.deadline;
                      })->deadline;
      now_ = std::max(now_, earliest);
      std::vector<Sleeper> rest;
      std::sort(sleepers_.begin(), sleepers_.end(), [](auto& a, auto& b) { return a.seq < b.seq; });
      for (auto& s : sleepers_)
        (s.deadline <= now_ ? fire.push_back(std::move(s.fire)) : rest.push_back(std::move(s)));
      sleepers_ = std::move(rest);
    }
    for (auto& f : fire) f();
    return true;
  }

  // Moves `ms` on, waking every sleeper whose deadline has come (for tests that pace virtual
  // time against threads running in real time).
  void advance_by(std::uint64_t ms) {
    std::vector<std::function<void()>> fire;
    {
      std::lock_guard l(mu_);
      now_ += ms;
      std::sort(sleepers_.begin(), sleepers_.end(), [](auto& a, auto& b) { return a.seq < b.seq; });
      std::vector<Sleeper> rest;
      for (auto& s : sleepers_)
        (s.deadline <= now_ ? fire.push_back(std::move(s.fire)) : rest.push_back(std::move(s)));
      sleepers_ = std::move(rest);
    }
    for (auto& f : fire) f();
  }

  std::size_t sleepers() {
    std::lock_guard l(mu_);
    return sleepers_.size();
  }

 private:
  struct Sleeper {
    std::uint64_t deadline;
    std::uint64_t seq;
    std::function<void()> fire;
  };
  std::mutex mu_;
  std::uint64_t now_;
  std::int64_t wall_offset_ = 0;
  std::uint64_t seq_ = 0;
  std::vector<Sleeper> sleepers_;
};

// Runs `task` on `io` to its end, advancing `clock` whenever everything runnable has run. Other
// tasks spawned on `io` run alongside. Throws when the task can never finish.
inline void run_virtual(boost::asio::io_context& io, VirtualClock& clock, rt::Task<void> task) {
  std::exception_ptr err;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    err = e;
    done = true;
  });
  for (;;) {
    io.restart();
    io.poll();
    if (done) break;
    if (!clock.advance())
      throw std::runtime_error("virtual run stuck: nothing runnable, nobody sleeping");
  }
  if (err) std::rethrow_exception(err);
}

// Runs what is runnable on `io`, advancing `clock` whenever nothing is, until `done` holds (true)
// or nothing can happen any more (false).
inline bool run_virtual_until(boost::asio::io_context& io, VirtualClock& clock,
                              const std::function<bool()>& done) {
  for (;;) {
    io.restart();
    io.poll();
    if (done()) return true;
    if (!clock.advance()) return false;
  }
}

template <class T>
T run_virtual(boost::asio::io_context& io, VirtualClock& clock, rt::Task<T> task) {
  std::optional<T> out;
  auto wrap = [](rt::Task<T> t, std::optional<T>& o) -> rt::Task<void> {
    auto v = co_await std::move(t);
    o.emplace(std::move(v));
  };
  run_virtual(io, clock, wrap(std::move(task), out));
  return std::move(*out);
}

}  // namespace sim_hid
