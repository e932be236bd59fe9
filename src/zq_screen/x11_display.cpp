#include "zq_screen/x11_display.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <cerrno>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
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
    if (!conn_->lost) XSync(dpy_, False);
  }

  CaptureErrorKind open(bool allow_shm) {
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
    const std::int32_t mw = monitor_.rect.right - monitor_.rect.left, mh = monitor_.rect.bottom - monitor_.rect.top;
    if (regions.empty()) return CaptureErrorKind::InvalidData;
    Rect box = regions.front();
    for (const auto& r : regions) {
      if (r.left < 0 || r.top < 0 || r.right > mw || r.bottom > mh || r.right <= r.left || r.bottom <= r.top)
        return CaptureErrorKind::InvalidData;
      box = Rect{std::min(box.left, r.left), std::min(box.top, r.top), std::max(box.right, r.right),
                 std::max(box.bottom, r.bottom)};
    }
    free_image();
    regions_ = std::move(regions);
    region_ = box;
    screen_region_ = Rect{monitor_.rect.left + box.left, monitor_.rect.top + box.top, monitor_.rect.left + box.right,
                          monitor_.rect.top + box.bottom};
    const Rect r = box;
    if (!shm_) return true;
    const unsigned w = static_cast<unsigned>(r.right - r.left), h = static_cast<unsigned>(r.bottom - r.top);
    image_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen_), static_cast<unsigned>(DefaultDepth(dpy_, screen_)),
                             ZPixmap, nullptr, &shm_info_, w, h);
    if (!image_) return CaptureErrorKind::Other;
    shm_info_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * h, IPC_CREAT | 0600);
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
    ErrorTrap trap(dpy_);
    XShmAttach(dpy_, &shm_info_);
    const int code = trap.code();
    // Gone with the last detach, so nothing leaks whatever happens to us or the server.
    shmctl(shm_info_.shmid, IPC_RMID, nullptr);
    if (conn_->lost) return CaptureErrorKind::ConnectionAborted;
    attached_ = code == 0;
    if (!attached_) {
      // A server that cannot reach our memory (remote, another IPC namespace): read by GetImage.
      free_image();
      shm_ = false;
    }
    return true;
  }

  CaptureResult<std::vector<Image>> grab() override {
    if (conn_->lost) return CaptureErrorKind::ConnectionAborted;
    // Emptied before the read, so a change during the read is reported again.
    XDamageSubtract(dpy_, damage_, None, None);
    ErrorTrap trap(dpy_);
    std::vector<Image> out;
    if (shm_) {
      const bool ok = XShmGetImage(dpy_, root_, image_, monitor_.rect.left + region_.left, monitor_.rect.top + region_.top, AllPlanes);
      if (conn_->lost) return CaptureErrorKind::ConnectionAborted;
      if (!ok) return x_error_kind(trap.code_no_sync());
      if (!usable(image_, region_)) return CaptureErrorKind::InvalidData;
      out.push_back(Image{region_, reinterpret_cast<const std::uint8_t*>(image_->data),
                          static_cast<std::uint64_t>(image_->bytes_per_line)});
      return out;
    }
    free_image();
    for (const auto& r : regions_) {
      XImage* img = XGetImage(dpy_, root_, monitor_.rect.left + r.left, monitor_.rect.top + r.top,
                              static_cast<unsigned>(r.right - r.left), static_cast<unsigned>(r.bottom - r.top), AllPlanes, ZPixmap);
      if (img) plain_images_.push_back(img);
      if (conn_->lost) return CaptureErrorKind::ConnectionAborted;
      if (!img) return x_error_kind(trap.code_no_sync());
      if (!usable(img, r)) return CaptureErrorKind::InvalidData;
      out.push_back(Image{r, reinterpret_cast<const std::uint8_t*>(img->data), static_cast<std::uint64_t>(img->bytes_per_line)});
    }
    return out;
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

  void free_image() {
    for (XImage* img : plain_images_) XDestroyImage(img);
    plain_images_.clear();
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
  std::vector<Rect> regions_;
  Rect region_{}, screen_region_{};  // the regions' bounding box, relative to the monitor and on the screen
  int root_w_ = 0, root_h_ = 0;
  int damage_event_ = 0, randr_event_ = -1;
  Damage damage_ = 0;
  bool shm_ = false, attached_ = false;
  XShmSegmentInfo shm_info_{};
  XImage* image_ = nullptr;                // the shared-memory image
  std::vector<XImage*> plain_images_;       // one per region without shared memory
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
                                                     const Monitor& monitor, bool allow_shm) {
  if (!c) return CaptureErrorKind::Other;
  if (monitor.rect.right <= monitor.rect.left || monitor.rect.bottom <= monitor.rect.top)
    return CaptureErrorKind::InvalidData;
  auto g = std::make_unique<X11Grabber>(std::move(c), screen, monitor);
  const CaptureErrorKind k = g->open(allow_shm);
  if (k != CaptureErrorKind::WouldBlock) return k;
  return std::unique_ptr<Grabber>(std::move(g));
}

}  // namespace zq_screen::x11
