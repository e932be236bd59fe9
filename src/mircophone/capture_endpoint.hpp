#pragma once
// The default microphone's mute switch, found afresh for one call. Linux layer over PulseAudio:
// the default source, where a source that records an output (a monitor) counts as no microphone;
// PulseAudio falls back to such a source when no microphone exists, and muting it would silence
// music capture. Every call runs on the calling thread and gives up after a deadline.
#include <chrono>
#include <memory>
#include <string>

#include "mircophone/com_error.hpp"

namespace mircophone {

class CaptureEndpoint {
 public:
  // `server` empty: libpulse's default ($PULSE_SERVER, else the user's runtime socket).
  static ComResult<std::unique_ptr<CaptureEndpoint>> open_default(const std::string& server);
  ~CaptureEndpoint();  // disconnects and frees everything obtained
  CaptureEndpoint(const CaptureEndpoint&) = delete;
  CaptureEndpoint& operator=(const CaptureEndpoint&) = delete;

  ComResult<bool> get_mute();
  ComResult<void> set_mute(bool muted);

  static constexpr std::chrono::seconds kDeadline{3};

 private:
  struct Impl;
  explicit CaptureEndpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mircophone
