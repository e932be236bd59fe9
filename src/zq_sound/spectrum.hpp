#pragma once
// The analysis behind music-reactive lighting: a ring of mono frame values, and one step that
// turns the newest 1024 of them into 32 decaying peaks and their levels 0..6.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zq_sound {

inline constexpr std::size_t kRingLen = 2048;
inline constexpr std::size_t kFftLen = 1024;
inline constexpr std::size_t kLevelCount = 32;

using Peaks = std::array<double, kLevelCount>;
using Levels = std::array<std::uint8_t, kLevelCount>;

// 2048 values, created full of zeros; each push replaces the oldest.
class SampleRing {
 public:
  void push(float v) noexcept {
    buf_[head_] = v;
    head_ = (head_ + 1) % kRingLen;
  }
  // The 2048 values, oldest first.
  void snapshot(std::span<float, kRingLen> out) const noexcept;

 private:
  std::array<float, kRingLen> buf_{};
  std::size_t head_ = 0;
};

// Pushes one value per complete frame of `channels` samples: the frame's sum times 0.5 (the mean
// for stereo). A partial frame at the end of the block is dropped. No allocation.
void push_audio_frames(SampleRing& ring, std::uint32_t channels,
                       std::span<const float> block) noexcept;

// round(peak * 6 / 200), halves away from zero, capped at 6.
std::uint8_t level_from_peak(double peak) noexcept;

// One analysis step over a snapshot: periodic Hann window over the newest 1024 values, a
// 1024-point real FFT, |X[k]| / 1024 for bins 0..31, the peak update (decay 0.84, scale 5000)
// and the levels. Returns nothing, and leaves the peaks alone, when a value is not finite.
// Owns its FFT plan and buffers; one analyser must not be used by two threads at once.
class SpectrumAnalyser {
 public:
  SpectrumAnalyser();
  ~SpectrumAnalyser();
  SpectrumAnalyser(const SpectrumAnalyser&) = delete;
  SpectrumAnalyser& operator=(const SpectrumAnalyser&) = delete;

  std::optional<Levels> step(std::span<const float, kRingLen> snapshot, Peaks& peaks);

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace zq_sound
