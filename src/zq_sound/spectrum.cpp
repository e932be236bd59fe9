/*
 * Turns captured audio samples into a small row of light levels. Frames are folded to mono into a
 * ring, a caller unrolls the ring into a snapshot, and the analyser windows its newest part, runs
 * the FFT and folds the low bins into peaks the caller keeps between steps. The ring has no lock
 * here, so pushing and snapshotting must be serialised by the caller.
 */
#include "zq_sound/spectrum.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <numbers>

namespace zq_sound {

// head_ is the next slot to overwrite, hence the oldest value. With head_ = 3, slots 3..2047 land
// at out[0..2044] and slots 0..2 at out[2045..2047]; with head_ = 0 the second copy is empty.
void SampleRing::snapshot(std::span<float, kRingLen> out) const noexcept {
  std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(head_), buf_.end(), out.begin());
  std::copy(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_),
            out.begin() + static_cast<std::ptrdiff_t>(kRingLen - head_));
}

void push_audio_frames(SampleRing& ring, std::uint32_t channels,
                       std::span<const float> block) noexcept {
  if (channels == 0) return;
  const std::size_t frames = block.size() / channels;
  const float* p = block.data();
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::uint32_t c = 0; c < channels; ++c) sum += *p++;
    ring.push(sum * 0.5f);
  }
}

std::uint8_t level_from_peak(double peak) noexcept {
  const double x = std::round(peak * 6.0 / 200.0);  // std::round: halves away from zero
  // Written negated so that NaN also gives 6, and the cast below only sees values under 6. A peak
  // of 50 gives 1.5 and so level 2; a peak of 16 gives 0.48 and so level 0.
  if (!(x < 6.0)) return 6;
  return x > 0.0 ? static_cast<std::uint8_t>(x) : 0;
}

namespace {
// The FFTW planner is not thread-safe; plans are made and destroyed under this lock.
std::mutex g_planner_lock;
}  // namespace

struct SpectrumAnalyser::Impl {
  float* in = nullptr;
  fftwf_complex* out = nullptr;
  fftwf_plan plan = nullptr;
  std::array<float, kFftLen> window{};
};

SpectrumAnalyser::SpectrumAnalyser() : impl_(new Impl) {
  for (std::size_t i = 0; i < kFftLen; ++i) {
    // Periodic Hann: the denominator is N, not N - 1.
    impl_->window[i] =
        0.5f * (1.0f - std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) /
                                static_cast<float>(kFftLen)));
  }
  impl_->in = fftwf_alloc_real(kFftLen);
  // A real transform of N values yields N/2 + 1 complex bins, here 513.
  impl_->out = fftwf_alloc_complex(kFftLen / 2 + 1);
  // A throwing constructor never reaches the destructor, so everything is released by hand;
  // fftwf_free accepts null.
  if (!impl_->in || !impl_->out) {
    fftwf_free(impl_->in);
    fftwf_free(impl_->out);
    delete impl_;
    throw std::bad_alloc();
  }
  std::lock_guard l(g_planner_lock);
  // The plan is bound to these two buffers, so they must outlive it. FFTW_ESTIMATE plans without
  // running trial transforms.
  impl_->plan =
      fftwf_plan_dft_r2c_1d(static_cast<int>(kFftLen), impl_->in, impl_->out, FFTW_ESTIMATE);
}

SpectrumAnalyser::~SpectrumAnalyser() {
  {
    std::lock_guard l(g_planner_lock);
    fftwf_destroy_plan(impl_->plan);
  }
  fftwf_free(impl_->in);
  fftwf_free(impl_->out);
  delete impl_;
}

std::optional<Levels> SpectrumAnalyser::step(std::span<const float, kRingLen> snapshot,
                                             Peaks& peaks) {
  const float* newest = snapshot.data() + (kRingLen - kFftLen);
  for (std::size_t i = 0; i < kFftLen; ++i) {
    const float w = impl_->window[i] * newest[i];
    if (!std::isfinite(w)) return std::nullopt;
    impl_->in[i] = w;
  }
  fftwf_execute(impl_->plan);

  std::array<float, kLevelCount> bins{};
  for (std::size_t k = 0; k < kLevelCount; ++k) {
    const float re = impl_->out[k][0];
    const float im = impl_->out[k][1];
    bins[k] = std::sqrt(re * re + im * im) / static_cast<float>(kFftLen);
    // Finite input can still overflow when squared. Both checks come before the peak loop, so a
    // rejected step leaves no half-updated peaks.
    if (!std::isfinite(bins[k])) return std::nullopt;
  }

  Levels levels{};
  for (std::size_t k = 0; k < kLevelCount; ++k) {
    // A peak jumps up at once but fades by 16% a step: from 200, a bin of 0.02 gives max(168, 100)
    // = 168, level 5.
    const float decayed = static_cast<float>(peaks[k] * 0.84);
    const float fresh = bins[k] * 5000.0f;
    peaks[k] = static_cast<double>(std::max(decayed, fresh));
    levels[k] = level_from_peak(peaks[k]);
  }
  return levels;
}

}  // namespace zq_sound
