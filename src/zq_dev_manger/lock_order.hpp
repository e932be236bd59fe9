#pragma once
// Checks the manager's lock order in debug builds and in every test build (DRIVER_LOCK_ORDER_CHECK):
// each lock has a rank, and a thread may only take a lock of a higher rank than the last one it
// holds. A violation aborts at once with the two ranks, instead of deadlocking one day under load.
// The manager lock, the start list and the device lists are only ever taken with their rank (the
// guards below, `Ranked` beside a try-lock, DevList::Locked); the manager's other locks are leaves.
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace zq_dev_manger::lock_order {

enum Rank : int { kManager = 1, kStartList = 2, kDevList = 2, kSoundList = 2, kScreenList = 3 };

void acquire(int rank);
void release(int rank);
// Aborts when the calling thread holds any manager lock (operations that take their own).
void expect_none_held(const char* what);

class Ranked {
 public:
  explicit Ranked(int rank) : rank_(rank) { acquire(rank_); }
  ~Ranked() { release(); }
  Ranked(const Ranked&) = delete;
  Ranked& operator=(const Ranked&) = delete;
  void release() {
    if (rank_ != 0) lock_order::release(std::exchange(rank_, 0));
  }

 private:
  int rank_;
};

// A lock of one rank, held for a scope or until unlock(); the rank is checked before waiting
// for the lock, so a wrong order aborts instead of deadlocking. An accessor may hand one out.
template <class Lock>
class RankedLock {
 public:
  template <class Mutex>
  RankedLock(int rank, Mutex& m) : rank_(rank), lock_(m) {}
  void unlock() {
    if (!lock_.owns_lock()) return;
    lock_.unlock();
    rank_.release();
  }

 private:
  Ranked rank_;  // before the lock: ranked first, released last
  Lock lock_;
};

// The manager lock.
class ManagerGuard : public RankedLock<std::unique_lock<std::mutex>> {
 public:
  explicit ManagerGuard(std::mutex& m) : RankedLock(kManager, m) {}
};

// The start list, for writing.
class StartWriteGuard : public RankedLock<std::unique_lock<std::shared_mutex>> {
 public:
  explicit StartWriteGuard(std::shared_mutex& m) : RankedLock(kStartList, m) {}
};

}  // namespace zq_dev_manger::lock_order
