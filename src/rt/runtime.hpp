#pragma once
// The task runtime: one single-threaded io_context per worker thread (tasks are placed on them
// round-robin), detached tasks that report their failures, timers, and an elastic pool for
// blocking work. Everything asynchronous in the service is a C++20 coroutine (`Task<T>`).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace rt {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;

// A set of worker threads, each running its own io_context.
class Runtime {
 public:
  explicit Runtime(std::size_t workers = default_worker_count());
  ~Runtime();  // stops the contexts and joins the threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor();               // the next worker, round-robin
  Executor executor(std::size_t i);  // a given worker
  std::size_t size() const { return contexts_.size(); }
  static std::size_t default_worker_count();  // max(4, usable cores)

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

// The process-wide runtime, created on first use; it lives until the process ends.
Runtime& runtime();
inline Executor next_executor() { return runtime().executor(); }

// Starts `task` detached on `ex`. A task that ends with an exception prints its name and the
// exception instead of vanishing silently.
void spawn(Executor ex, std::string name, Task<void> task);
inline void spawn(std::string name, Task<void> task) {
  spawn(next_executor(), std::move(name), std::move(task));
}
void report_task_failure(const std::string& name, std::exception_ptr e);

Task<void> sleep_for(std::chrono::steady_clock::duration d);
inline Task<void> sleep_ms(std::uint64_t ms) { return sleep_for(std::chrono::milliseconds(ms)); }

// Elastic pool for blocking work: a job starts at once on an idle thread or on a new one (up to
// a cap, after which jobs queue); threads idle for about 10 s retire. Long-lived loops (device
// read loops, input pumps, the system sampler) live here without starving anything.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds idle_retire = std::chrono::seconds(10));
  ~BlockingPool();  // waits for queued and running jobs
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  void submit(std::function<void()> job);
  std::size_t thread_count() const;
  std::size_t max_threads() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// Blocking work runs on one of two pools. Device work (scans, opens, read loops, input pumps, the
// system sampler, the upgrade's Bluetooth calls) has its own threads, so that no number of
// clients' calls can delay a device; the blocking halves of clients' calls (store, microphone,
// device commands) share the other, whose threads are capped and whose jobs queue beyond that.
enum class Pool { Devices, Callers };
inline constexpr std::size_t kDevicePoolThreads = 512;
inline constexpr std::size_t kCallerPoolThreads = 64;
BlockingPool& blocking_pool(Pool pool);  // process-wide, never destroyed

// Runs a long-lived blocking job on the device pool; an exception is printed with the job's name.
void spawn_blocking_detached(std::string name, std::function<void()> job);

namespace detail {
// Runs the job on a pool and posts its outcome to the awaiting handler's executor. A job whose
// awaiting side was cancelled (a client that left) before a thread took it never runs: it
// completes with operation_aborted instead. A job that has started always runs to its end, and
// the awaiting side resumes only then (the job may use the awaiting frame's locals).
template <class R>
struct BlockingInitiation {
  Pool pool;
  template <class Handler, class F>
  void operator()(Handler handler, F fn) const {
    auto hex = asio::get_associated_executor(handler);
    auto work = asio::make_work_guard(hex);
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([cancelled](asio::cancellation_type t) {
        if (t != asio::cancellation_type::none) cancelled->store(true);
      });
    }
    auto h = std::make_shared<Handler>(std::move(handler));
    blocking_pool(pool).submit([fn = std::move(fn), h, hex, work = std::move(work),
                                cancelled]() mutable {
      std::exception_ptr ep;
      std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
      if (cancelled->load()) {
        ep = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
      } else {
        try {
          if constexpr (std::is_void_v<R>) {
            fn();
            out.emplace(true);
          } else {
            out.emplace(fn());
          }
        } catch (...) {
          ep = std::current_exception();
        }
      }
      asio::post(hex, [h, ep, out = std::move(out)]() mutable {
        asio::get_associated_cancellation_slot(*h).clear();
        if constexpr (std::is_void_v<R>) {
          std::move (*h)(ep);
        } else {
          std::move (*h)(ep, std::move(out));
        }
      });
    });
  }
};
}  // namespace detail

// Runs `f` on the given pool and resumes the awaiting coroutine on its own executor with f's
// result, or rethrows f's exception there.
template <class F>
auto spawn_blocking(Pool pool, F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        detail::BlockingInitiation<R>{pool}, asio::use_awaitable, std::move(f));
  } else {
    std::optional<R> r = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                       void(std::exception_ptr, std::optional<R>)>(
        detail::BlockingInitiation<R>{pool}, asio::use_awaitable, std::move(f));
    co_return std::move(*r);
  }
}

}  // namespace rt
