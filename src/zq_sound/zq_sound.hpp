#pragma once
// Music-reactive lighting: loopback capture of the default output device and a worker that every
// 20 ms turns the newest samples into 32 levels (0..6), published on the MusicLevels watch channel.
//
// Threads: start_capture/stop_capture block their caller (open or release a stream; up to about
// the restart pause while a restart holds the stream slot) and may be called from any thread,
// runtime workers included; they take no lock of their caller's. The sound worker is a plain
// thread; the stream's capture thread runs the data and error callbacks; a failing stream hands
// its restart to a short-lived thread of its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "rt/watch.hpp"
#include "zq_sound/audio_host.hpp"
#include "zq_sound/spectrum.hpp"

namespace zq_sound {

// 32 bytes 0..6, bin 0 first; empty until the first analysis step.
using MusicLevels = std::vector<std::uint8_t>;

struct SoundTimings {
  std::chrono::milliseconds step{20};             // analysis period
  std::chrono::milliseconds restart_pause{1000};  // stream slot held empty before a restart
};

class SoundState {
 public:
  explicit SoundState(std::shared_ptr<AudioBackend> backend, SoundTimings timings = {});
  ~SoundState();  // stops the worker, releases the stream, waits for restarts in flight
  SoundState(const SoundState&) = delete;
  SoundState& operator=(const SoundState&) = delete;

  // Starts loopback capture of the default output unless a stream is held. Never fails to its
  // caller: what happened is printed, and on failure capture stays as it was.
  void start_capture();
  // Releases the stream (waiting for its capture thread) and switches the analysis off.
  void stop_capture();
  // A receiver of the MusicLevels channel of its own.
  rt::WatchReceiver<MusicLevels> music_levels_receiver() const { return tx_.subscribe(); }
  // Where the capture's callbacks run, if that is a runtime executor (see AudioBackend).
  std::optional<rt::Executor> capture_executor() const { return backend_->executor(); }

  bool running() const noexcept { return running_.load(); }
  bool holds_stream() const;
  std::uint32_t sample_rate() const;

  // The data callback's work and one analysis step; public so that tests drive them directly.
  void on_audio_samples(std::uint32_t channels, std::span<const float> block);
  void spectrum_step();
  // A delivery of samples is complete: while they keep coming, the steps follow them (one a step
  // period), so the analysis costs no wake-up of its own; once they stop, the worker's timer
  // takes over again.
  void on_audio_delivered();
  void on_audio_quiet();

 private:
  struct Slot {
    std::unique_ptr<LoopbackStream> stream;
    std::uint64_t id = 0;  // which stream, so a late error of a released one restarts nothing
  };
  void start_capture_impl(const std::uint64_t* expected_gen);
  void on_audio_stream_error(std::uint64_t stream_id, const std::string& description);
  void restart(std::uint64_t stream_id);
  void worker();
  void set_running(bool on);  // under the slot lock; wakes the worker
  void set_stream_paced(bool on);

  std::shared_ptr<AudioBackend> backend_;
  SoundTimings timings_;

  mutable std::mutex rate_mu_;
  std::uint32_t sample_rate_ = 0;

  rt::WatchSender<MusicLevels> tx_;
  rt::WatchReceiver<MusicLevels> rx_;  // held so that a send always has a receiver

  std::mutex samples_mu_;
  SampleRing samples_;

  // Lock order: slot before running (running is written only under the slot lock), and
  // sample_rate before peaks.
  mutable std::mutex slot_mu_;
  Slot slot_;
  std::uint64_t capture_gen_ = 0;  // bumped by stop_capture: restarts planned before it give up
  std::uint64_t next_stream_id_ = 1;
  std::atomic<bool> running_{false};  // written under the slot lock and life_mu_
  // Whether the stream's deliveries pace the steps (the worker then sleeps), and when the last
  // step ran (steady clock, nanoseconds).
  std::atomic<bool> stream_paced_{false};  // written under life_mu_
  std::atomic<std::int64_t> last_step_ns_{0};

  std::mutex peaks_mu_;
  Peaks peaks_{};
  SpectrumAnalyser analyser_;  // used under peaks_mu_

  std::mutex life_mu_;
  std::condition_variable life_cv_;
  bool stopping_ = false;
  int restarts_in_flight_ = 0;
  std::thread worker_;
};

// SOUND_STATE: the process-wide state over the default PulseAudio server, created on first use
// and never destroyed (its worker runs until the process ends).
SoundState& sound_state();

// The host-capture seam the device manager calls (all on SOUND_STATE).
void start_capture();
void stop_capture();
rt::WatchReceiver<MusicLevels> music_levels_receiver();
std::optional<rt::Executor> capture_executor();

}  // namespace zq_sound
