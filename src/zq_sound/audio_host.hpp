#pragma once
// What music capture needs of the sound system: the endpoints' names, the default output device,
// its output configurations, and a loopback stream of 32-bit float samples that records what the
// device plays. The Linux layer (pulse_loopback.*) implements it over PulseAudio; tests may put a
// scripted one in its place.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rt/result.hpp"
#include "rt/runtime.hpp"

namespace zq_sound {

// An output device as the sound system names it; opaque to the capture logic.
struct OutputDevice {
  std::string name;
  std::string monitor;  // the source that records what the device plays
};

struct OutputConfig {
  std::uint16_t channels = 0;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
};

struct StreamCallbacks {
  // Interleaved samples; runs on the stream's capture thread, must not block.
  std::function<void(std::span<const float>)> on_data;
  // The stream failed while running; runs on the capture thread, at most once per stream.
  std::function<void(std::string description)> on_error;
  // For a stream that paces the analysis by its own deliveries (both optional, on the capture
  // thread): on_delivered after each delivery of samples has been handed over through on_data,
  // on_quiet when none has come for a while. A stream that calls neither leaves the pacing to
  // the analysis worker's timer.
  std::function<void()> on_delivered;
  std::function<void()> on_quiet;
};

// A built loopback stream. Destroying it releases it: capture stops and the destructor waits for
// the capture thread to end, so it must never run on that thread.
class LoopbackStream {
 public:
  virtual ~LoopbackStream() = default;
  virtual rt::Result<void> start() = 0;
};

// One connection to the sound system, used by one start of capture.
class AudioSession {
 public:
  virtual ~AudioSession() = default;
  // Names of the active endpoints, outputs and inputs (recorders of outputs are not endpoints).
  virtual rt::Result<std::vector<std::string>> endpoint_names() = 0;
  // The default output device; nothing when there is none.
  virtual rt::Result<std::optional<OutputDevice>> default_output() = 0;
  virtual rt::Result<std::vector<OutputConfig>> output_configs(const OutputDevice& dev) = 0;
  virtual rt::Result<std::unique_ptr<LoopbackStream>> build_loopback(const OutputDevice& dev,
                                                                     std::uint16_t channels,
                                                                     std::uint32_t rate,
                                                                     StreamCallbacks cb) = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  virtual rt::Result<std::unique_ptr<AudioSession>> connect() = 0;
  // Where the streams' callbacks run, when that is an executor of the runtime's: work placed
  // there (the music feed) runs on the capture thread, woken once for a delivery and its levels.
  virtual std::optional<rt::Executor> executor() const { return std::nullopt; }
};

// PulseAudio (or PipeWire's pulse server). `server` empty: libpulse's default ($PULSE_SERVER,
// else the user's runtime socket). Never starts a sound server. Its events run on `executor`
// (one of the runtime's workers by default).
std::shared_ptr<AudioBackend> pulse_audio_backend(std::string server = {},
                                                  std::optional<rt::Executor> executor = {});

}  // namespace zq_sound
