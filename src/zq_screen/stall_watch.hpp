#pragma once
// Notices a display server that has stopped answering. Every call that waits on the server runs
// inside a Scope; once one has waited `limit`, `report` runs (on the watch's own thread, once per
// stall: again only after every call of that stall has ended). The thread starts with the first
// call; while calls keep coming it wakes once a `limit`, and once none has come for a `limit` it
// sleeps without a deadline.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zq_screen {

class StallWatch {
 public:
  StallWatch(std::chrono::milliseconds limit, std::function<void()> report);
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  class Scope {
   public:
    explicit Scope(StallWatch& w) : w_(w), id_(w.enter()) {}
    ~Scope() { w_.leave(id_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    StallWatch& w_;
    std::uint64_t id_;
  };

 private:
  using Clock = std::chrono::steady_clock;
  std::uint64_t enter();
  void leave(std::uint64_t id);
  void run();

  const std::chrono::milliseconds limit_;
  const std::function<void()> report_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::uint64_t, Clock::time_point>> calls_;  // under way, by start
  std::uint64_t next_id_ = 0;
  bool idle_ = true;  // the thread waits for a call, with no deadline: a new call must wake it
  bool reported_ = false, quit_ = false;
  std::thread thread_;
};

}  // namespace zq_screen
