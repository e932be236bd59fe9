#include "zq_screen/x11_display.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>
#include <cerrno>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <mutex>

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
  Rect src;             // relative to the monitor
  std::int32_t x, y;    // in the strip
};

// Lays rectangles out in one small image: each is cut into bands at most kBand rows high (a tall
// column would make the strip tall), the bands go on shelves, tallest first, and of the shelf
// widths tried the one giving the least area wins.
std::vector<Placed> pack_strip(const std::vector<Rect>& regions, std::int32_t& width, std::int32_t& height) {
  constexpr std::int32_t kBand = 32;
  std::vector<Rect> bands;
  for (const auto& r : regions)
    for (std::int32_t top = r.top; top < r.bottom; top += kBand)
      bands.push_back(Rect{r.left, top, r.right, std::min(top + kBand, r.bottom)});
  std::stable_sort(bands.begin(), bands.end(),
                   [](const Rect& a, const Rect& b) { return a.bottom - a.top > b.bottom - b.top; });
  auto layout = [&](std::int32_t limit, std::vector<Placed>* out, std::int32_t& w, std::int32_t& h) {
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
      : conn_(std::move(c)), dpy_(conn_->dpy), screen_(screen), root_(RootWindow(dpy_, screen)),
        monitor_(std::move(monitor)) {}

  ~X11Grabber() override {
    if (!conn_->lost) {
      if (damage_) XDamageDestroy(dpy_, damage_);
      if (randr_event_ >= 0) XRRSelectInput(dpy_, root_, 0);
      XSelectInput(dpy_, root_, NoEventMask);
    }
    free_image();
    if (!conn_->lost) {
      drop_runs();
      if (strip_) XFreePixmap(dpy_, strip_);
      if (gc_) XFreeGC(dpy_, gc_);
      XSync(dpy_, False);
    }
  }

  CaptureErrorKind open(bool allow_shm, bool allow_render) {
    if (conn_->lost) return CaptureErrorKind::ConnectionAborted;
    // Only 32-bit little-endian pixels with 8-bit red, green and blue read as BGRX.
    {
      ErrorTrap trap(dpy_);
      XImage* probe = XGetImage(dpy_, root_, monitor_.rect.left, monitor_.rect.top, 1, 1, AllPlanes, ZPixmap);
      if (conn_->lost) {
        if (probe) XDestroyImage(probe);
        return CaptureErrorKind::ConnectionAborted;
      }
      if (!probe) return x_error_kind(trap.code_no_sync());
      const bool bgrx = probe->bits_per_pixel == 32 && probe->byte_order == LSBFirst &&
                        probe->red_mask == 0xff0000 && probe->green_mask == 0xff00 && probe->blue_mask == 0xff;
      XDestroyImage(probe);
      if (!bgrx) return CaptureErrorKind::ConnectionRefused;
    }
    int err_base = 0;
    if (!XDamageQueryExtension(dpy_, &damage_event_, &err_base)) return CaptureErrorKind::ConnectionRefused;
    if (!XRRQueryExtension(dpy_, &randr_event_, &err_base)) randr_event_ = -1;
    shm_ = allow_shm && XShmQueryExtension(dpy_);
    int render_event = 0;
    if (allow_render && XRenderQueryExtension(dpy_, &render_event, &err_base))
      format_ = XRenderFindVisualFormat(dpy_, DefaultVisual(dpy_, screen_));
    if (!root_size(root_w_, root_h_)) return CaptureErrorKind::ConnectionAborted;

    ErrorTrap trap(dpy_);
    damage_ = XDamageCreate(dpy_, root_, XDamageReportBoundingBox);
    if (randr_event_ >= 0)
      XRRSelectInput(dpy_, root_, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    // A monitor defined or moved without a mode change announces itself only by a configure
    // notification of the root window.
    XSelectInput(dpy_, root_, StructureNotifyMask);
    const int code = trap.code();
    if (conn_->lost) return CaptureErrorKind::ConnectionAborted;
    if (code) return CaptureErrorKind::Other;

    auto region = set_regions({Rect{0, 0, monitor_.rect.right - monitor_.rect.left, monitor_.rect.bottom - monitor_.rect.top}});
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
    bool frame = false, configuration = false;
    while (!conn_->lost && XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == damage_event_ + XDamageNotify) {
        // The bounding box of everything damaged since the last grab.
        if (intersects(reinterpret_cast<XDamageNotifyEvent*>(&ev)->area, screen_region_)) frame = true;
      } else if (randr_event_ >= 0 && (ev.type == randr_event_ + RRScreenChangeNotify || ev.type == randr_event_ + RRNotify)) {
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
    return frame ? Poll::NewFrame : Poll::Nothing;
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
    // Emptied before the read, so a change during the read is reported again.
    XDamageSubtract(dpy_, damage_, None, None);
    ErrorTrap trap(dpy_);
    // The copies need no answer: they go out with the read, whose answer comes after them.
    for (const auto& p : placed_) {
      XCopyArea(dpy_, root_, strip_, gc_, monitor_.rect.left + p.src.left, monitor_.rect.top + p.src.top,
                static_cast<unsigned>(p.src.right - p.src.left), static_cast<unsigned>(p.src.bottom - p.src.top), p.x, p.y);
    }
    if (auto read = read_strip(trap); !read) return read.error();
    const auto* base = reinterpret_cast<const std::uint8_t*>(image_->data);
    const auto pitch = static_cast<std::uint64_t>(image_->bytes_per_line);
    for (const auto& p : placed_)
      out.push_back(Image{p.src, base + static_cast<std::uint64_t>(p.y) * pitch + static_cast<std::uint64_t>(p.x) * 4, pitch});
    return true;
  }

  CaptureResult<bool> set_runs(std::vector<Run> runs) override {
    if (runs.empty()) return CaptureErrorKind::InvalidData;
    std::optional<Rect> box;
    std::vector<Rect> cover;  // without RENDER: what holds the runs' pixels
    for (const auto& r : runs) {
      if (r.count == 0 || r.dx < -1 || r.dx > 1 || r.dy < -1 || r.dy > 1) return CaptureErrorKind::InvalidData;
      const auto last = static_cast<std::int32_t>(r.count - 1);
      const Rect span{std::min(r.x, r.x + r.dx * last), std::min(r.y, r.y + r.dy * last),
                      std::max(r.x, r.x + r.dx * last) + 1, std::max(r.y, r.y + r.dy * last) + 1};
      if (!inside(span)) return CaptureErrorKind::InvalidData;
      box = box ? bounding(*box, span) : span;
      // A row as it is; a column or a slanted run in squares of 32 along it.
      const std::int32_t step = r.dy == 0 ? last + 1 : 32;
      for (std::int32_t k = 0; k <= last; k += step) {
        const std::int32_t e = std::min(k + step - 1, last);
        cover.push_back(Rect{std::min(r.x + r.dx * k, r.x + r.dx * e), std::min(r.y + r.dy * k, r.y + r.dy * e),
                             std::max(r.x + r.dx * k, r.x + r.dx * e) + 1, std::max(r.y + r.dy * k, r.y + r.dy * e) + 1});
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
    auto made = make_strip(static_cast<std::int32_t>(widest), static_cast<std::int32_t>(runs.size()));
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
      const auto centre = [](std::int32_t origin, std::int32_t d) { return XDoubleToFixed(origin + 0.5 - 0.5 * d); };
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
    out.clear();
    if (conn_->lost) return CaptureErrorKind::ConnectionAborted;
    if (runs_.empty()) return CaptureErrorKind::InvalidData;
    if (!format_) return gather_runs(out);
    XDamageSubtract(dpy_, damage_, None, None);
    ErrorTrap trap(dpy_);
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      const Run& r = runs_[i];
      const int row = static_cast<int>(i);
      if (run_pics_[i]) {
        XRenderComposite(dpy_, PictOpSrc, run_pics_[i], None, strip_pic_, 0, 0, 0, 0, 0, row, r.count, 1);
      } else {
        XCopyArea(dpy_, root_, strip_, gc_, monitor_.rect.left + r.x, monitor_.rect.top + r.y, r.count, 1, 0, row);
      }
    }
    if (auto read = read_strip(trap); !read) return read.error();
    const auto* base = reinterpret_cast<const std::uint8_t*>(image_->data);
    for (std::size_t i = 0; i < runs_.size(); ++i)
      out.push_back(base + i * static_cast<std::uint64_t>(image_->bytes_per_line));
    return true;
  }

  bool uses_shm() const override { return shm_; }
  int fd() const override { return ConnectionNumber(dpy_); }
  bool events_queued() override { return !conn_->lost && XEventsQueued(dpy_, QueuedAlready) > 0; }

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
    return img->bits_per_pixel == 32 && img->bytes_per_line >= 4 * (r.right - r.left) && img->height == r.bottom - r.top;
  }

  bool inside(const Rect& r) const {
    const std::int32_t mw = monitor_.rect.right - monitor_.rect.left, mh = monitor_.rect.bottom - monitor_.rect.top;
    return r.left >= 0 && r.top >= 0 && r.right <= mw && r.bottom <= mh && r.right > r.left && r.bottom > r.top;
  }
  static Rect bounding(const Rect& a, const Rect& b) {
    return Rect{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
  }
  Rect on_screen(const Rect& r) const {
    return Rect{monitor_.rect.left + r.left, monitor_.rect.top + r.top, monitor_.rect.left + r.right, monitor_.rect.top + r.bottom};
  }

  // The pixmap the passes copy into, w x h, and the image it is read into.
  CaptureResult<bool> make_strip(std::int32_t w, std::int32_t h) {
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
    image_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen_), static_cast<unsigned>(DefaultDepth(dpy_, screen_)),
                             ZPixmap, nullptr, &shm_info_, static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (!image_) return CaptureErrorKind::Other;
    shm_info_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * static_cast<size_t>(h), IPC_CREAT | 0600);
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
      image_ = XGetImage(dpy_, strip_, 0, 0, static_cast<unsigned>(strip_w_), static_cast<unsigned>(strip_h_), AllPlanes, ZPixmap);
      if (conn_->lost) return CaptureErrorKind::ConnectionAborted;
      if (!image_) return x_error_kind(trap.code_no_sync());
    }
    if (const int code = trap.code_no_sync()) return x_error_kind(code);  // a copy that failed
    if (!usable(image_, Rect{0, 0, strip_w_, strip_h_})) return CaptureErrorKind::InvalidData;
    return true;
  }

  // Without RENDER: the runs' squares are read as regions, and each run's pixels gathered from
  // them, at offsets worked out once.
  CaptureResult<bool> gather_runs(std::vector<const std::uint8_t*>& out) {
    auto read = grab(tiles_);
    if (!read) return read.error();
    const auto* base = reinterpret_cast<const std::uint8_t*>(image_->data);
    if (gather_at_.empty()) {
      for (const auto& r : runs_) {
        for (std::int32_t k = 0; k < static_cast<std::int32_t>(r.count); ++k) {
          const std::int32_t x = r.x + r.dx * k, y = r.y + r.dy * k;
          for (const auto& t : tiles_) {
            if (x >= t.rect.left && x < t.rect.right && y >= t.rect.top && y < t.rect.bottom) {
              gather_at_.push_back(static_cast<std::size_t>(t.data - base) + static_cast<std::size_t>(y - t.rect.top) * t.pitch +
                                   static_cast<std::size_t>(x - t.rect.left) * 4);
              break;
            }
          }
        }
      }
      gather_.resize(4 * gather_at_.size());
    }
    for (std::size_t i = 0; i < gather_at_.size(); ++i) std::memcpy(&gather_[4 * i], base + gather_at_[i], 4);
    std::size_t at = 0;
    for (const auto& r : runs_) {
      out.push_back(&gather_[4 * at]);
      at += r.count;
    }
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
  std::vector<Placed> placed_;          // the regions, cut to fit, and where each sits in the strip
  std::int32_t strip_w_ = 0, strip_h_ = 0;
  Rect screen_region_{};                // the regions' bounding box on the screen
  int root_w_ = 0, root_h_ = 0;
  int damage_event_ = 0, randr_event_ = -1;
  Damage damage_ = 0;
  Pixmap strip_ = 0;
  GC gc_ = nullptr;
  bool shm_ = false, attached_ = false;
  XShmSegmentInfo shm_info_{};
  XImage* image_ = nullptr;  // the strip as read: shared memory, or the last GetImage
  XRenderPictFormat* format_ = nullptr;  // the screen's, when RENDER is there to draw runs
  std::vector<Run> runs_;
  std::vector<Picture> run_pics_;  // per run: a transformed picture of the screen, or 0 for a row
  Picture strip_pic_ = 0;
  std::vector<Image> tiles_;         // without RENDER: the squares read
  std::vector<std::size_t> gather_at_;  // and where each run pixel lies in the strip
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
    out.push_back(Monitor{"screen", Rect{0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen)}, true});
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
                                                     const Monitor& monitor, bool allow_shm, bool allow_render) {
  if (!c) return CaptureErrorKind::Other;
  if (monitor.rect.right <= monitor.rect.left || monitor.rect.bottom <= monitor.rect.top)
    return CaptureErrorKind::InvalidData;
  auto g = std::make_unique<X11Grabber>(std::move(c), screen, monitor);
  const CaptureErrorKind k = g->open(allow_shm, allow_render);
  if (k != CaptureErrorKind::WouldBlock) return k;
  return std::unique_ptr<Grabber>(std::move(g));
}

}  // namespace zq_screen::x11
