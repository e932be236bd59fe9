/*
 * Checks the spectrum analysis on computed samples, without any sound system. Most tests pass a
 * full ring of samples and a set of peaks to SpectrumAnalyser::step and compare the levels it
 * returns. The peaks belong to the caller and carry the decay from one step to the next, so each
 * test starts with its own. The last two tests cover the path before that, from interleaved frames
 * into the ring and out again as a snapshot.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "zq_sound/spectrum.hpp"

using namespace zq_sound;

namespace {
// Phase is in radians. At 48 kHz a 750 Hz cycle takes 64 samples, so the newest 1024 hold exactly
// 16 cycles.
std::array<float, kRingLen> tone(double hz, double amplitude, double rate = 48000.0,
                                 double phase = 0.0) {
  std::array<float, kRingLen> s{};
  for (std::size_t i = 0; i < kRingLen; ++i)
    s[i] = static_cast<float>(
        amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate + phase));
  return s;
}
}  // namespace

TEST(Spectrum, SilenceGivesZerosAndKeepsPeaksAtZero) {
  SpectrumAnalyser a;
  Peaks p{};
  std::array<float, kRingLen> zeros{};
  auto levels = a.step(zeros, p);
  ASSERT_TRUE(levels);
  EXPECT_EQ(*levels, Levels{});
  EXPECT_EQ(p, Peaks{});
}

// A tone at an exact bin: the periodic Hann window puts half its amplitude in the bin and a
// quarter in each neighbour, whatever the phase; a wrong window, scale or rounding changes this.
TEST(Spectrum, ToneAtBinSixteenLightsItAndItsNeighbours) {
  for (double phase : {0.0, 0.7, 2.0}) {
    SpectrumAnalyser a;
    Peaks p{};
    auto levels = a.step(tone(750.0, 0.1, 48000.0, phase), p);
    ASSERT_TRUE(levels);
    Levels want{};
    want[15] = 2;
    want[16] = 4;
    want[17] = 2;
    EXPECT_EQ(*levels, want) << "phase " << phase;
  }
}

// 1000 / 46.875 is 21.33, so the tone falls between bins and 21 is the nearest. Bins 0 and 31 are
// far enough away to stay at zero.
TEST(Spectrum, LoudOneKilohertzReachesLevelSixInBin21) {
  SpectrumAnalyser a;
  Peaks p{};
  auto levels = a.step(tone(1000.0, 0.5), p);
  ASSERT_TRUE(levels);
  EXPECT_EQ((*levels)[21], 6);
  EXPECT_EQ((*levels)[0], 0);
  EXPECT_EQ((*levels)[31], 0);
}

TEST(Spectrum, PeakOfThousandDecaysToFiveAtTheTenthStep) {
  SpectrumAnalyser a;
  Peaks p{};
  p[3] = 1000.0;
  std::array<float, kRingLen> zeros{};
  for (int step = 1; step <= 9; ++step) EXPECT_EQ((*a.step(zeros, p))[3], 6) << "step " << step;
  EXPECT_EQ((*a.step(zeros, p))[3], 5);
  EXPECT_NEAR(p[3], 174.9, 0.05);
}

// The cases fit a level of peak * 0.03, rounded with halves going up and capped at 6: 150 gives
// 4.5 and so 5, while 183.34 just passes 5.5.
TEST(Spectrum, LevelsFromPeaks) {
  struct Case {
    double peak;
    int level;
  } cases[] = {{0, 0}, {16.66, 0}, {16.67, 1}, {150, 5}, {183.33, 5}, {183.34, 6}, {1e9, 6}};
  for (auto c : cases) EXPECT_EQ(level_from_peak(c.peak), c.level) << c.peak;
}

TEST(Spectrum, NonFiniteSampleSkipsTheStep) {
  SpectrumAnalyser a;
  Peaks p{};
  p[0] = 50.0;
  auto s = tone(750.0, 0.1);
  s[kRingLen - 1] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(a.step(s, p));
  // A skipped step must not even decay the peaks.
  EXPECT_EQ(p[0], 50.0);
  s[kRingLen - 1] = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(a.step(s, p));
  // Only the newest 1024 values count: a NaN in the older half is harmless.
  s[kRingLen - 1] = 0.0f;
  s[0] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(a.step(s, p));
}

// Half the sum is the mean only for stereo: mono 0.8 becomes 0.4, and three channels of 1.0 become
// 1.5. Zero channels push nothing.
TEST(Spectrum, FramesBecomeHalfTheirSumAndPartialFramesAreDropped) {
  struct Case {
    std::uint32_t channels;
    std::vector<float> block;
    std::vector<float> pushed;
  } cases[] = {
      {2, {0.2f, 0.4f, -1.0f, 0.0f, 0.9f}, {0.3f, -0.5f}},
      {1, {0.8f, -0.2f}, {0.4f, -0.1f}},
      {3, {1.0f, 1.0f, 1.0f, 0.5f}, {1.5f}},
      {0, {1.0f}, {}},
  };
  for (auto& c : cases) {
    SampleRing ring;
    push_audio_frames(ring, c.channels, c.block);
    std::array<float, kRingLen> snap;
    ring.snapshot(snap);
    // A new ring reads as zeros, with the pushed values at its newest end.
    for (std::size_t i = 0; i < kRingLen - c.pushed.size(); ++i)
      ASSERT_EQ(snap[i], 0.0f) << c.channels;
    for (std::size_t i = 0; i < c.pushed.size(); ++i)
      EXPECT_FLOAT_EQ(snap[kRingLen - c.pushed.size() + i], c.pushed[i])
          << c.channels << " value " << i;
  }
}

TEST(Spectrum, RingSnapshotIsOldestFirstAfterWrapping) {
  SampleRing ring;
  // The ring holds 2048 values, so the last two pushes overwrite 0 and 1 and leave 2 as the
  // oldest.
  for (int i = 0; i < 2050; ++i) ring.push(static_cast<float>(i));
  std::array<float, kRingLen> snap;
  ring.snapshot(snap);
  EXPECT_EQ(snap.front(), 2.0f);
  EXPECT_EQ(snap.back(), 2049.0f);
}
