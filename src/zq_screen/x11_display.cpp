#include "zq_screen/x11_display.hpp"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>
#include <X11/extensions/sync.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace zq_screen::x11 {

class Connection {
 public:
  explicit Connection(Display* dpy) : dpy(dpy) {}
  ~Connection() { XCloseDisplay(dpy); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Display* const dpy;
  std::atomic<bool> lost{false};
};

namespace {

// Protocol errors arrive on the thread that waits for the reply; each capture call runs on one
// thread at a time, so a per-thread trap is exact.
thread_local int t_error_code = 0;

int on_x_error(Display*, XErrorEvent* e) {
  t_error_code = e->error_code;
  return 0;
}
int on_io_error(Display*) { return 0; }
void on_io_exit(Display*, void* conn) { static_cast<Connection*>(conn)->lost = true; }

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_io_error);
  });
}

// Errors of the requests made while it lives; code() waits for the server to answer them all.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* dpy) : dpy_(dpy) { t_error_code = 0; }
  int code() {
    XSync(dpy_, False);
    return t_error_code;
  }
  int code_no_sync() const { return t_error_code; }

 private:
  Display* dpy_;
};

CaptureErrorKind x_error_kind(int code) {
  switch (code) {
    case BadMatch: return CaptureErrorKind::ConnectionReset;
    case BadAccess: return CaptureErrorKind::PermissionDenied;
    default: return CaptureErrorKind::Other;
  }
}

bool randr_monitors_supported(Display* dpy) {
  int major = 0, minor = 0;
  return XRRQueryVersion(dpy, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
}

bool intersects(const XRectangle& a, const Rect& b) {
  return a.x < b.right && b.left < a.x + a.width && a.y < b.bottom && b.top < a.y + a.height;
}

struct Placed {
  Rect src;           // relative to the monitor
  std::int32_t x, y;  // in the strip
};

// Lays rectangles out in one small image: each is cut into bands at most kBand rows high (a tall
// column would make the strip tall), the bands go on shelves, tallest first, and of the shelf
// widths tried the one giving the least area wins.
std::vector<Placed> pack_strip(const std::vector<Rect>& regions, std::int32_t& width,
                               std::int32_t& height) {
  constexpr std::int32_t kBand = 32;
  std::vector<Rect> bands;
  for (const auto& r : regions)
    for (std::int32_t top = r.top; top < r.bottom; top += kBand)
      bands.push_back(Rect{r.left, top, r.right, std::min(top + kBand, r.bottom)});
  std::stable_sort(bands.begin(), bands.end(), [](const Rect& a, const Rect& b) {
    return a.bottom - a.top > b.bottom - b.top;
  });
  auto layout = [&](std::int32_t limit, std::vector<Placed>* out, std::int32_t& w,
                    std::int32_t& h) {
    std::int32_t x = 0, y = 0, shelf = 0;
    w = 0;
    for (const auto& b : bands) {
      const std::int32_t bw = b.right - b.left, bh = b.bottom - b.top;
      if (x > 0 && x + bw > limit) {
        y += shelf;
        x = shelf = 0;
      }
      if (out) out->push_back(Placed{b, x, y});
      x += bw;
      w = std::max(w, x);
      shelf = std::max(shelf, bh);
    }
    h = y + shelf;
  };
  std::int32_t widest = 0, total = 0;
  for (const auto& b : bands) {
    widest = std::max(widest, b.right - b.left);
    total += b.right - b.left;
  }
  std::int32_t best = widest;
  std::int64_t best_area = -1;
  for (std::int32_t limit = widest; limit < total + 32; limit += 32) {
    std::int32_t w = 0, h = 0;
    layout(limit, nullptr, w, h);
    const std::int64_t area = static_cast<std::int64_t>(w) * h;
    if (best_area < 0 || area < best_area) {
      best_area = area;
      best = limit;
    }
  }
  std::vector<Placed> placed;
  layout(best, &placed, width, height);
  return placed;
}

class X11Grabber final : public Grabber {
 public:
  X11Grabber(std::shared_ptr<Connection> c, int screen, Monitor monitor)
      : conn_(std::move(c)),
        dpy_(conn_->dpy),
        screen_(screen),
        root_(RootWindow(dpy_, screen)),
        monitor_(std::move(monitor)) {}

  ~X11Grabber() override {
    if (!conn_->lost)
      for (const auto& r : reads_) xcb_discard_reply(xcb_, r.seq);
    std::free(plain_reply_);
    if (!conn_->lost) {
      if (damage_) XDamageDestroy(dpy_, damage_);
      if (randr_event_ >= 0) XRRSelectInput(dpy_, root_, 0);
      XSelectInput(dpy_, root_, NoEventMask);
    }
    free_image();
    if (!conn_->lost) {
      drop_runs();
      if (strip_) XFreePixmap(dpy_, strip_);
    }
    // Even with the server gone: XFreeGC also frees Xlib's own record of the GC, which closing
    // the display does not, and on a connection marked broken Xlib sends nothing.
    if (gc_) XFreeGC(dpy_, gc_);
    if (!conn_->lost) XSync(dpy_, False);
  }

  CaptureErrorKind open(bool allow_shm, bool allow_render, bool allow_sync) {
    if (conn_->lost) return CaptureErrorKind::ConnectionAborted;
    // Only 32-bit little-endian pixels with 8-bit red, green and blue read as BGRX.
    {
      ErrorTrap trap(dpy_);
      XImage* probe =
          XGetImage(dpy_, root_, monitor_.rect.left, monitor_.rect.top, 1, 1, AllPlanes, ZPixmap);
      if (conn_->lost) {
        if (probe) XDestroyImage(probe);
        return CaptureErrorKind::ConnectionAborted;
      }
      if (!probe) return x_error_kind(trap.code_no_sync());
      const bool bgrx = probe->bits_per_pixel == 32 && probe->byte_order == LSBFirst &&
                        probe->red_mask == 0xff0000 && probe->green_mask == 0xff00 &&
                        probe->blue_mask == 0xff;
      XDestroyImage(probe);
      if (!bgrx) return CaptureErrorKind::ConnectionRefused;
    }
    int err_base = 0;
    if (!XDamageQueryExtension(dpy_, &damage_event_, &err_base))
      return CaptureErrorKind::ConnectionRefused;
    if (!XRRQueryExtension(dpy_, &randr_event_, &err_base)) randr_event_ = -1;
    shm_ = allow_shm && XShmQueryExtension(dpy_);
    int render_event = 0;
    if (allow_render && XRenderQueryExtension(dpy_, &render_event, &err_base))
      format_ = XRenderFindVisualFormat(dpy_, DefaultVisual(dpy_, screen_));
    if (!root_size(root_w_, root_h_)) return CaptureErrorKind::ConnectionAborted;
    xcb_ = XGetXCBConnection(dpy_);
    if (allow_sync) find_server_time();

    ErrorTrap trap(dpy_);
    damage_ = XDamageCreate(dpy_, root_, XDamageReportBoundingBox);
    if (randr_event_ >= 0)
      XRRSelectInput(dpy_, root_,
                     RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    // A monitor defined or moved without a mode change announces itself only by a configure
    // notification of the root window.
    XSelectInput(dpy_, root_, StructureNotifyMask);
    const int code = trap.code();
    if (conn_->lost) return CaptureErrorKind::ConnectionAborted;
    if (code) return CaptureErrorKind::Other;

    auto region = set_regions({Rect{0, 0, monitor_.rect.right - monitor_.rect.left,
                                    monitor_.rect.bottom - monitor_.rect.top}});
    if (!region) return region.error();
    // The damage object starts out reporting the whole window, and some servers announce the
    // current configuration as soon as it is selected: none of that is a change.
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
    }
    XDamageSubtract(dpy_, damage_, None, None);
    XSync(dpy_, False);
    if (conn_->lost) return CaptureErrorKind::ConnectionAborted;
    return CaptureErrorKind::WouldBlock;  // stands for success
  }

  CaptureResult<Poll> poll() override {
    if (auto read = read_events(); !read) return read.error();
    return dirty_ ? Poll::NewFrame : Poll::Nothing;
  }

  CaptureResult<bool> set_regions(std::vector<Rect> regions) override {
    if (regions.empty()) return CaptureErrorKind::InvalidData;
    Rect box = regions.front();
    for (const auto& r : regions) {
      if (!inside(r)) return CaptureErrorKind::InvalidData;
      box = bounding(box, r);
    }
    drop_runs();
    std::int32_t w = 0, h = 0;
    placed_ = pack_strip(regions, w, h);
    screen_region_ = on_screen(box);
    // The regions are copied into one small pixmap on the server, which is then read in one
    // request: one round trip a pass, and no more pixels than the regions hold (plus the few the
    // packing leaves empty). The copies keep every bit of a pixel, so the bytes read are those of
    // the screen itself.
    return make_strip(w, h);
  }

  CaptureResult<bool> grab(std::vector<Image>& out) override {
    out.clear();
    if (conn_->lost) return CaptureErrorKind::ConnectionAborted;
    if (!reads_.empty()) return CaptureErrorKind::InvalidData;
    // Emptied before the read, so a change during the read is reported again.
    dirty_ = false;
    XDamageSubtract(dpy_, damage_, None, None);
    ErrorTrap trap(dpy_);
    // The copies need no answer: they go out with the read, whose answer comes after them.
    for (const auto& p : placed_) {
      XCopyArea(dpy_, root_, strip_, gc_, monitor_.rect.left + p.src.left,
                monitor_.rect.top + p.src.top, static_cast<unsigned>(p.src.right - p.src.left),
                static_cast<unsigned>(p.src.bottom - p.src.top), p.x, p.y);
    }
    if (auto read = read_strip(trap); !read) return read.error();
    const auto* base = reinterpret_cast<const std::uint8_t*>(image_->data);
    const auto pitch = static_cast<std::uint64_t>(image_->bytes_per_line);
    for (const auto& p : placed_)
      out.push_back(Image{
          p.src,
          base + static_cast<std::uint64_t>(p.y) * pitch + static_cast<std::uint64_t>(p.x) * 4,
          pitch});
    return true;
  }

  CaptureResult<bool> set_runs(std::vector<Run> runs) override {
    if (runs.empty()) return CaptureErrorKind::InvalidData;
    std::optional<Rect> box;
    std::vector<Rect> cover;  // without RENDER: what holds the runs' pixels
    for (const auto& r : runs) {
      if (r.count == 0 || r.dx < -1 || r.dx > 1 || r.dy < -1 || r.dy > 1)
        return CaptureErrorKind::InvalidData;
      const auto last = static_cast<std::int32_t>(r.count - 1);
      const Rect span{std::min(r.x, r.x + r.dx * last), std::min(r.y, r.y + r.dy * last),
                      std::max(r.x, r.x + r.dx * last) + 1, std::max(r.y, r.y + r.dy * last) + 1};
      if (!inside(span)) return CaptureErrorKind::InvalidData;
      box = box ? bounding(*box, span) : span;
      // A row as it is; a column or a slanted run in squares of 32 along it.
      const std::int32_t step = r.dy == 0 ? last + 1 : 32;
      for (std::int32_t k = 0; k <= last; k += step) {
        const std::int32_t e = std::min(k + step - 1, last);
        cover.push_back(Rect{std::min(r.x + r.dx * k, r.x + r.dx * e),
                             std::min(r.y + r.dy * k, r.y + r.dy * e),
                             std::max(r.x + r.dx * k, r.x + r.dx * e) + 1,
                             std::max(r.y + r.dy * k, r.y + r.dy * e) + 1});
      }
    }
    if (!format_) {
      auto set = set_regions(std::move(cover));
      if (!set) return set;
      runs_ = std::move(runs);
      gather_.clear();
      gather_at_.clear();
      return true;
    }
    drop_runs();
    placed_.clear();
    screen_region_ = on_screen(*box);
    std::uint32_t widest = 0;
    for (const auto& r : runs) widest = std::max(widest, r.count);
    // One row of the strip per run. A row is copied (every bit kept); anything else is drawn
    // there by RENDER from a picture of the screen whose transform walks the run: the pixel at
    // (k, 0) samples the screen at (x + k dx, y + k dy), nearest, at pixel centres.
    auto made =
        make_strip(static_cast<std::int32_t>(widest), static_cast<std::int32_t>(runs.size()));
    if (!made) return made;
    ErrorTrap trap(dpy_);
    strip_pic_ = XRenderCreatePicture(dpy_, strip_, format_, 0, nullptr);
    for (const auto& r : runs) {
      if (r.dy == 0 && r.dx == 1) {
        run_pics_.push_back(0);
        continue;
      }
      XRenderPictureAttributes a{};
      a.subwindow_mode = IncludeInferiors;
      const Picture pic = XRenderCreatePicture(dpy_, root_, format_, CPSubwindowMode, &a);
      const auto centre = [](std::int32_t origin, std::int32_t d) {
        return XDoubleToFixed(origin + 0.5 - 0.5 * d);
      };
      XTransform t{{{XDoubleToFixed(r.dx), 0, centre(monitor_.rect.left + r.x, r.dx)},
                    {XDoubleToFixed(r.dy), 0, centre(monitor_.rect.top + r.y, r.dy)},
                    {0, 0, XDoubleToFixed(1)}}};
      XRenderSetPictureTransform(dpy_, pic, &t);
      XRenderSetPictureFilter(dpy_, pic, FilterNearest, nullptr, 0);
      run_pics_.push_back(pic);
    }
    const int code = trap.code();
    if (conn_->lost) return CaptureErrorKind::ConnectionAborted;
    if (code) {
      drop_runs();
      return x_error_kind(code);
    }
    runs_ = std::move(runs);
    return true;
  }

  CaptureResult<bool> grab_runs(std::vector<const std::uint8_t*>& out) override {
    auto started = start_runs(std::nullopt);
    if (!started) return started;
    auto finished = finish_runs(out);
    DRIVER_TRY(finished);
    return true;
  }

  bool can_delay() const override { return servertime_ != 0; }

  CaptureResult<bool> start_runs(std::optional<std::chrono::steady_clock::time_point> at) override {
    if (conn_->lost || xcb_connection_has_error(xcb_)) return CaptureErrorKind::ConnectionAborted;
    if (runs_.empty() || reads_.size() >= kMaxReads) return CaptureErrorKind::InvalidData;
    t_error_code = 0;  // errors of these requests come in before the answer to the last
    if (at && servertime_) {
      // The server holds our requests until its clock reaches `at`: the read happens then, while
      // we sleep, and its answer is waiting when we wake.
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count() +
          server_offset_ms_;
      XSyncWaitCondition c{};
      c.trigger.counter = servertime_;
      c.trigger.value_type = XSyncAbsolute;
      XSyncIntsToValue(&c.trigger.wait_value, static_cast<unsigned>(ms & 0xffffffff),
                       static_cast<int>(ms >> 32));
      c.trigger.test_type = XSyncPositiveComparison;
      XSyncIntToValue(&c.event_threshold, 0);
      XSyncAwait(dpy_, &c, 1);
    }
    // Emptied before the read, so a change during the read is reported again; changes seen from
    // here on belong to the next read.
    Read read{0, NextRequest(dpy_), dirty_, next_buffer_};
    next_buffer_ = (next_buffer_ + 1) % kMaxReads;
    dirty_ = false;
    XDamageSubtract(dpy_, damage_, None, None);
    if (format_) {
      for (std::size_t i = 0; i < runs_.size(); ++i) {
        const Run& r = runs_[i];
        const int row = static_cast<int>(i);
        if (run_pics_[i]) {
          XRenderComposite(dpy_, PictOpSrc, run_pics_[i], None, strip_pic_, 0, 0, 0, 0, 0, row,
                           r.count, 1);
        } else {
          XCopyArea(dpy_, root_, strip_, gc_, monitor_.rect.left + r.x, monitor_.rect.top + r.y,
                    r.count, 1, 0, row);
        }
      }
    } else {
      for (const auto& p : placed_) {
        XCopyArea(dpy_, root_, strip_, gc_, monitor_.rect.left + p.src.left,
                  monitor_.rect.top + p.src.top, static_cast<unsigned>(p.src.right - p.src.left),
                  static_cast<unsigned>(p.src.bottom - p.src.top), p.x, p.y);
      }
    }
    // The read goes out through XCB, so that its answer can be taken later; Xlib hands over
    // what it has buffered first, keeping the order.
    const auto w = static_cast<std::uint16_t>(strip_w_), h = static_cast<std::uint16_t>(strip_h_);
    // Each read in flight has a buffer of its own in the shared memory, so a late reader never
    // sees a later read land in what it is summing.
    read.seq = shm_ ? xcb_shm_get_image(xcb_, static_cast<xcb_drawable_t>(strip_), 0, 0, w, h, ~0u,
                                        XCB_IMAGE_FORMAT_Z_PIXMAP,
                                        static_cast<xcb_shm_seg_t>(shm_info_.shmseg),
                                        static_cast<std::uint32_t>(read.buffer * strip_bytes()))
                          .sequence
                    : xcb_get_image(xcb_, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                    static_cast<xcb_drawable_t>(strip_), 0, 0, w, h, ~0u)
                          .sequence;
    xcb_flush(xcb_);
    reads_.push_back(read);
    return true;
  }

  CaptureResult<bool> finish_runs(std::vector<const std::uint8_t*>& out) override {
    out.clear();
    if (reads_.empty()) return CaptureErrorKind::InvalidData;
    const Read read = reads_.front();
    xcb_generic_error_t* err = nullptr;
    const std::uint8_t* base = nullptr;
    if (shm_) {
      xcb_shm_get_image_cookie_t cookie{read.seq};
      std::free(xcb_shm_get_image_reply(xcb_, cookie, &err));
      base = reinterpret_cast<const std::uint8_t*>(image_->data) + read.buffer * strip_bytes();
    } else {
      xcb_get_image_cookie_t cookie{read.seq};
      std::free(plain_reply_);
      plain_reply_ = xcb_get_image_reply(xcb_, cookie, &err);
      if (plain_reply_ && xcb_get_image_data_length(plain_reply_) >= 4 * strip_w_ * strip_h_)
        base = xcb_get_image_data(plain_reply_);
    }
    if (xcb_connection_has_error(xcb_)) conn_->lost = true;
    if (conn_->lost) {
      std::free(err);
      return CaptureErrorKind::ConnectionAborted;
    }
    if (err) {
      const int code = err->error_code;
      std::free(err);
      return x_error_kind(code);
    }
    // What changed before this read began says whether it holds a new image.
    auto events = read_events();
    const bool fresh = reads_.front().dirty;
    reads_.erase(reads_.begin());
    DRIVER_TRY(events);
    if (const int code = t_error_code) return x_error_kind(code);  // a copy that failed
    if (!base) return CaptureErrorKind::InvalidData;
    const std::uint64_t pitch = 4 * static_cast<std::uint64_t>(strip_w_);
    if (format_) {
      for (std::size_t i = 0; i < runs_.size(); ++i) out.push_back(base + i * pitch);
    } else {
      gather(base, pitch, out);
    }
    return fresh;
  }

  bool uses_shm() const override { return shm_; }
  int fd() const override { return ConnectionNumber(dpy_); }
  bool change_pending() override {
    return !conn_->lost && (dirty_ || XEventsQueued(dpy_, QueuedAlready) > 0);
  }

 private:
  bool root_size(int& w, int& h) {
    Window r;
    int x, y;
    unsigned rw = 0, rh = 0, bw, depth;
    if (!XGetGeometry(dpy_, root_, &r, &x, &y, &rw, &rh, &bw, &depth) || conn_->lost) return false;
    w = static_cast<int>(rw);
    h = static_cast<int>(rh);
    return true;
  }

  bool geometry_changed() {
    int w = 0, h = 0;
    if (!root_size(w, h)) return true;
    if (w != root_w_ || h != root_h_) return true;
    for (const auto& m : monitors(*conn_, screen_))
      if (m.name == monitor_.name) return !(m.rect == monitor_.rect);
    return true;
  }

  static bool usable(const XImage* img, const Rect& r) {
    return img->bits_per_pixel == 32 && img->bytes_per_line >= 4 * (r.right - r.left) &&
           img->height == r.bottom - r.top;
  }

  // SYNC's SERVERTIME counter, and how far the server's milliseconds are from our steady clock's
  // (the same clock on one machine; measured over one round trip all the same).
  void find_server_time() {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XSyncQueryExtension(dpy_, &event_base, &error_base) ||
        !XSyncInitialize(dpy_, &major, &minor))
      return;
    int n = 0;
    XSyncSystemCounter* list = XSyncListSystemCounters(dpy_, &n);
    XSyncCounter counter = 0;
    for (int i = 0; list && i < n; ++i)
      if (std::strcmp(list[i].name, "SERVERTIME") == 0) counter = list[i].counter;
    if (list) XSyncFreeSystemCounterList(list);
    if (!counter) return;
    const auto client_ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
    const auto before = client_ms();
    XSyncValue v;
    if (!XSyncQueryCounter(dpy_, counter, &v) || conn_->lost) return;
    const auto after = client_ms();
    const std::int64_t server =
        (static_cast<std::int64_t>(XSyncValueHigh32(v)) << 32) | XSyncValueLow32(v);
    server_offset_ms_ = server - (before + after) / 2;
    servertime_ = counter;
  }

  std::size_t strip_bytes() const {
    return 4 * static_cast<std::size_t>(strip_w_) * static_cast<std::size_t>(strip_h_);
  }

  bool inside(const Rect& r) const {
    const std::int32_t mw = monitor_.rect.right - monitor_.rect.left,
                       mh = monitor_.rect.bottom - monitor_.rect.top;
    return r.left >= 0 && r.top >= 0 && r.right <= mw && r.bottom <= mh && r.right > r.left &&
           r.bottom > r.top;
  }
  static Rect bounding(const Rect& a, const Rect& b) {
    return Rect{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                std::max(a.bottom, b.bottom)};
  }
  Rect on_screen(const Rect& r) const {
    return Rect{monitor_.rect.left + r.left, monitor_.rect.top + r.top,
                monitor_.rect.left + r.right, monitor_.rect.top + r.bottom};
  }

  // The pixmap the passes copy into, w x h, and the image it is read into.
  CaptureResult<bool> make_strip(std::int32_t w, std::int32_t h) {
    for (const auto& r : reads_) xcb_discard_reply(xcb_, r.seq);
    reads_.clear();
    next_buffer_ = 0;
    free_image();
    strip_w_ = w;
    strip_h_ = h;
    ErrorTrap trap(dpy_);
    if (strip_) XFreePixmap(dpy_, strip_);
    strip_ = XCreatePixmap(dpy_, root_, static_cast<unsigned>(w), static_cast<unsigned>(h),
                           static_cast<unsigned>(DefaultDepth(dpy_, screen_)));
    if (!gc_) {
      XGCValues v{};
      v.subwindow_mode = IncludeInferiors;  // what the screen shows, windows included
      v.graphics_exposures = False;         // no event per copy
      gc_ = XCreateGC(dpy_, strip_, GCSubwindowMode | GCGraphicsExposures, &v);
    }
    const int code = trap.code();
    if (conn_->lost) return CaptureErrorKind::ConnectionAborted;
    if (code) return x_error_kind(code);
    if (!shm_) return true;
    image_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen_),
                             static_cast<unsigned>(DefaultDepth(dpy_, screen_)), ZPixmap, nullptr,
                             &shm_info_, static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (!image_) return CaptureErrorKind::Other;
    shm_info_.shmid =
        shmget(IPC_PRIVATE,
               kMaxReads * static_cast<size_t>(image_->bytes_per_line) * static_cast<size_t>(h),
               IPC_CREAT | 0600);
    if (shm_info_.shmid < 0) {
      const int e = errno;
      free_image();
      return e == EACCES ? CaptureErrorKind::PermissionDenied : CaptureErrorKind::Other;
    }
    void* addr = shmat(shm_info_.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(shm_info_.shmid, IPC_RMID, nullptr);
      free_image();
      return CaptureErrorKind::Other;
    }
    shm_info_.shmaddr = image_->data = static_cast<char*>(addr);
    shm_info_.readOnly = False;
    ErrorTrap attach_trap(dpy_);
    XShmAttach(dpy_, &shm_info_);
    const int attach_code = attach_trap.code();
    // Gone with the last detach, so nothing leaks whatever happens to us or the server.
    shmctl(shm_info_.shmid, IPC_RMID, nullptr);
    if (conn_->lost) return CaptureErrorKind::ConnectionAborted;
    attached_ = attach_code == 0;
    if (!attached_) {
      // A server that cannot reach our memory (remote, another IPC namespace): read by GetImage.
      free_image();
      shm_ = false;
    }
    return true;
  }

  // Reads the strip (after the copies sent before it, whose errors come first).
  CaptureResult<bool> read_strip(ErrorTrap& trap) {
    if (shm_) {
      const bool ok = XShmGetImage(dpy_, strip_, image_, 0, 0, AllPlanes);
      if (conn_->lost) return CaptureErrorKind::ConnectionAborted;
      if (!ok) return x_error_kind(trap.code_no_sync());
    } else {
      free_image();
      image_ = XGetImage(dpy_, strip_, 0, 0, static_cast<unsigned>(strip_w_),
                         static_cast<unsigned>(strip_h_), AllPlanes, ZPixmap);
      if (conn_->lost) return CaptureErrorKind::ConnectionAborted;
      if (!image_) return x_error_kind(trap.code_no_sync());
    }
    if (const int code = trap.code_no_sync()) return x_error_kind(code);  // a copy that failed
    if (!usable(image_, Rect{0, 0, strip_w_, strip_h_})) return CaptureErrorKind::InvalidData;
    return true;
  }

  // Without RENDER: each run's pixels gathered from the squares read, at offsets worked out once.
  void gather(const std::uint8_t* base, std::uint64_t pitch,
              std::vector<const std::uint8_t*>& out) {
    if (gather_at_.empty()) {
      for (const auto& r : runs_) {
        for (std::int32_t k = 0; k < static_cast<std::int32_t>(r.count); ++k) {
          const std::int32_t x = r.x + r.dx * k, y = r.y + r.dy * k;
          for (const auto& p : placed_) {
            if (x >= p.src.left && x < p.src.right && y >= p.src.top && y < p.src.bottom) {
              gather_at_.push_back(static_cast<std::size_t>(p.y + y - p.src.top) * pitch +
                                   static_cast<std::size_t>(p.x + x - p.src.left) * 4);
              break;
            }
          }
        }
      }
      gather_.resize(4 * gather_at_.size());
    }
    for (std::size_t i = 0; i < gather_at_.size(); ++i)
      std::memcpy(&gather_[4 * i], base + gather_at_[i], 4);
    std::size_t at = 0;
    for (const auto& r : runs_) {
      out.push_back(&gather_[4 * at]);
      at += r.count;
    }
  }

  // Reads what has come: damage on the regions (before or after the read in flight, by the
  // request it followed), and changes of the monitor's geometry.
  CaptureResult<bool> read_events() {
    bool configuration = false;
    while (!conn_->lost && XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == damage_event_ + XDamageNotify) {
        // The bounding box of everything damaged since the last subtract.
        const auto* d = reinterpret_cast<XDamageNotifyEvent*>(&ev);
        if (!intersects(d->area, screen_region_)) continue;
        // It belongs to the first read in flight whose subtract came after it, else to the next.
        auto owner = std::find_if(reads_.begin(), reads_.end(),
                                  [&](const Read& r) { return d->serial < r.subtract_serial; });
        (owner != reads_.end() ? owner->dirty : dirty_) = true;
      } else if (randr_event_ >= 0 && (ev.type == randr_event_ + RRScreenChangeNotify ||
                                       ev.type == randr_event_ + RRNotify)) {
        XRRUpdateConfiguration(&ev);
        configuration = true;
      } else if (ev.type == ConfigureNotify && ev.xconfigure.window == root_) {
        XRRUpdateConfiguration(&ev);
        configuration = true;
      }
    }
    if (conn_->lost) return CaptureErrorKind::ConnectionAborted;
    if (configuration && geometry_changed()) return CaptureErrorKind::ConnectionReset;
    if (conn_->lost) return CaptureErrorKind::ConnectionAborted;
    return true;
  }

  void drop_runs() {
    if (!conn_->lost) {
      for (Picture p : run_pics_)
        if (p) XRenderFreePicture(dpy_, p);
      if (strip_pic_) XRenderFreePicture(dpy_, strip_pic_);
    }
    run_pics_.clear();
    strip_pic_ = 0;
    runs_.clear();
  }

  void free_image() {
    if (!image_) return;
    if (attached_) {
      if (!conn_->lost) XShmDetach(dpy_, &shm_info_);
      attached_ = false;
    }
    if (shm_ && shm_info_.shmaddr) {
      shmdt(shm_info_.shmaddr);
      shm_info_.shmaddr = nullptr;
      image_->data = nullptr;
    }
    XDestroyImage(image_);
    image_ = nullptr;
  }

  std::shared_ptr<Connection> conn_;
  Display* dpy_;
  int screen_;
  Window root_;
  Monitor monitor_;
  std::vector<Placed> placed_;  // the regions, cut to fit, and where each sits in the strip
  std::int32_t strip_w_ = 0, strip_h_ = 0;
  Rect screen_region_{};  // the regions' bounding box on the screen
  int root_w_ = 0, root_h_ = 0;
  int damage_event_ = 0, randr_event_ = -1;
  Damage damage_ = 0;
  Pixmap strip_ = 0;
  GC gc_ = nullptr;
  bool shm_ = false, attached_ = false;
  XShmSegmentInfo shm_info_{};
  XImage* image_ = nullptr;              // the strip as read: shared memory, or the last GetImage
  XRenderPictFormat* format_ = nullptr;  // the screen's, when RENDER is there to draw runs
  std::vector<Run> runs_;
  std::vector<Picture> run_pics_;  // per run: a transformed picture of the screen, or 0 for a row
  Picture strip_pic_ = 0;
  xcb_connection_t* xcb_ = nullptr;  // the same connection, for reads whose answer is taken later
  XSyncCounter servertime_ = 0;      // with SYNC: reads can be put off to a time of the server's
  std::int64_t server_offset_ms_ = 0;
  // Reads sent whose answers are not yet taken, oldest first: the request of the answer, that of
  // the damage subtract before it, whether the regions were damaged before that subtract (the
  // read holds a new image), and which buffer of the shared memory it fills.
  struct Read {
    unsigned int seq;
    unsigned long subtract_serial;
    bool dirty;
    std::size_t buffer;
  };
  static constexpr std::size_t kMaxReads = 2;
  std::vector<Read> reads_;
  std::size_t next_buffer_ = 0;
  bool dirty_ = false;  // damage on the regions since the last subtract sent
  xcb_get_image_reply_t* plain_reply_ = nullptr;  // without shared memory: the last read's pixels
  std::vector<std::size_t> gather_at_;            // and where each run pixel lies in the strip
  std::vector<std::uint8_t> gather_;
};

}  // namespace

std::shared_ptr<Connection> connect(const std::string& display_name) {
  install_handlers();
  Display* dpy = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!dpy) return nullptr;
  auto c = std::make_shared<Connection>(dpy);
  XSetIOErrorExitHandler(dpy, on_io_exit, c.get());
  return c;
}

int screen_count(Connection& c) { return c.lost ? 0 : ScreenCount(c.dpy); }

bool lost(const Connection& c) { return c.lost; }

std::vector<Monitor> monitors(Connection& c, int screen) {
  std::vector<Monitor> out;
  if (c.lost || screen < 0 || screen >= ScreenCount(c.dpy)) return out;
  Display* dpy = c.dpy;
  const Window root = RootWindow(dpy, screen);
  if (!randr_monitors_supported(dpy)) {
    out.push_back(
        Monitor{"screen", Rect{0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)}, true});
    return out;
  }
  int n = 0;
  XRRMonitorInfo* info = XRRGetMonitors(dpy, root, True, &n);
  if (!info) return out;
  bool real = false;
  for (int i = 0; i < n; ++i) real |= !info[i].automatic;
  for (int i = 0; i < n; ++i) {
    if (real && info[i].automatic) continue;
    Monitor m;
    if (char* name = XGetAtomName(dpy, info[i].name)) {
      m.name = name;
      XFree(name);
    }
    m.rect = Rect{info[i].x, info[i].y, info[i].x + info[i].width, info[i].y + info[i].height};
    m.primary = info[i].primary;
    out.push_back(std::move(m));
  }
  XRRFreeMonitors(info);
  if (c.lost) out.clear();
  return out;
}

CaptureResult<std::unique_ptr<Grabber>> open_grabber(std::shared_ptr<Connection> c, int screen,
                                                     const Monitor& monitor, bool allow_shm,
                                                     bool allow_render, bool allow_sync) {
  if (!c) return CaptureErrorKind::Other;
  if (monitor.rect.right <= monitor.rect.left || monitor.rect.bottom <= monitor.rect.top)
    return CaptureErrorKind::InvalidData;
  auto g = std::make_unique<X11Grabber>(std::move(c), screen, monitor);
  const CaptureErrorKind k = g->open(allow_shm, allow_render, allow_sync);
  if (k != CaptureErrorKind::WouldBlock) return k;
  return std::unique_ptr<Grabber>(std::move(g));
}

}  // namespace zq_screen::x11
