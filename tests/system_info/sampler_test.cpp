/*
 * Checks the sampler's loop through its two callbacks, one that collects a sample and one that
 * publishes it. Most tests inject a collector with a 1 ms period and gather the results in
 * Published, whose mutex and condition variable let the test wait for progress instead of guessing
 * at timing. The handle is stopped before the final checks.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rt/println.hpp"
#include "system_info/sampler.hpp"

namespace system_info {
namespace {

using namespace std::chrono_literals;

// Collects what a sampler publishes and lets a test wait for a number of samples.
struct Published {
  std::mutex m;
  std::condition_variable cv;
  std::vector<SystemInfoSample> samples;

  void add(SystemInfoSample s) {
    std::lock_guard l(m);
    samples.push_back(s);
    cv.notify_all();
  }
  bool wait_for_count(std::size_t n) {
    std::unique_lock l(m);
    // The predicate is tested before sleeping, so a count already reached returns at once. The 30
    // s limit turns a stuck sampler into a failed assertion, not a hang.
    return cv.wait_for(l, 30s, [&] { return samples.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard l(m);
    return samples.size();
  }
};

TEST(SystemInfoSampler, PublishesEachCollectedSampleInOrderUntilStopped) {
  Published out;
  std::atomic<std::uint64_t> n{0};
  SamplerOptions opt{1ms, [&] {
                       SystemInfoSample s;
                       // Numbers the samples from 1, so the one at index i must carry i + 1; a
                       // lost, repeated or reordered sample breaks the match.
                       s.mem_total = ++n;
                       return s;
                     }};
  SamplerHandle h = start_system_info_sampler([&](SystemInfoSample s) { out.add(s); }, opt);
  ASSERT_TRUE(out.wait_for_count(3));
  h.stop();
  std::size_t after_stop = out.count();
  // Twenty periods, time enough for a loop that was still running to publish again.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(out.count(), after_stop);  // nothing is published once stop has returned
  std::lock_guard l(out.m);
  for (std::size_t i = 0; i < out.samples.size(); ++i) EXPECT_EQ(out.samples[i].mem_total, i + 1);
}

TEST(SystemInfoSampler, FirstSampleWaitsOnePeriodAndStopCutsTheSleepShort) {
  std::atomic<int> collected{0};
  SamplerOptions opt{std::chrono::hours(1), [&] {
                       ++collected;
                       return SystemInfoSample{};
                     }};
  SamplerHandle h = start_system_info_sampler([](SystemInfoSample) {}, opt);
  h.stop();  // returns although the sleep had an hour to go
  EXPECT_EQ(collected.load(), 0);
}

TEST(SystemInfoSampler, AFailingSampleIsPrintedAndTheLoopGoesOn) {
  rt::LineCapture cap;
  Published out;
  std::atomic<int> calls{0};
  SamplerOptions opt{1ms, [&] {
                       // Only the first call throws, so the two samples awaited below come from
                       // calls 2 and 3, after the failure.
                       if (++calls == 1) throw std::runtime_error("no figures");
                       return SystemInfoSample{};
                     }};
  SamplerHandle h = start_system_info_sampler([&](SystemInfoSample s) { out.add(s); }, opt);
  ASSERT_TRUE(out.wait_for_count(2));
  h.stop();
  EXPECT_TRUE(cap.contains("system info sample failed: no figures"));
}

TEST(SystemInfoSampler, StopFromInsidePublishDoesNotDeadlock) {
  Published out;
  SamplerHandle h;
  std::mutex hm;
  SamplerOptions opt{1ms, [] { return SystemInfoSample{}; }};
  {
    // Held across the assignment, so a publish that comes early blocks on hm until h holds the
    // running sampler.
    std::lock_guard l(hm);
    h = start_system_info_sampler(
        [&](SystemInfoSample s) {
          {
            std::lock_guard l2(hm);
            h.stop();
          }
          // Added only after the inner stop has returned: a deadlock there would leave the count
          // at 0 and fail the wait below.
          out.add(s);
        },
        opt);
  }
  ASSERT_TRUE(out.wait_for_count(1));
  h.stop();  // the loop has ended by now or ends at its next check
  EXPECT_EQ(out.count(), 1u);
}

// The real collector behind the sampler.
TEST(SystemInfoSampler, RealCollectorSamples) {
  Published out;
  SamplerHandle h =
      start_system_info_sampler([&](SystemInfoSample s) { out.add(s); }, SamplerOptions{10ms});
  ASSERT_TRUE(out.wait_for_count(2));
  h.stop();
  std::lock_guard l(out.m);
  // The machine's real figures are unknown, so only bounds that hold anywhere are checked.
  for (auto& s : out.samples) {
    EXPECT_GT(s.mem_total, 0u);
    EXPECT_LE(s.mem_used, s.mem_total);
    EXPECT_GE(s.cpu_usage, 0.0f);
    EXPECT_LE(s.cpu_usage, 100.0f);
  }
}

}  // namespace
}  // namespace system_info
