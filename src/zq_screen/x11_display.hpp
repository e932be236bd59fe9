#pragma once
// The X11 layer under the capture: X screens, their RandR monitors, and a grabber that tells
// whether a monitor changed and reads a rectangle of it as BGRX. No Xlib type leaks out of here.
//
// Xlib's default handlers end the process on any protocol error and when the server goes away;
// opening a connection installs handlers that record the error instead, so a lost server is
// an ordinary error for the caller.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zq_screen/capture_error.hpp"

namespace zq_screen::x11 {

struct Rect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Monitor {
  std::string name;
  Rect rect;  // in the coordinates of its X screen's root window
  bool primary = false;
};

class Connection;

// Opens a connection to `display_name` ($DISPLAY when empty); null when the server is unreachable.
std::shared_ptr<Connection> connect(const std::string& display_name);
int screen_count(Connection& c);
// The monitors of one X screen in the server's order. The automatic whole-screen monitor is left
// out when real ones exist; a server without RandR 1.5 gives one monitor covering the screen.
std::vector<Monitor> monitors(Connection& c, int screen);
bool lost(const Connection& c);

class Grabber {
 public:
  enum class Poll { Nothing, NewFrame };
  virtual ~Grabber() = default;
  // Reads pending events without waiting: NewFrame once the regions have changed since the last
  // read began. A change of the monitor's rectangle or of the screen size gives ConnectionReset,
  // a lost server ConnectionAborted.
  virtual CaptureResult<Poll> poll() = 0;
  // Sets the rectangles (relative to the monitor) that grab() reads. Each pass copies them on the
  // server into one small pixmap and reads that in one request (through shared memory when the
  // server can), so only their pixels move, in one round trip.
  virtual CaptureResult<bool> set_regions(std::vector<Rect> regions) = 0;
  struct Image {
    Rect rect;  // relative to the monitor
    const std::uint8_t* data;
    std::uint64_t pitch;  // bytes per row
  };
  // Reads the regions now into `out` (pieces of them, each with its pixels); the bytes stay
  // valid until the next grab or the grabber's end.
  virtual CaptureResult<bool> grab(std::vector<Image>& out) = 0;

  // A line of pixels: (x + k dx, y + k dy) for k below count, relative to the monitor, with dx
  // and dy each -1, 0 or 1.
  struct Run {
    std::int32_t x = 0, y = 0, dx = 1, dy = 0;
    std::uint32_t count = 0;
    friend bool operator==(const Run&, const Run&) = default;
  };
  // Sets the runs that grab_runs() reads instead of any regions. Each pass costs the server one
  // small request per run (RENDER draws a slanted line or a column into one row of a small
  // pixmap; a row is copied) and one read of that pixmap. Red, green and blue are the screen's;
  // the fourth byte of a pixel is the screen's only in a row (dy 0, dx 1).
  virtual CaptureResult<bool> set_runs(std::vector<Run> runs) = 0;
  // Reads the runs now: out[r] is run r's pixels, 4 bytes each, in order. Valid until the next
  // grab or the grabber's end.
  virtual CaptureResult<bool> grab_runs(std::vector<const std::uint8_t*>& out) = 0;
  // The same in two halves: start_runs sends the requests (to be carried out when the server's
  // clock reaches `at`, if can_delay(); else at once) without waiting; up to two reads may be in
  // flight. finish_runs waits for the oldest one's answer and gives its runs, and whether the
  // regions changed between the read before and this one (false: the same pixels as last time).
  virtual bool can_delay() const = 0;
  virtual CaptureResult<bool> start_runs(
      std::optional<std::chrono::steady_clock::time_point> at) = 0;
  virtual CaptureResult<bool> finish_runs(std::vector<const std::uint8_t*>& out) = 0;
  virtual bool uses_shm() const = 0;
  // The connection's socket, readable when the server has sent something, and whether poll()
  // has something to say that the socket will not announce: events already read from it into the
  // client's queue, or a change already taken in (one that came while a read's answer was taken).
  virtual int fd() const = 0;
  virtual bool change_pending() = 0;
};

// Watches and reads `monitor` of X screen `screen`. Pending changes are drained, so the first
// poll() reports only what changes after the opening. With `allow_shm` false, or when the server
// cannot share memory with us, every grab is a plain GetImage; with `allow_render` false, or
// without RENDER, runs are read through squares that hold them; with `allow_sync` false, or
// without SYNC, reads cannot be put off.
CaptureResult<std::unique_ptr<Grabber>> open_grabber(std::shared_ptr<Connection> c, int screen,
                                                     const Monitor& monitor, bool allow_shm,
                                                     bool allow_render = true,
                                                     bool allow_sync = true);

}  // namespace zq_screen::x11
