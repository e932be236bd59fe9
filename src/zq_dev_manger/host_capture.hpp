#pragma once
// What the device manager needs of host capture: switching sound capture and screen sampling
// on and off, the microphone key, and the two single-value channels the workers publish on.
// The service binds the real capture modules; until then (and in builds without them) a
// capture that does nothing stands in.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "rt/result.hpp"
#include "rt/runtime.hpp"
#include "rt/watch.hpp"

namespace zq_dev_manger {

// 32 levels, one per spectrum bin from the lowest frequency up, each 0 to 6.
using MusicLevels = std::vector<std::uint8_t>;
// Red, green, blue.
using ScreenColour = std::vector<std::uint8_t>;

class HostCapture {
 public:
  virtual ~HostCapture() = default;
  // Blocking. Reads the default microphone's mute state and sets the opposite.
  virtual rt::Result<void> toggle_microphone_mute() = 0;
  // The capture switches. The manager calls them with its lock and the feed list's lock held,
  // in the order of the list changes, so they must never wait (on the sound system, the
  // display server or anything else), must not call back into the manager nor resume a task
  // inline, and must take effect in the order they are called: the last call settles the
  // switch.
  // Switches sound capture on; a capture that runs stays as it is.
  virtual void start_capture() = 0;
  virtual void stop_capture() = 0;
  // mode 1 remembers `index` as the display to sample, 0 keeps the remembered one; restarts
  // sampling.
  virtual void select_screen(std::uint64_t mode, std::uint64_t index) = 0;
  virtual void stop_screen() = 0;
  // Receivers of the workers' channels; the initial value counts as seen.
  virtual rt::WatchReceiver<MusicLevels> music_levels() = 0;
  virtual rt::WatchReceiver<ScreenColour> screen_colour() = 0;
  // Where the music feed runs best: the thread that captures the sound and publishes the levels,
  // when that is one of the runtime's, so a delivery and the frames it leads to cost one wake-up.
  virtual std::optional<rt::Executor> music_executor() { return std::nullopt; }
};

// Does nothing; its channels never change.
class NullHostCapture final : public HostCapture {
 public:
  rt::Result<void> toggle_microphone_mute() override {
    return rt::Err("host capture is not available");
  }
  void start_capture() override {}
  void stop_capture() override {}
  void select_screen(std::uint64_t, std::uint64_t) override {}
  void stop_screen() override {}
  rt::WatchReceiver<MusicLevels> music_levels() override { return music_.subscribe(); }
  rt::WatchReceiver<ScreenColour> screen_colour() override { return screen_.subscribe(); }

 private:
  rt::WatchSender<MusicLevels> music_{MusicLevels{}};
  rt::WatchSender<ScreenColour> screen_{ScreenColour{}};
};

// The capture the process-wide manager uses; set it before the manager's first use.
void set_host_capture(std::shared_ptr<HostCapture> capture);
std::shared_ptr<HostCapture> host_capture();

}  // namespace zq_dev_manger
