#include "zq_screen/stall_watch.hpp"

#include <algorithm>

namespace zq_screen {

StallWatch::StallWatch(std::chrono::milliseconds limit, std::function<void()> report)
    : limit_(limit), report_(std::move(report)) {}

StallWatch::~StallWatch() {
  {
    std::lock_guard l(mu_);
    quit_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t StallWatch::enter() {
  bool wake = false;
  std::uint64_t id;
  {
    std::lock_guard l(mu_);
    id = ++next_id_;
    calls_.emplace_back(id, Clock::now());
    if (!thread_.joinable()) {
      idle_ = false;  // it starts by looking at the calls under way
      thread_ = std::thread([this] { run(); });
    }
    wake = idle_;
  }
  // Only an idle watch needs waking: one that waits for a deadline looks at every call under
  // way when it wakes, so calls coming and going every frame cost it nothing.
  if (wake) cv_.notify_one();
  return id;
}

void StallWatch::leave(std::uint64_t id) {
  std::lock_guard l(mu_);
  std::erase_if(calls_, [id](const auto& c) { return c.first == id; });
  if (calls_.empty()) reported_ = false;
}

void StallWatch::run() {
  std::unique_lock l(mu_);
  while (!quit_) {
    if (calls_.empty()) {
      // Calls come and go with every frame while sampling: wait out one period first (calls made
      // meanwhile wake nobody), and sleep without a deadline only once none came in it.
      const auto seen = next_id_;
      cv_.wait_for(l, limit_);
      if (quit_ || next_id_ != seen || !calls_.empty()) continue;
      idle_ = true;
      cv_.wait(l, [this] { return quit_ || !calls_.empty(); });
      idle_ = false;
      continue;
    }
    auto oldest = calls_.front().second;
    for (const auto& c : calls_) oldest = std::min(oldest, c.second);
    const auto due = oldest + limit_;
    if (Clock::now() < due) {
      cv_.wait_until(l, due);
      continue;
    }
    if (!reported_) {
      reported_ = true;
      l.unlock();
      report_();
      l.lock();
    }
    cv_.wait_for(l, limit_);  // still stalled: look again later
  }
}

}  // namespace zq_screen
