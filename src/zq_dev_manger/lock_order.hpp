#pragma once
// Checks the manager's lock order in debug builds: each lock has a rank, and a thread may only
// take a lock of a higher rank than the last one it holds. A violation aborts at once with the
// two ranks, instead of deadlocking one day under load.
#include <mutex>
#include <shared_mutex>

namespace zq_dev_manger::lock_order {

enum Rank : int { kManager = 1, kStartList = 2, kDevList = 2, kSoundList = 2, kScreenList = 3 };

void acquire(int rank);
void release(int rank);
// Aborts when the calling thread holds any manager lock (operations that take their own).
void expect_none_held(const char* what);

class Ranked {
 public:
  explicit Ranked(int rank) : rank_(rank) { acquire(rank_); }
  ~Ranked() { release(rank_); }
  Ranked(const Ranked&) = delete;
  Ranked& operator=(const Ranked&) = delete;

 private:
  int rank_;
};

// The manager lock, held for a scope.
class ManagerGuard {
 public:
  explicit ManagerGuard(std::mutex& m) : rank_(kManager), lock_(m) {}

 private:
  Ranked rank_;
  std::lock_guard<std::mutex> lock_;
};

class StartWriteGuard {
 public:
  explicit StartWriteGuard(std::shared_mutex& m) : rank_(kStartList), lock_(m) {}

 private:
  Ranked rank_;
  std::unique_lock<std::shared_mutex> lock_;
};

}  // namespace zq_dev_manger::lock_order
