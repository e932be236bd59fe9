#pragma once
// Screen colour for screen-reactive lighting: while sampling is on, a worker thread looks at the
// chosen display every 30 ms and, when its image has changed, publishes the mean colour of four
// sample lines through the centre on a watch channel.
//
// Threading: select_screen and stop_screen may be called from any thread, at any time. select_screen
// blocks its caller while it lists the displays and opens the capture (one attempt); when the
// display index is missing it returns at once and the worker thread retries every 300 ms until the
// display appears or a later select_screen / stop_screen cancels the retries. Neither ever takes
// a lock of its caller. Both wait on the display server (and on a pass that reads from it), so a
// stalled server holds them as long as it stalls: after 2 s one line says so.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "rt/watch.hpp"
#include "zq_screen/capture.hpp"
#include "zq_screen/stall_watch.hpp"

namespace zq_screen {

// Empty until the first sample; then red, green, blue.
using ScreenColour = std::vector<std::uint8_t>;

// The mean colour of the sample lines of one image; none when the image is too small to sample
// (its smaller side under 100 pixels) or a sample lies outside what was captured.
std::optional<std::array<std::uint8_t, 3>> sample_colour(const FrameView& frame);
// Rectangles of a width x height image that hold every pixel sample_colour reads, each of at most
// `max_area` pixels (so the diagonals are covered by small squares along them); empty when it
// reads nothing.
std::vector<x11::Rect> sample_tiles(std::uint64_t width, std::uint64_t height,
                                    std::uint64_t max_area = 1024);

// The lines of a width x height image as runs of pixels (the row of line D first, then the
// diagonal A, its retrace B and the column C), and where each byte sample_colour reads lies in
// them; none when the image is too small to sample.
struct LinePlan {
  std::vector<x11::Grabber::Run> runs;
  struct Ref {
    std::uint16_t run;
    std::uint32_t offset;  // into the run's pixels, 4 bytes each
  };
  std::vector<Ref> refs;  // blue, green, red of each sample, line by line
  std::uint64_t n = 0;    // samples per line
};
std::optional<LinePlan> line_plan(std::uint64_t width, std::uint64_t height);
// The colour from the runs' pixels as a capture read them: what sample_colour gives for the
// whole image.
std::array<std::uint8_t, 3> sample_colour(const LinePlan& plan,
                                          const std::vector<const std::uint8_t*>& runs);

class ScreenState {
 public:
  // The process-wide state uses the defaults; tests make their own with another display.
  explicit ScreenState(CaptureOptions options = {});
  // Ends and joins the worker thread (the process-wide state is never destroyed).
  ~ScreenState();
  ScreenState(const ScreenState&) = delete;
  ScreenState& operator=(const ScreenState&) = delete;

  // Mode 1 remembers `index` as the display to sample; any other mode keeps the remembered one.
  void select_screen(std::uint64_t mode, std::uint64_t index);
  void stop_screen();
  // A receiver of its own of the ScreenColour channel (it has seen nothing yet).
  rt::WatchReceiver<ScreenColour> subscribe() const { return rx_; }
  bool running() const;
  // Whether a display capture is held (true whenever running() is, apart from a pass that
  // finds it gone while a stop is under way).
  bool capturing() const;

 private:
  struct Pending {
    std::uint64_t generation, mode, index;
    std::chrono::steady_clock::time_point due;
  };
  void attempt(std::uint64_t mode, std::uint64_t index, std::uint64_t generation);
  // One pass: looks for a change, asks for a read, or takes one that is due.
  void sample_screen_colour();
  void screen_sync_worker();

  const CaptureOptions options_;
  // Every call that waits on the display server runs in one of its scopes.
  StallWatch stall_;
  rt::WatchSender<ScreenColour> tx_{ScreenColour{}};
  rt::WatchReceiver<ScreenColour> rx_ = tx_.subscribe();

  // Lock order: the slot first, then any of the others.
  mutable std::mutex slot_mu_;
  std::optional<ScreenCapture> capture_;
  std::optional<LinePlan> plan_;           // of the capture's size; none: nothing to sample
  std::vector<const std::uint8_t*> runs_;  // the last pass's pixels, reused
  // The reads planned, by the time each is due (at most two), and when the last one was made.
  std::vector<std::chrono::steady_clock::time_point> dues_;
  std::chrono::steady_clock::time_point last_read_{};
  mutable std::mutex index_mu_;
  std::uint64_t screen_index_ = 0;
  mutable std::mutex running_mu_;
  bool running_ = false;
  // Each select_screen or stop_screen starts a new generation; an attempt of an older one stops.
  mutable std::mutex selection_mu_;
  std::uint64_t generation_ = 0;
  std::optional<Pending> pending_;

  // Wakes the worker out of its wait: a selection, a stop, or the end.
  void wake();
  int wake_fd_ = -1;
  std::atomic<bool> quit_{false};
  std::thread worker_;
};

// SCREEN_STATE: the process-wide state, created (with its worker thread) on first use.
ScreenState& screen_state();
void select_screen(std::uint64_t mode, std::uint64_t index);
void stop_screen();
rt::WatchReceiver<ScreenColour> screen_colour_receiver();

}  // namespace zq_screen
