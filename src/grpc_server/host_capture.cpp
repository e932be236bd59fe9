#include "grpc_server/host_capture.hpp"

#include "grpc_server/capture_switch.hpp"
#include "mircophone/mircophone.hpp"
#include "zq_screen/screen.hpp"
#include "zq_sound/zq_sound.hpp"

namespace grpc_server {
namespace {

// Starting a stream or opening a display blocks, and a stalled sound system or display server
// can block for as long as it stalls: the switches run on threads of their own, one per kind,
// so neither the manager nor the other kind ever waits for them.
class ServiceHostCapture final : public zq_dev_manger::HostCapture {
 public:
  rt::Result<void> toggle_microphone_mute() override {
    auto r = mircophone::toggle_microphone_mute();
    if (!r) return rt::Err(r.error().text());
    return rt::ok();
  }
  void start_capture() override {
    sound_.request([] { zq_sound::start_capture(); });
  }
  void stop_capture() override {
    sound_.request([] { zq_sound::stop_capture(); });
  }
  void select_screen(std::uint64_t mode, std::uint64_t index) override {
    screen_.request([mode, index] { zq_screen::select_screen(mode, index); });
  }
  void stop_screen() override {
    screen_.request([] { zq_screen::stop_screen(); });
  }
  rt::WatchReceiver<zq_dev_manger::MusicLevels> music_levels() override {
    return zq_sound::music_levels_receiver();
  }
  rt::WatchReceiver<zq_dev_manger::ScreenColour> screen_colour() override {
    return zq_screen::screen_colour_receiver();
  }
  std::optional<rt::Executor> music_executor() override { return zq_sound::capture_executor(); }

 private:
  CaptureSwitch sound_, screen_;
};

}  // namespace

std::shared_ptr<zq_dev_manger::HostCapture> service_host_capture() {
  // Never destroyed: a switch stuck on a stalled server must not hold up the process's exit.
  static ServiceHostCapture* const capture = new ServiceHostCapture();
  return std::shared_ptr<zq_dev_manger::HostCapture>(capture, [](zq_dev_manger::HostCapture*) {});
}

}  // namespace grpc_server
