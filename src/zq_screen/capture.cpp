/*
 * Lists the monitors of an X display, opens a grabber on one of them and reads its pixels, either
 * as runs or as tiles gathered in a FrameView. The one-call readers poll for a new frame and read
 * when there is one, while the start and finish pair splits the read in two and does no poll of
 * its own. Calls that deliver pixels report a time-out or the lack of a new frame as WouldBlock,
 * so a caller can tell "try again later" from a real failure.
 */
#include "zq_screen/capture.hpp"

namespace zq_screen {

const char* text(CaptureErrorKind kind) {
  switch (kind) {
    case CaptureErrorKind::ConnectionReset: return "connection reset";
    case CaptureErrorKind::TimedOut: return "timed out";
    case CaptureErrorKind::InvalidData: return "invalid data";
    case CaptureErrorKind::PermissionDenied: return "permission denied";
    case CaptureErrorKind::ConnectionRefused: return "connection refused";
    case CaptureErrorKind::Interrupted: return "operation interrupted";
    case CaptureErrorKind::ConnectionAborted: return "connection aborted";
    case CaptureErrorKind::WouldBlock: return "operation would block";
    case CaptureErrorKind::Other: break;
  }
  return "other error";
}

// Gives the kind's identifier rather than its prose: TimedOut becomes "Kind(TimedOut)", where text
// gives "timed out".
std::string debug(CaptureErrorKind kind) {
  const char* name = "Other";
  switch (kind) {
    case CaptureErrorKind::ConnectionReset: name = "ConnectionReset"; break;
    case CaptureErrorKind::TimedOut: name = "TimedOut"; break;
    case CaptureErrorKind::InvalidData: name = "InvalidData"; break;
    case CaptureErrorKind::PermissionDenied: name = "PermissionDenied"; break;
    case CaptureErrorKind::ConnectionRefused: name = "ConnectionRefused"; break;
    case CaptureErrorKind::Interrupted: name = "Interrupted"; break;
    case CaptureErrorKind::ConnectionAborted: name = "ConnectionAborted"; break;
    case CaptureErrorKind::WouldBlock: name = "WouldBlock"; break;
    case CaptureErrorKind::Other: break;
  }
  return std::string("Kind(") + name + ")";
}

// Finds the tile that covers a pixel, or null when none does. Tile rectangles include their left
// and top edges but not their right and bottom ones, so adjoining tiles do not both claim a pixel.
const x11::Grabber::Image* FrameView::tile_of(std::uint64_t row, std::uint64_t col) const {
  auto inside = [&](const x11::Grabber::Image& t) {
    return row >= static_cast<std::uint64_t>(t.rect.top) &&
           row < static_cast<std::uint64_t>(t.rect.bottom) &&
           col >= static_cast<std::uint64_t>(t.rect.left) &&
           col < static_cast<std::uint64_t>(t.rect.right);
  };
  // Consecutive reads tend to fall in the same tile, so the last hit is tried before the search.
  // The size check matters when the view is refilled with fewer tiles. Lookups change last_ even
  // though the method is const.
  if (last_ < tiles.size() && inside(tiles[last_])) return &tiles[last_];
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    if (inside(tiles[i])) {
      last_ = i;
      return &tiles[i];
    }
  }
  return nullptr;
}

bool FrameView::read3(std::uint64_t p, std::uint8_t out[3]) const {
  // Comparing length - p, after p > length is ruled out, avoids the wrap-around that p + 3 could
  // suffer near the top of the range.
  if (width == 0 || p > length || length - p < 3) return false;
  const std::uint64_t stride = 4 * width;
  // Three bytes may straddle two pixels, and these may lie in different rows or tiles, so the tile
  // is looked up again for the second pixel. With width 100 the stride is 400: p = 403 is row 1,
  // column 0, byte 3, which yields one byte, and the next pass takes two from column 1. If a tile
  // is missing, the result is false and out may be partly filled.
  for (int k = 0; k < 3;) {
    const std::uint64_t q = p + static_cast<std::uint64_t>(k);
    const std::uint64_t row = q / stride, col = (q % stride) / 4;
    const auto* t = tile_of(row, col);
    if (!t) return false;
    // Row and column are made relative to the tile's own corner, and rows advance by the tile's
    // pitch, which need not equal the view's stride.
    const std::uint8_t* src = t->data + (row - static_cast<std::uint64_t>(t->rect.top)) * t->pitch +
                              (col - static_cast<std::uint64_t>(t->rect.left)) * 4;
    // The rest of this pixel's bytes in one go (all three when p starts a pixel).
    for (std::uint64_t b = q % 4; b < 4 && k < 3; ++b) out[k++] = src[b];
  }
  return true;
}

// Hands out one monitor per call. The list is fetched when output_index is 0 and its entries are
// moved out one by one. At the end the adapter is cleared, so further calls return nothing until
// the caller sets another.
std::optional<ScreenOutput> next_adapter_output(ScreenOutputIter& it) {
  if (!it.adapter) return std::nullopt;
  if (it.output_index == 0)
    it.adapter_outputs = x11::monitors(*it.connection, static_cast<int>(*it.adapter));
  if (it.output_index < it.adapter_outputs.size()) {
    ScreenOutput out{it.connection, *it.adapter, std::move(it.adapter_outputs[it.output_index])};
    ++it.output_index;
    return out;
  }
  it.adapter.reset();  // this adapter is done
  return std::nullopt;
}

namespace {
std::optional<std::uint32_t> adapter_at(ScreenOutputIter& it, std::uint32_t index) {
  // An index past the last screen gives no adapter, which is what ends the walk in
  // list_screen_outputs.
  if (static_cast<int>(index) < x11::screen_count(*it.connection)) return index;
  return std::nullopt;
}
}  // namespace

CaptureResult<std::vector<ScreenOutput>> list_screen_outputs(const CaptureOptions& options) {
  ScreenOutputIter it;
  it.connection = x11::connect(options.display);
  if (!it.connection) return CaptureErrorKind::Other;
  it.adapter = adapter_at(it, 0);
  std::vector<ScreenOutput> outputs;
  // Adapter 0 without outputs is passed over; from then on, an adapter whose first step yields
  // nothing ends the walk.
  bool first_adapter = true;
  for (;;) {
    bool yielded = false;
    while (auto out = next_adapter_output(it)) {
      outputs.push_back(std::move(*out));
      yielded = true;
    }
    if (!yielded && !first_adapter) break;
    first_adapter = false;
    // Back to 0 so that next_adapter_output fetches the new adapter's monitors instead of going on
    // in the old list.
    it.output_index = 0;
    ++it.adapter_index;
    it.adapter = adapter_at(it, it.adapter_index);
    if (!it.adapter) break;
  }
  return outputs;
}

CaptureResult<ScreenCapture> new_screen_capture(ScreenOutput&& output,
                                                const CaptureOptions& options) {
  ScreenOutput out = std::move(output);  // released on every path
  auto grabber = x11::open_grabber(out.connection, static_cast<int>(out.adapter), out.monitor,
                                   options.allow_shm, options.allow_render, options.allow_sync);
  DRIVER_TRY(grabber);
  ScreenCapture c;
  c.grabber_ = std::move(grabber.value());
  // Widened from 32 bits with their sign, as the rectangle gives them.
  c.width = static_cast<std::int64_t>(
      static_cast<std::int32_t>(out.monitor.rect.right - out.monitor.rect.left));
  c.height = static_cast<std::int64_t>(
      static_cast<std::int32_t>(out.monitor.rect.bottom - out.monitor.rect.top));
  return c;
}

CaptureResult<bool> set_capture_regions(ScreenCapture& capture, std::vector<x11::Rect> regions) {
  return capture.grabber_->set_regions(std::move(regions));
}

CaptureResult<bool> set_capture_runs(ScreenCapture& capture, std::vector<x11::Grabber::Run> runs) {
  return capture.grabber_->set_runs(std::move(runs));
}

CaptureResult<bool> next_desktop_runs(ScreenCapture& capture,
                                      std::vector<const std::uint8_t*>& runs) {
  auto polled = capture.grabber_->poll();
  if (!polled)
    return polled.error() == CaptureErrorKind::TimedOut ? CaptureErrorKind::WouldBlock
                                                        : polled.error();
  // Nothing new means no read at all, and runs stays as the caller passed it.
  if (polled.value() == x11::Grabber::Poll::Nothing) return CaptureErrorKind::WouldBlock;
  auto read = capture.grabber_->grab_runs(runs);
  if (!read)
    return read.error() == CaptureErrorKind::TimedOut ? CaptureErrorKind::WouldBlock : read.error();
  return true;
}

// Unlike the calls that deliver pixels, this one passes a time-out on unchanged and reports an
// unchanged screen as false.
CaptureResult<bool> desktop_changed(ScreenCapture& capture) {
  auto polled = capture.grabber_->poll();
  DRIVER_TRY(polled);
  return polled.value() == x11::Grabber::Poll::NewFrame;
}

bool capture_can_delay(const ScreenCapture& capture) { return capture.grabber_->can_delay(); }

CaptureResult<bool> start_desktop_runs(ScreenCapture& capture,
                                       std::optional<std::chrono::steady_clock::time_point> at) {
  return capture.grabber_->start_runs(at);
}

// Completes the read begun by start_desktop_runs. A false from the grabber turns into WouldBlock,
// so a successful result here is true.
CaptureResult<bool> finish_desktop_runs(ScreenCapture& capture,
                                        std::vector<const std::uint8_t*>& runs) {
  auto read = capture.grabber_->finish_runs(runs);
  if (!read)
    return read.error() == CaptureErrorKind::TimedOut ? CaptureErrorKind::WouldBlock : read.error();
  if (!read.value()) return CaptureErrorKind::WouldBlock;
  return true;
}

bool capture_uses_shm(const ScreenCapture& capture) { return capture.grabber_->uses_shm(); }
int capture_fd(const ScreenCapture& capture) { return capture.grabber_->fd(); }
bool capture_change_pending(ScreenCapture& capture) { return capture.grabber_->change_pending(); }

CaptureResult<bool> next_desktop_frame_into(ScreenCapture& capture, FrameView& frame) {
  auto polled = capture.grabber_->poll();
  if (!polled)
    return polled.error() == CaptureErrorKind::TimedOut ? CaptureErrorKind::WouldBlock
                                                        : polled.error();
  if (polled.value() == x11::Grabber::Poll::Nothing) return CaptureErrorKind::WouldBlock;
  auto image = capture.grabber_->grab(frame.tiles);
  if (!image)
    return image.error() == CaptureErrorKind::TimedOut ? CaptureErrorKind::WouldBlock
                                                       : image.error();
  // Sizes are set after a successful grab; on an earlier return they keep their previous values.
  // The factors are widened to 64 bits before they are multiplied: 1920 by 1080 gives a length of
  // 8294400 bytes, the bound read3 checks against.
  frame.width = static_cast<std::uint64_t>(capture.width);
  frame.height = static_cast<std::uint64_t>(capture.height);
  frame.length = 4 * frame.width * frame.height;
  return true;
}

// Starts from an empty view on each call; next_desktop_frame_into lets a caller keep one view and
// its tile vector across frames.
CaptureResult<FrameView> next_desktop_frame(ScreenCapture& capture) {
  FrameView v;
  auto r = next_desktop_frame_into(capture, v);
  DRIVER_TRY(r);
  return v;
}

}  // namespace zq_screen
