#include "grpc_server/host_capture.hpp"

#include "mircophone/mircophone.hpp"
#include "zq_screen/screen.hpp"
#include "zq_sound/zq_sound.hpp"

namespace grpc_server {
namespace {

class ServiceHostCapture final : public zq_dev_manger::HostCapture {
 public:
  rt::Result<void> toggle_microphone_mute() override {
    auto r = mircophone::toggle_microphone_mute();
    if (!r) return rt::Err(r.error().text());
    return rt::ok();
  }
  void start_capture() override { zq_sound::start_capture(); }
  void stop_capture() override { zq_sound::stop_capture(); }
  void select_screen(std::uint64_t mode, std::uint64_t index) override { zq_screen::select_screen(mode, index); }
  void stop_screen() override { zq_screen::stop_screen(); }
  rt::WatchReceiver<zq_dev_manger::MusicLevels> music_levels() override { return zq_sound::music_levels_receiver(); }
  rt::WatchReceiver<zq_dev_manger::ScreenColour> screen_colour() override { return zq_screen::screen_colour_receiver(); }
};

}  // namespace

std::shared_ptr<zq_dev_manger::HostCapture> service_host_capture() { return std::make_shared<ServiceHostCapture>(); }

}  // namespace grpc_server
