#pragma once
// Display capture: lists the display outputs (X screens as adapters, their monitors as outputs)
// and hands out the newest image of one output, never waiting for one.
//
// No global state, no threads, no locks, no printing: every failure is a CaptureErrorKind, and
// the caller serialises all use of one capture.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zq_screen/capture_error.hpp"
#include "zq_screen/x11_display.hpp"

namespace zq_screen {

struct CaptureOptions {
  std::string display;       // the X display; $DISPLAY when empty
  bool allow_shm = true;     // false reads every frame with a plain GetImage
  bool allow_render = true;  // false reads slanted lines through squares that hold them
  bool allow_sync = true;    // false never has the server put a read off (one more wake-up a pass)
  // How long a call may wait on the display server before the service says it has stalled.
  std::chrono::milliseconds stall_limit{2000};
};

// One display output found by the walk; dropping it releases it.
struct ScreenOutput {
  std::shared_ptr<x11::Connection> connection;
  std::uint32_t adapter = 0;  // the X screen
  x11::Monitor monitor;       // name and desktop rectangle
};

// The state of the walk over adapters and their outputs.
struct ScreenOutputIter {
  std::shared_ptr<x11::Connection> connection;
  std::optional<std::uint32_t> adapter;  // none once the walk is over
  std::uint32_t adapter_index = 0;
  std::uint32_t output_index = 0;
  std::vector<x11::Monitor> adapter_outputs;  // of the current adapter
};

// The newest image, seen as a full BGRA image of width x height with rows of 4 x width bytes
// (`length` bytes in all), of which only the captured tiles hold pixels.
struct FrameView {
  std::vector<x11::Grabber::Image> tiles;  // rectangles within the image with their pixels
  std::uint64_t width = 0, height = 0;
  std::uint64_t length = 0;
  // Three bytes at offset p of the full image; false if any of them lies outside the tiles.
  bool read3(std::uint64_t p, std::uint8_t out[3]) const;

 private:
  const x11::Grabber::Image* tile_of(std::uint64_t row, std::uint64_t col) const;
  mutable std::size_t last_ = 0;  // reads go along lines, so the last tile hit is the likely next
};

// An open capture of one output. Width and height are fixed when it opens.
class ScreenCapture {
 public:
  std::int64_t width = 0, height = 0;

 private:
  friend CaptureResult<ScreenCapture> new_screen_capture(ScreenOutput&& output,
                                                         const CaptureOptions& options);
  friend CaptureResult<bool> next_desktop_frame_into(ScreenCapture& capture, FrameView& frame);
  friend CaptureResult<bool> set_capture_regions(ScreenCapture& capture,
                                                 std::vector<x11::Rect> regions);
  friend CaptureResult<bool> set_capture_runs(ScreenCapture& capture,
                                              std::vector<x11::Grabber::Run> runs);
  friend CaptureResult<bool> next_desktop_runs(ScreenCapture& capture,
                                               std::vector<const std::uint8_t*>& runs);
  friend CaptureResult<bool> desktop_changed(ScreenCapture& capture);
  friend bool capture_can_delay(const ScreenCapture& capture);
  friend CaptureResult<bool> start_desktop_runs(
      ScreenCapture& capture, std::optional<std::chrono::steady_clock::time_point> at);
  friend CaptureResult<bool> finish_desktop_runs(ScreenCapture& capture,
                                                 std::vector<const std::uint8_t*>& runs);
  friend bool capture_uses_shm(const ScreenCapture& capture);
  friend int capture_fd(const ScreenCapture& capture);
  friend bool capture_change_pending(ScreenCapture& capture);
  std::unique_ptr<x11::Grabber> grabber_;
};

// Every output of adapter 0, then of adapter 1, and so on; Other when there is no display server.
CaptureResult<std::vector<ScreenOutput>> list_screen_outputs(const CaptureOptions& options);
// One step of the walk: an output, or none when the current adapter is done (or the walk over).
std::optional<ScreenOutput> next_adapter_output(ScreenOutputIter& it);

CaptureResult<ScreenCapture> new_screen_capture(ScreenOutput&& output,
                                                const CaptureOptions& options = {});
inline std::int64_t capture_width(const ScreenCapture& c) { return c.width; }
inline std::int64_t capture_height(const ScreenCapture& c) { return c.height; }
// Limits what frames read to these rectangles of the image (the whole image at opening).
CaptureResult<bool> set_capture_regions(ScreenCapture& capture, std::vector<x11::Rect> regions);
// The newest image; WouldBlock when nothing on the output has changed since the last one.
// The bytes stay valid until the next call on this capture or its release.
CaptureResult<FrameView> next_desktop_frame(ScreenCapture& capture);
// The same into a frame kept by the caller, whose tile list is reused from pass to pass.
CaptureResult<bool> next_desktop_frame_into(ScreenCapture& capture, FrameView& frame);
// Limits what frames read to these lines of pixels instead (x11::Grabber::Run); a frame is then
// read with next_desktop_runs.
CaptureResult<bool> set_capture_runs(ScreenCapture& capture, std::vector<x11::Grabber::Run> runs);
// The newest image's runs, as next_desktop_frame gives images: runs[r] points at run r's
// pixels, 4 bytes each, valid until the next call on this capture or its release.
CaptureResult<bool> next_desktop_runs(ScreenCapture& capture,
                                      std::vector<const std::uint8_t*>& runs);
// The same in steps, for a caller that sleeps between them: desktop_changed reads what the
// server has sent without waiting (true once the runs' surroundings have changed since the last
// read began); start_desktop_runs sends a read of the runs, put off on the server until `at` when
// capture_can_delay (otherwise at once); finish_desktop_runs waits for it and gives the runs, or
// WouldBlock when nothing had changed before that read began (the same pixels as before).
CaptureResult<bool> desktop_changed(ScreenCapture& capture);
bool capture_can_delay(const ScreenCapture& capture);
CaptureResult<bool> start_desktop_runs(ScreenCapture& capture,
                                       std::optional<std::chrono::steady_clock::time_point> at);
CaptureResult<bool> finish_desktop_runs(ScreenCapture& capture,
                                        std::vector<const std::uint8_t*>& runs);
bool capture_uses_shm(const ScreenCapture& capture);
// For waiting without polling: the socket that becomes readable when the output may have
// changed, and whether something already arrived that the next frame call will look at (then
// the socket may stay quiet: a change taken in with a read's answer is announced only once).
int capture_fd(const ScreenCapture& capture);
bool capture_change_pending(ScreenCapture& capture);
// Releasing is dropping the capture.

}  // namespace zq_screen
