#include "zq_sound/zq_sound.hpp"

#include <array>
#include <utility>

#include "rt/debug.hpp"
#include "rt/println.hpp"

namespace zq_sound {

namespace {
// Notices whose wording is ours.
constexpr const char* kStartNotice = "sound capture started";
constexpr const char* kStopNotice = "sound capture stopped, restarting";
constexpr const char* kConfigErrorNotice = "cannot read the output configurations: ";
}  // namespace

SoundState::SoundState(std::shared_ptr<AudioBackend> backend, SoundTimings timings)
    : backend_(std::move(backend)), timings_(timings), tx_(MusicLevels{}), rx_(tx_.subscribe()) {
  worker_ = std::thread([this] { worker(); });
}

SoundState::~SoundState() {
  {
    std::lock_guard l(life_mu_);
    stopping_ = true;
  }
  life_cv_.notify_all();
  worker_.join();
  stop_capture();
  std::unique_lock l(life_mu_);
  life_cv_.wait(l, [this] { return restarts_in_flight_ == 0; });
}

bool SoundState::holds_stream() const {
  std::lock_guard l(slot_mu_);
  return slot_.stream != nullptr;
}

std::uint32_t SoundState::sample_rate() const {
  std::lock_guard l(rate_mu_);
  return sample_rate_;
}

// While capture is off the worker sleeps until it is switched on, instead of waking every step
// for nothing: the state lives for the whole process and capture is mostly off.
// While a stream paces the steps it sleeps too, until the stream goes quiet or is released.
void SoundState::worker() {
  std::unique_lock l(life_mu_);
  for (;;) {
    life_cv_.wait(l, [this] { return stopping_ || (running_.load() && !stream_paced_.load()); });
    if (life_cv_.wait_for(l, timings_.step, [this] { return stopping_; })) return;
    if (stream_paced_.load()) continue;  // the stream took over meanwhile
    l.unlock();
    if (running_.load()) spectrum_step();
    l.lock();
  }
}

void SoundState::set_stream_paced(bool on) {
  if (stream_paced_.load() == on) return;
  {
    std::lock_guard l(life_mu_);
    stream_paced_.store(on);
  }
  if (!on) life_cv_.notify_all();
}

void SoundState::on_audio_delivered() {
  if (!running_.load()) return;
  set_stream_paced(true);
  // One step a period, on the delivery that completes it; a little early rather than a whole
  // delivery late, as deliveries jitter.
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const auto since = now - std::chrono::nanoseconds(last_step_ns_.load());
  if (since >= timings_.step - timings_.step / 4) spectrum_step();
}

void SoundState::on_audio_quiet() { set_stream_paced(false); }

void SoundState::set_running(bool on) {
  {
    std::lock_guard l(life_mu_);
    running_.store(on);
  }
  life_cv_.notify_all();
}

void SoundState::start_capture() { start_capture_impl(nullptr); }

void SoundState::start_capture_impl(const std::uint64_t* expected_gen) {
  {
    std::lock_guard l(slot_mu_);
    if (slot_.stream) {
      rt::println("STREAM IS NOT NULLLLL");
      return;
    }
    if (expected_gen && capture_gen_ != *expected_gen)
      return;  // stopped since the restart was planned
  }

  auto session = backend_->connect();
  if (!session) {
    rt::println("sound capture: cannot reach the sound system: " + session.error().text());
    return;
  }
  auto names = (*session)->endpoint_names();
  if (!names) {
    rt::println("sound capture: cannot list the audio endpoints: " + names.error().text());
    return;
  }
  rt::println("device :: " + rt::debug_list(*names));

  auto dev = (*session)->default_output();
  if (!dev) {
    rt::println("sound capture: cannot find the default output: " + dev.error().text());
    return;
  }
  if (!dev->has_value()) return;  // no default output device: nothing to record, silently
  const OutputDevice& device = **dev;

  auto configs = (*session)->output_configs(device);
  if (!configs) {
    rt::println(std::string(kConfigErrorNotice) + configs.error().text());
    return;
  }
  if (configs->empty()) {
    rt::println("no supported config?!");
    return;
  }
  const OutputConfig cfg = configs->front();
  rt::println("!!!!!!!!!!  CCCHHHHAAAANNNNNNNEEEELLL   ==== >>>>  " + std::to_string(cfg.channels));
  {
    std::lock_guard l(rate_mu_);
    sample_rate_ = cfg.max_rate;
  }

  std::uint64_t id = 0;
  {
    std::lock_guard l(slot_mu_);
    id = next_stream_id_++;
  }
  StreamCallbacks cb;
  const std::uint32_t channels = cfg.channels;
  cb.on_data = [this, channels](std::span<const float> block) {
    on_audio_samples(channels, block);
  };
  cb.on_error = [this, id](std::string description) { on_audio_stream_error(id, description); };
  cb.on_delivered = [this] { on_audio_delivered(); };
  cb.on_quiet = [this] { on_audio_quiet(); };
  auto stream = (*session)->build_loopback(device, cfg.channels, cfg.max_rate, std::move(cb));
  if (!stream) {
    rt::println("sound capture: cannot open the loopback stream: " + stream.error().text());
    return;
  }
  if (auto started = (*stream)->start(); !started) {
    rt::println("sound capture: cannot start the loopback stream: " + started.error().text());
    return;  // the stream is released here, nothing reaches the slot
  }
  rt::println(kStartNotice);

  std::unique_ptr<LoopbackStream> displaced;
  {
    std::lock_guard l(slot_mu_);
    if (expected_gen && capture_gen_ != *expected_gen) {
      displaced = std::move(*stream);  // stopped while we were starting: keep capture off
    } else {
      displaced = std::exchange(slot_.stream, std::move(*stream));
      slot_.id = id;
      // Set while the slot is held, so a stop that comes right after cannot leave the
      // analysis running without a stream.
      set_running(true);
    }
    displaced.reset();  // a stream stored meanwhile by another start, released under the slot
  }
}

void SoundState::stop_capture() {
  std::lock_guard l(slot_mu_);
  ++capture_gen_;
  slot_.stream.reset();  // waits for the capture thread
  slot_.id = 0;
  set_stream_paced(false);
  set_running(false);
}

void SoundState::on_audio_samples(std::uint32_t channels, std::span<const float> block) {
  std::lock_guard l(samples_mu_);
  push_audio_frames(samples_, channels, block);
}

void SoundState::on_audio_stream_error(std::uint64_t stream_id, const std::string& description) {
  rt::println("err____________ : " + description);
  {
    std::lock_guard l(life_mu_);
    ++restarts_in_flight_;
  }
  // Never on the capture thread: the restart releases the failed stream, which waits for it.
  std::thread([this, stream_id] {
    restart(stream_id);
    std::lock_guard l(life_mu_);
    --restarts_in_flight_;
    life_cv_.notify_all();
  }).detach();
}

void SoundState::restart(std::uint64_t stream_id) {
  std::unique_ptr<LoopbackStream> old;
  std::uint64_t gen = 0;
  {
    std::unique_lock l(slot_mu_);
    // Only the stream still held restarts: one released by stop_capture, or already taken out
    // by an earlier error notice, restarts nothing.
    if (!slot_.stream || slot_.id != stream_id) return;
    old = std::move(slot_.stream);
    slot_.id = 0;
    set_stream_paced(false);  // no stream delivers: the worker keeps the steps going
    set_running(true);
    gen = capture_gen_;
    rt::println(kStopNotice);
    std::this_thread::sleep_for(timings_.restart_pause);
  }
  start_capture_impl(&gen);
  old.reset();
}

void SoundState::spectrum_step() {
  std::array<float, kRingLen> snap;
  {
    std::lock_guard l(samples_mu_);
    samples_.snapshot(snap);
  }
  std::lock_guard rl(rate_mu_);
  std::lock_guard pl(peaks_mu_);
  last_step_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count());
  auto levels = analyser_.step(snap, peaks_);
  if (!levels) return;  // a value that is not a number: skip this step
  tx_.send(MusicLevels(levels->begin(), levels->end()));
}

SoundState& sound_state() {
  // Leaked on purpose: its worker runs until the process ends, also through exit().
  static SoundState& state = *new SoundState(pulse_audio_backend());
  return state;
}

void start_capture() { sound_state().start_capture(); }
void stop_capture() { sound_state().stop_capture(); }
rt::WatchReceiver<MusicLevels> music_levels_receiver() {
  return sound_state().music_levels_receiver();
}
std::optional<rt::Executor> capture_executor() { return sound_state().capture_executor(); }

}  // namespace zq_sound
