/*
 * Coroutines run on worker threads that each drive one io_context, while blocking jobs go to
 * separate pools of detached threads. A spawned task is bound to one executor and its outcome goes
 * to report_task_failure, which pool jobs also use when they throw. In a pool, submit and the
 * worker loop share one State under its mutex, and the thread and idle counts there decide whether
 * a job wakes a thread, starts one or queues.
 */
#include "rt/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <boost/asio/detached.hpp>

#include "rt/println.hpp"

namespace rt {

std::size_t Runtime::default_worker_count() {
  // The CPUs this process may run on (taskset, cgroups), not every CPU of the machine: more
  // workers than usable cores only adds wake-ups and context switches.
  std::size_t cores = std::thread::hardware_concurrency();
  cpu_set_t set;
  CPU_ZERO(&set);
  // On failure the count from hardware_concurrency stays, which may be 0; the floor of 4 below
  // covers that. 2 usable cores give 4 workers, 16 give 16.
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    cores = static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max<std::size_t>(4, cores);
}

Runtime::Runtime(std::size_t workers) {
  workers = std::max<std::size_t>(1, workers);
  for (std::size_t i = 0; i < workers; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    // Without a guard, run() would return at once on a context that has no work yet, and its
    // thread would end.
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([ctx = contexts_[i].get()] { ctx->run(); });
  }
}

Runtime::~Runtime() {
  guards_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) t.join();
}

// Relaxed is enough: callers need distinct numbers, not ordering with other memory.
Executor Runtime::executor() { return executor(next_.fetch_add(1, std::memory_order_relaxed)); }
Executor Runtime::executor(std::size_t i) {
  return contexts_[i % contexts_.size()]->get_executor();
}

Runtime& runtime() {
  static Runtime* rt = new Runtime();  // never destroyed: workers run until the process ends
  return *rt;
}

void report_task_failure(const std::string& name, std::exception_ptr e) {
  // A task that finishes normally arrives here with a null pointer, which must not be rethrown.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    println("task " + name + " ended with an error: " + x.what());
  } catch (...) {
    println("task " + name + " ended with an unknown error");
  }
}

void spawn(Executor ex, std::string name, Task<void> task) {
  asio::co_spawn(std::move(ex), std::move(task),
                 [name = std::move(name)](std::exception_ptr e) { report_task_failure(name, e); });
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

struct BlockingPool::State {
  std::mutex m;
  std::condition_variable cv;       // work arrived, or shutdown
  std::condition_variable done_cv;  // a thread retired
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t max_threads;
  std::chrono::milliseconds idle_retire;
  bool shutdown = false;
};

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_retire)
    : st_(std::make_shared<State>()) {
  st_->max_threads = std::max<std::size_t>(1, max_threads);
  st_->idle_retire = idle_retire;
}

BlockingPool::~BlockingPool() {
  std::unique_lock l(st_->m);
  st_->shutdown = true;
  st_->cv.notify_all();
  // The wait releases the mutex so workers can drain the queue and retire. Called from one of the
  // pool's own jobs it would never return, as that thread stays counted.
  st_->done_cv.wait(l, [&] { return st_->threads == 0; });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard l(st_->m);
  return st_->threads;
}

void BlockingPool::submit(std::function<void()> job) {
  std::unique_lock l(st_->m);
  st_->jobs.push_back(std::move(job));
  // A notified thread stays counted as idle until it retakes the mutex, so idle is compared with
  // the jobs queued before this one. With 2 idle, a second job still finds 2 > 1 and wakes a
  // thread; a third sees 2 > 2 fail and needs a new thread.
  if (st_->idle > st_->jobs.size() - 1) {
    st_->cv.notify_one();
    return;
  }
  if (st_->threads >= st_->max_threads) return;  // queued until a thread frees up
  ++st_->threads;
  // The thread shares ownership of the state, since it still has to unlock the mutex after the
  // destructor has seen the count reach 0.
  std::thread([st = st_] {
    std::unique_lock l(st->m);
    for (;;) {
      // Jobs are looked at before shutdown, so everything queued still runs.
      if (!st->jobs.empty()) {
        auto job = std::move(st->jobs.front());
        st->jobs.pop_front();
        l.unlock();
        try {
          job();
        } catch (...) {
          report_task_failure("blocking job", std::current_exception());
        }
        job = nullptr;  // destroy captures outside the lock
        l.lock();
        continue;
      }
      if (st->shutdown) break;
      ++st->idle;
      bool woke =
          st->cv.wait_for(l, st->idle_retire, [&] { return !st->jobs.empty() || st->shutdown; });
      --st->idle;
      if (!woke) break;  // idle long enough: retire
    }
    --st->threads;
    st->done_cv.notify_all();
  }).detach();
}

// Needs no lock: the cap is set in the constructor and not changed afterwards.
std::size_t BlockingPool::max_threads() const { return st_->max_threads; }

BlockingPool& blocking_pool(Pool pool) {
  // Never destroyed: their threads may outlive static destruction.
  static BlockingPool* devices = new BlockingPool(kDevicePoolThreads);
  static BlockingPool* callers = new BlockingPool(kCallerPoolThreads);
  return pool == Pool::Devices ? *devices : *callers;
}

void spawn_blocking_detached(std::string name, std::function<void()> job) {
  blocking_pool(Pool::Devices).submit([name = std::move(name), job = std::move(job)] {
    // Caught here so the report carries this job's name; the pool's own handler knows only
    // "blocking job".
    try {
      job();
    } catch (...) {
      report_task_failure(name, std::current_exception());
    }
  });
}

}  // namespace rt
