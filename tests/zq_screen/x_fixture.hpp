#pragma once
// A private X server per test (Xvfb picks a free display with -displayfd), and a client that
// paints its root window and edits its RandR monitors.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/sync.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace screen_test {

class OwnXvfb {
 public:
  explicit OwnXvfb(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      std::vector<std::string> all{"Xvfb", "-displayfd", fd, "-nolisten", "tcp", "-noreset"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char ch;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~OwnXvfb() { kill_server(SIGTERM); }
  OwnXvfb(const OwnXvfb&) = delete;
  OwnXvfb& operator=(const OwnXvfb&) = delete;
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }
  void kill_server(int sig = SIGKILL) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

class Painter {
 public:
  explicit Painter(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~Painter() {
    if (d_) XCloseDisplay(d_);
  }
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;
  bool ok() const { return d_ != nullptr; }
  void fill(int x, int y, int w, int h, std::uint32_t rgb, int screen = 0) {
    paint(x, y, w, h, rgb, screen);
    XSync(d_, False);
  }
  // The same fill, carried out by the server `after` from now by its own clock (SYNC's
  // SERVERTIME); returns without waiting for it. A test sets a change at a chosen moment so,
  // without sleeping. False when the server cannot.
  bool fill_after(std::chrono::milliseconds after, int x, int y, int w, int h, std::uint32_t rgb,
                  int screen = 0) {
    if (!servertime_) {
      int event_base = 0, error_base = 0, major = 0, minor = 0, n = 0;
      if (!XSyncQueryExtension(d_, &event_base, &error_base) ||
          !XSyncInitialize(d_, &major, &minor))
        return false;
      XSyncSystemCounter* list = XSyncListSystemCounters(d_, &n);
      for (int i = 0; list && i < n; ++i)
        if (std::strcmp(list[i].name, "SERVERTIME") == 0) servertime_ = list[i].counter;
      if (list) XSyncFreeSystemCounterList(list);
      if (!servertime_) return false;
    }
    XSyncValue now, delta;
    if (!XSyncQueryCounter(d_, servertime_, &now)) return false;
    XSyncIntToValue(&delta, static_cast<int>(after.count()));
    XSyncWaitCondition c{};
    c.trigger.counter = servertime_;
    c.trigger.value_type = XSyncAbsolute;
    Bool overflow = False;
    XSyncValueAdd(&c.trigger.wait_value, now, delta, &overflow);
    c.trigger.test_type = XSyncPositiveComparison;
    XSyncIntToValue(&c.event_threshold, 0);
    XSyncAwait(d_, &c, 1);
    paint(x, y, w, h, rgb, screen);
    XFlush(d_);
    return true;
  }
  // The server announces a removed monitor but not a redefined one, so a test changes a
  // monitor's geometry by removing and adding it.
  void move_monitor(const char* name, int x, int y, int w, int h, int screen = 0) {
    XRRDeleteMonitor(d_, RootWindow(d_, screen), XInternAtom(d_, name, False));
    XSync(d_, False);
    set_monitor(name, x, y, w, h, screen);
  }
  void set_monitor(const char* name, int x, int y, int w, int h, int screen = 0) {
    XRRMonitorInfo* m = XRRAllocateMonitor(d_, 0);
    m->name = XInternAtom(d_, name, False);
    m->x = x;
    m->y = y;
    m->width = w;
    m->height = h;
    m->mwidth = w / 4;
    m->mheight = h / 4;
    XRRSetMonitor(d_, RootWindow(d_, screen), m);
    XFree(m);
    XSync(d_, False);
  }

 private:
  void paint(int x, int y, int w, int h, std::uint32_t rgb, int screen) {
    const Window root = RootWindow(d_, screen);
    GC gc = XCreateGC(d_, root, 0, nullptr);
    XSetSubwindowMode(d_, gc, IncludeInferiors);
    XSetForeground(d_, gc, rgb);
    XFillRectangle(d_, root, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(d_, gc);
  }

  Display* d_;
  XSyncCounter servertime_ = 0;
};

// Polls `cond` every 10 ms for up to `limit`.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace screen_test
