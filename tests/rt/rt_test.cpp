/*
 * Exercises the runtime's broadcast, watch, mutex, channel, blocking-pool, debug-text, error and
 * line-output pieces from single GoogleTest cases. Most of the asynchronous cases drive an
 * io_context from the test thread itself, so the test decides when a coroutine advances: run()
 * carries one to its end, while co_spawn followed by poll() leaves it parked at a wait. A context
 * that has run out of work stays stopped, which is why restart() comes before a new round. The
 * pool and stress cases use real threads and report back through promises, futures and atomics.
 */
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "rt/async_mutex.hpp"
#include "rt/broadcast.hpp"
#include "rt/channel.hpp"
#include "rt/debug.hpp"
#include "rt/println.hpp"
#include "rt/runtime.hpp"
#include "rt/watch.hpp"

namespace asio = boost::asio;
using rt::Task;

namespace {

// Runs one coroutine to completion on a private single-threaded context.
template <class T>
T run(asio::io_context& io, Task<T> t) {
  // Filled only on success, so the exception check below has to come before the dereference.
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(io, std::move(t), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out.emplace(std::move(v));
  });
  // An earlier run() on the same context leaves it stopped; without the restart, run() would
  // return at once and `out` would still be empty. The handler refers to this frame's locals, so
  // it must complete before the function returns.
  io.restart();
  io.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

// Folds the three outcomes into one int: an item as itself, a lag of n as -n, closed as -1000.
// Tests must therefore send non-negative items and stay clear of a lag of exactly 1000. The
// receiver is taken by reference and must outlive the task.
Task<int> recv_int(rt::BroadcastReceiver<int>& rx) {
  auto r = co_await rx.recv();
  if (auto* v = std::get_if<int>(&r)) co_return *v;
  if (auto* l = std::get_if<rt::Lagged>(&r)) co_return -static_cast<int>(l->n);
  co_return -1000;  // Closed
}

}  // namespace

TEST(Broadcast, HoldsThirtyTwoAndReportsLagOnTheThirtyThird) {
  asio::io_context io;
  rt::BroadcastSender<int> tx(32);
  auto exact = tx.subscribe();
  auto behind = tx.subscribe();
  // An empty result means the item was accepted; a value would be the item handed back.
  for (int i = 0; i < 32; ++i) ASSERT_FALSE(tx.send(i).has_value());
  for (int i = 0; i < 32; ++i) EXPECT_EQ(run(io, recv_int(exact)), i);  // 32 behind: nothing lost
  // `exact` has read everything, `behind` nothing, so this item pushes item 0 out of the reach of
  // `behind` alone.
  ASSERT_FALSE(tx.send(32).has_value());
  // 33 behind: Lagged{1}, then the oldest item still held.
  EXPECT_EQ(run(io, recv_int(behind)), -1);
  // The lag report moved the receiver past the lost item 0, so reading goes on at 1 without a
  // further gap.
  EXPECT_EQ(run(io, recv_int(behind)), 1);
}

TEST(Broadcast, HoldsOnlyWhatAReceiverHasNotReadYet) {
  asio::io_context io;
  rt::BroadcastSender<int> tx(10'000);
  auto fast = tx.subscribe();
  // Optional, so the receiver can be destroyed in the middle of the test.
  std::optional<rt::BroadcastReceiver<int>> slow(tx.subscribe());
  for (int i = 0; i < 5'000; ++i) {
    tx.send(i);
    EXPECT_EQ(run(io, recv_int(fast)), i);
  }
  EXPECT_EQ(tx.held(), 5'000u);  // all of them wait for the slow one
  for (int i = 0; i < 4'000; ++i) EXPECT_EQ(run(io, recv_int(*slow)), i);
  // 5,000 sent less the 4,000 the slow receiver has now read.
  EXPECT_EQ(tx.held(), 1'000u);
  slow.reset();  // the slowest leaves: nobody needs the rest
  EXPECT_EQ(tx.held(), 0u);
}

TEST(Broadcast, SendWithoutReceiverHandsTheItemBack) {
  rt::BroadcastSender<std::string> tx;
  auto back = tx.send("kept");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "kept");
  {
    auto rx = tx.subscribe();
    // One live receiver is enough for the item to be accepted, even though it is never read.
    EXPECT_FALSE(tx.send("x").has_value());
  }
  EXPECT_TRUE(tx.send("y").has_value());  // the only receiver left
}

TEST(Broadcast, LateSubscriberSeesOnlyLaterItemsAndClosedComesAfterDrain) {
  asio::io_context io;
  // Optional, so the sender can be destroyed while both receivers live on.
  std::optional<rt::BroadcastSender<int>> tx(std::in_place);
  auto early = tx->subscribe();
  ASSERT_FALSE(tx->send(1).has_value());
  // Subscribed between the two sends: item 1 is already past, so its first item is 2.
  auto late = tx->subscribe();
  ASSERT_FALSE(tx->send(2).has_value());
  tx.reset();
  EXPECT_EQ(run(io, recv_int(early)), 1);
  EXPECT_EQ(run(io, recv_int(early)), 2);
  EXPECT_EQ(run(io, recv_int(early)), -1000);
  EXPECT_EQ(run(io, recv_int(late)), 2);
  EXPECT_EQ(run(io, recv_int(late)), -1000);
}

TEST(Watch, InitialValueCountsAsSeenAndSeveralSendsWakeOnceWithTheLatest) {
  asio::io_context io;
  rt::WatchSender<int> tx(7);
  auto rx = tx.subscribe();
  EXPECT_FALSE(rx.has_changed());
  std::vector<int> seen;
  // The lambda captures nothing and gets its references as parameters: those are kept in the
  // coroutine frame, while the lambda object itself is gone after this statement and captures
  // would dangle with it.
  asio::co_spawn(
      io,
      [](rt::WatchReceiver<int>& rx, std::vector<int>& seen) -> Task<void> {
        while (co_await rx.changed()) seen.push_back(rx.get());
      }(rx, seen),
      asio::detached);
  io.restart();
  // poll() runs what is ready and returns without blocking, leaving the loop parked in changed().
  io.poll();
  EXPECT_TRUE(seen.empty());
  // Nothing runs between these sends because the context is not being polled, so the loop wakes to
  // find just the last value, 3.
  tx.send(1);
  tx.send(2);
  tx.send(3);
  io.restart();
  io.poll();
  EXPECT_EQ(seen, std::vector<int>{3});
  tx.send(4);
  io.restart();
  io.poll();
  EXPECT_EQ(seen, (std::vector<int>{3, 4}));
  { auto gone = std::move(tx); }
  io.restart();
  io.run();  // the loop ends once the sender is gone
  // Losing the sender ends the loop without another push, so 3 and 4 remain the whole list.
  EXPECT_EQ(seen.size(), 2u);
}

TEST(AsyncMutex, HandsTheLockOverInArrivalOrder) {
  asio::io_context io;
  rt::AsyncMutex m;
  std::vector<int> order;
  // Held during the loop below, so all five coroutines have to queue.
  auto first = run(io, m.lock());
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        io,
        [](rt::AsyncMutex& m, std::vector<int>& order, int i) -> Task<void> {
          auto g = co_await m.lock();
          order.push_back(i);
          // The guard lives until the coroutine ends, so the lock stays held across this sleep
          // while the later ones still wait.
          co_await rt::sleep_ms(1);
        }(m, order, i),
        asio::detached);
    io.restart();
    io.poll();  // each waiter queues before the next one starts
  }
  first.unlock();
  io.restart();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // Succeeds because each coroutine's guard was released when it finished.
  EXPECT_TRUE(m.try_lock());
}

TEST(Channel, DroppingTheReceiverWakesABlockedSenderWithFailure) {
  asio::io_context io;
  auto [tx, rx] = rt::bounded_channel<int>(1);
  std::optional<rt::ChannelReceiver<int>> keep(std::move(rx));
  // Tells three states apart: empty while the send still waits, then true or false for its result.
  std::optional<bool> second;
  asio::co_spawn(
      io,
      [](rt::ChannelSender<int> tx, std::optional<bool>& second) -> Task<void> {
        co_await tx.send(1);
        second = co_await tx.send(2);  // full: waits
      }(tx, second),
      asio::detached);
  io.restart();
  io.poll();
  EXPECT_FALSE(second.has_value());
  // Destroys the receiver while the second send is parked; nobody can make room any more, so that
  // send must finish with false.
  keep.reset();
  io.restart();
  io.run();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  EXPECT_EQ(tx.try_send(3), rt::TrySend::Closed);
}

TEST(Channel, ReceiverEndsAfterLastSenderAndDrain) {
  asio::io_context io;
  auto [tx, rx] = rt::bounded_channel<int>(4);
  EXPECT_EQ(tx.try_send(1), rt::TrySend::Sent);
  // With room left this appends like an ordinary send and reports Sent, not Replaced.
  EXPECT_EQ(tx.send_replacing_newest(2), rt::ReplaceSend::Sent);
  { auto gone = std::move(tx); }
  // The sender is already gone, yet both queued items come out before the end is reported.
  EXPECT_EQ(run(io, rx.recv()), std::optional<int>(1));
  EXPECT_EQ(run(io, rx.recv()), std::optional<int>(2));
  EXPECT_EQ(run(io, rx.recv()), std::nullopt);
}

TEST(Channel, ReplacingNewestWhenFull) {
  auto [tx, rx] = rt::bounded_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), rt::TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), rt::TrySend::Sent);
  EXPECT_EQ(tx.try_send(3), rt::TrySend::Full);
  // The queue holds 1, 2; the newest, 2, gives way to 4 and the oldest keeps its place, so 1, 4
  // come out below.
  EXPECT_EQ(tx.send_replacing_newest(4), rt::ReplaceSend::Replaced);
  EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
  EXPECT_EQ(rx.try_recv(), std::optional<int>(4));
}

TEST(Channel, CancelledReceiveCompletesWithAbort) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto [tx, rx] = rt::bounded_channel<int>(1);
  // A receive raced against a short timer: the timer wins and the receive is cancelled.
  auto r = run(io, [](rt::ChannelReceiver<int>& rx) -> Task<int> {
    // The variant's index names the winner: 0 for the receive, 1 for the timer. The operator
    // cancels the loser and waits for it to finish before it yields.
    auto v = co_await (rx.recv() || rt::sleep_ms(5));
    co_return static_cast<int>(v.index());
  }(rx));
  EXPECT_EQ(r, 1);
  EXPECT_EQ(tx.try_send(9), rt::TrySend::Sent);  // the channel still works afterwards
  // Shows that the cancelled receive did not stay behind as a waiter and swallow the 9.
  EXPECT_EQ(run(io, rx.recv()), std::optional<int>(9));
}

TEST(SpawnBlocking, ResumesOnTheCallersExecutorAndRethrows) {
  rt::Runtime rtm(2);
  auto ex = rtm.executor(1);
  std::promise<std::pair<bool, std::string>> done;
  rt::spawn(ex, "probe",
            [](rt::Executor ex, std::promise<std::pair<bool, std::string>>& done) -> Task<void> {
              int v = co_await rt::spawn_blocking(rt::Pool::Callers, [] { return 41 + 1; });
              auto here = co_await asio::this_coro::executor;
              // Read after the blocking call has returned, so it checks where the coroutine
              // resumed, not where the job ran.
              bool same = (here == ex) && v == 42;
              std::string what;
              try {
                // The exception is thrown inside the pool job and has to surface at this co_await.
                co_await rt::spawn_blocking(rt::Pool::Devices,
                                            []() -> void { throw std::runtime_error("boom"); });
              } catch (const std::exception& e) {
                what = e.what();
              }
              done.set_value({same, what});
            }(ex, done));
  // Blocks the test thread until the probe has reported, which keeps `done` alive for the
  // coroutine that refers to it.
  auto [same, what] = done.get_future().get();
  EXPECT_TRUE(same);
  EXPECT_EQ(what, "boom");
}

// Fills the callers' pool: every one of its threads blocked until `release`, and `extra` more
// jobs queued behind them. Returns once every thread has started its job.
class SaturatedCallers {
 public:
  explicit SaturatedCallers(std::size_t extra) {
    rt::BlockingPool& pool = rt::blocking_pool(rt::Pool::Callers);
    const std::size_t n = pool.max_threads();
    // Counter and promise are shared with the jobs because the extra ones run after this
    // constructor has returned.
    auto started = std::make_shared<std::atomic<std::size_t>>(0);
    auto all_started = std::make_shared<std::promise<void>>();
    auto ready = all_started->get_future();
    for (std::size_t i = 0; i < n + extra; ++i) {
      pool.submit([open = open_, started, all_started, n] {
        // Exactly one job sees the count reach n. Extra jobs count on past it later, so the
        // promise is never set twice.
        if (++*started == n) all_started->set_value();
        open.wait();
      });
    }
    ready.wait();
  }
  // Frees the pool's threads even when a failed ASSERT leaves the test early.
  ~SaturatedCallers() { release(); }
  void release() {
    // Setting a promise twice throws, and the destructor calls this again after an explicit
    // release.
    if (!released_) gate_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> gate_;
  // Must be declared after gate_, since members are initialised in declaration order. Each job
  // holds its own copy, so the shared state outlives this object.
  std::shared_future<void> open_ = gate_.get_future().share();
  bool released_ = false;
};

TEST(BlockingPools, DeviceWorkStartsWhileTheCallersPoolIsSaturated) {
  SaturatedCallers busy(100);
  std::promise<int> done;
  auto ran = done.get_future();
  rt::spawn("device job", [](std::promise<int>& done) -> Task<void> {
    int v = co_await rt::spawn_blocking(rt::Pool::Devices, [] { return 7; });
    done.set_value(v);
  }(done));
  // Generous bound against hanging only: the job has its own threads and starts at once.
  bool in_time = ran.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Released before the assertion, so that the pool is freed whichever way the check goes.
  busy.release();
  ASSERT_TRUE(in_time);
  EXPECT_EQ(ran.get(), 7);
}

TEST(BlockingPools, AQueuedJobWhoseCallerLeftNeverRuns) {
  SaturatedCallers busy(0);
  asio::io_context io;
  asio::cancellation_signal leave;
  std::atomic<bool> ran{false};
  // Empty means not completed yet; a null pointer inside would mean the job succeeded.
  std::optional<std::exception_ptr> outcome;
  asio::co_spawn(
      io, rt::spawn_blocking(rt::Pool::Callers, [&ran] { ran = true; }),
      asio::bind_cancellation_slot(leave.slot(), [&](std::exception_ptr e) { outcome = e; }));
  io.poll();  // the job is queued behind the busy threads
  // The client leaves, on the call's own thread as a transport does.
  asio::post(io, [&] { leave.emit(asio::cancellation_type::terminal); });
  io.poll();
  // Lets the pool threads go on, so a job still in the queue would now get its chance to run and
  // set `ran`.
  busy.release();
  while (!outcome) io.run_one();
  ASSERT_TRUE(*outcome);
  try {
    std::rethrow_exception(*outcome);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_FALSE(ran);
  // A caller that stays gets its job run.
  EXPECT_EQ(run(io, rt::spawn_blocking(rt::Pool::Callers, [] { return 5; })), 5);
}

TEST(Stress, BroadcastAndChannelAcrossThreads) {
  rt::Runtime rtm(4);
  constexpr int kItems = 2000;
  rt::BroadcastSender<int> btx(32);
  auto [ctx_tx, ctx_rx] = rt::bounded_channel<int>(4);
  // Counts items and lag reports alike, since how many of each arrive depends on thread timing.
  std::atomic<int> lag_or_item{0};
  std::atomic<long> channel_sum{0};
  std::promise<void> consumers_done;
  std::atomic<int> finished{0};
  auto finish = [&] {
    // Four consumers in all, three broadcast and one channel; the last to end sets the promise.
    if (++finished == 4) consumers_done.set_value();
  };
  for (int r = 0; r < 3; ++r) {
    rt::spawn(rtm.executor(r), "bcast-rx",
              [](rt::BroadcastReceiver<int> rx, std::atomic<int>& count,
                 std::function<void()> finish) -> Task<void> {
                for (;;) {
                  auto v = co_await rx.recv();
                  if (std::holds_alternative<rt::Closed>(v)) break;
                  ++count;
                }
                finish();
              }(btx.subscribe(), lag_or_item, finish));
  }
  rt::spawn(rtm.executor(3), "chan-rx",
            [](rt::ChannelReceiver<int> rx, std::atomic<long>& sum,
               std::function<void()> finish) -> Task<void> {
              while (auto v = co_await rx.recv()) sum += *v;
              finish();
            }(std::move(ctx_rx), channel_sum, finish));
  std::vector<std::thread> producers;
  std::promise<void> senders_done;
  std::atomic<int> senders_left{4};
  for (int p = 0; p < 4; ++p) {
    // Each producer gets its own copy of the sender. The original is dropped after the loop, so
    // the channel ends once these four are done.
    rt::spawn(rtm.executor(p), "chan-tx",
              [](rt::ChannelSender<int> tx, std::atomic<int>& left,
                 std::promise<void>& done) -> Task<void> {
                for (int i = 1; i <= kItems; ++i) co_await tx.send(i);
                if (--left == 0) done.set_value();
              }(ctx_tx, senders_left, senders_done));
  }
  { auto drop = std::move(ctx_tx); }
  producers.emplace_back([&] {
    for (int i = 0; i < kItems; ++i) btx.send(i);
    // Destroys the sender when the thread ends, which is what lets the three broadcast loops see
    // Closed.
    auto gone = std::move(btx);
  });
  for (auto& t : producers) t.join();
  // Both waits are needed before the locals go, because the coroutines refer to them.
  senders_done.get_future().wait();
  consumers_done.get_future().wait();
  // Each producer sends 1 to 2000, which sums to 2,001,000, so the four make 8,004,000; a lost or
  // doubled item would change it.
  EXPECT_EQ(channel_sum.load(), 4L * kItems * (kItems + 1) / 2);
  // The receivers subscribed before the first send, so something must reach them whatever the
  // timing.
  EXPECT_GT(lag_or_item.load(), 0);
}

TEST(Debug, Forms) {
  EXPECT_EQ(rt::debug_str("a\\b\"c\n"), R"("a\\b\"c\n")");
  const std::uint8_t raw[] = {0x05, 0x00, 'A', '"', '\\', 0xff, '\t'};
  // A zero byte has the short form \0, while 0x05 and 0xff, having none, take two hex digits.
  EXPECT_EQ(rt::debug_bytes(std::span<const std::uint8_t>(raw)), R"(b"\x05\0A\"\\\xff\t")");
  EXPECT_EQ(rt::debug(std::optional<int>()), "None");
  EXPECT_EQ(rt::debug(std::optional<int>(3)), "Some(3)");
  EXPECT_EQ(rt::debug(rt::Result<int>(rt::Err("bad"))), R"(Err("bad"))");
  // Field values are text already formatted, so "1" appears without quotes.
  EXPECT_EQ(rt::DebugStruct("S").field("a", "1").field("b", rt::debug(true)).finish(),
            "S { a: 1, b: true }");
  EXPECT_EQ(rt::DebugStruct("Empty").finish(), "Empty");
  EXPECT_EQ(rt::debug(1.0), "1.0");
  EXPECT_EQ(rt::debug(0.1), "0.1");
}

namespace {
rt::Result<int> busy() { return rt::Err(rt::ErrorKind::BusyTimeOut, "device busy time out"); }
rt::Result<void> passes_along() {
  auto r = busy();
  // Returns early with the error, from a Result<int> into this function's Result<void>, so the ok
  // below is not reached.
  DRIVER_TRY(r);
  return rt::ok();
}
}  // namespace

// A failure keeps its kind and its text as it is passed along; the text alone is what prints.
TEST(Result, AnErrorCarriesItsKindAndTextAlong) {
  rt::Result<int> plain = rt::Err("bad");
  // Text given without a kind falls under Other.
  EXPECT_EQ(plain.error().kind(), rt::ErrorKind::Other);
  EXPECT_EQ(plain.error().text(), "bad");
  auto along = passes_along();
  ASSERT_FALSE(along.ok());
  EXPECT_EQ(along.error().kind(), rt::ErrorKind::BusyTimeOut);
  EXPECT_EQ(along.error().text(), "device busy time out");
  EXPECT_EQ(rt::debug(along), R"(Err("device busy time out"))");
  // Building a Result of another value type from an existing error keeps the kind instead of
  // resetting it to Other.
  rt::Result<std::string> again = rt::Err(along.error());
  EXPECT_EQ(again.error().kind(), rt::ErrorKind::BusyTimeOut);
  EXPECT_THROW((void)plain.value(), std::logic_error);
}

TEST(Println, CapturesWholeLines) {
  // Has to exist before the line is printed in order to catch it.
  rt::LineCapture cap;
  rt::println("hello world");
  EXPECT_TRUE(cap.contains("hello world"));
}
