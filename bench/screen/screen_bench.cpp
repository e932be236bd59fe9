// Screen sampling side by side with a minimal sampler, in one run: each gets a private Xvfb of the
// same size, and a child process repaints a block at the centre of each every 16 ms, faster than
// the 30 ms tick, so every tick finds a new image (a video, a game). The block is small so that
// the X servers' cost is what the samplers ask of them, not the painting.
//   - ours: zq_screen::ScreenState in this process (its worker and stall watch threads);
//   - the box sampler, in a child process: XDamage, then at most every 30 ms one XShmGetImage of
//     the box around the four sample lines, and the lines' colour from it.
// Over the same window it takes the exact CPU time of both samplers and both X servers, and their
// wake-ups (voluntary context switches), and prints the ratio (ours + its X server) / (box + its
// X server).
//   screen_bench [seconds=20] [rounds=3] [case...]   cases: 1080 2160 1080-still 1080-nosync 2160-nosync
//   (default 1080 2160). "nosync": our sampler without SYNC (one wake-up more a pass).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zq_screen/screen.hpp"
#include "zq_screen/x_fixture.hpp"

using namespace std::chrono;

namespace {

double now_s() { return duration<double>(steady_clock::now().time_since_epoch()).count(); }

// Exact run time and voluntary context switches (wake-ups) over all threads of a process.
struct Usage {
  double cpu = 0;
  unsigned long long wakeups = 0;
};
Usage usage_of(pid_t pid) {
  Usage u;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream sched(task.path() / "schedstat");
    unsigned long long ns = 0;
    sched >> ns;
    u.cpu += static_cast<double>(ns) / 1e9;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) u.wakeups += std::stoull(line.substr(24));
  }
  return u;
}

pid_t start_painter(const std::string& display, int w, int h) {
  const pid_t pid = fork();
  if (pid == 0) {
    screen_test::Painter p(display);
    for (std::uint32_t i = 0;; ++i) {
      p.fill(w / 2 - 32, h / 2 - 32, 64, 64, (i * 0x030507u) & 0xffffffu);
      usleep(16000);
    }
  }
  return pid;
}

// The minimal sampler: damage, then one shared-memory read of the lines' bounding box, at most
// every 30 ms.
[[noreturn]] void box_sampler(const std::string& display, int w, int h) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) _exit(2);
  const Window root = DefaultRootWindow(d);
  int damage_event = 0, damage_error = 0;
  if (!XDamageQueryExtension(d, &damage_event, &damage_error) || !XShmQueryExtension(d)) _exit(3);
  const Damage damage = XDamageCreate(d, root, XDamageReportBoundingBox);
  const int m = std::min(w, h), n = m - 100, x0 = (w - m + 100) / 2, y0 = (h - m + 100) / 2;
  const int bx = std::min(x0, w / 2), by = std::min(y0, h / 2);
  const int bw = std::max(x0 + n, w / 2 + 1) - bx, bh = std::max(y0 + n, h / 2 + 1) - by;
  XShmSegmentInfo shm{};
  XImage* img =
      XShmCreateImage(d, DefaultVisual(d, 0), DefaultDepth(d, 0), ZPixmap, nullptr, &shm, bw, bh);
  shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * bh, IPC_CREAT | 0600);
  shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  XShmAttach(d, &shm);
  XSync(d, False);
  shmctl(shm.shmid, IPC_RMID, nullptr);
  volatile unsigned sink = 0;
  double last = 0;
  for (;;) {
    // The tick first, then whatever damage came meanwhile: while the picture changes faster than
    // the tick, one wake-up per tick (and one for the reply), as ours.
    const double wait = last + 0.030 - now_s();
    if (wait > 0) usleep(static_cast<useconds_t>(wait * 1e6));
    bool changed = false;
    while (!changed) {
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        changed |= ev.type == damage_event + XDamageNotify;
      }
      if (changed) break;
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, -1);
    }
    last = now_s();
    XDamageSubtract(d, damage, None, None);
    XShmGetImage(d, root, img, bx, by, AllPlanes);
    const auto px = [&](int x, int y) {
      return reinterpret_cast<const std::uint8_t*>(img->data + (y - by) * img->bytes_per_line +
                                                   (x - bx) * 4);
    };
    unsigned sum[4][3] = {};
    for (int i = 0; i < n; ++i) {
      const std::uint8_t* q[4] = {px(x0 + i, y0 + i), px(x0 + n - 1 - i, y0 + n - 1 - i),
                                  px(w / 2, y0 + i), px(x0 + i, h / 2)};
      for (int l = 0; l < 4; ++l)
        for (int c = 0; c < 3; ++c) sum[l][c] += q[l][c];
    }
    sink = sink + sum[0][0] + sum[1][1] + sum[2][2] + sum[3][0];
  }
}

struct Side {
  Usage self, x;
};

void run(int w, int h, bool changing, bool sync, int seconds) {
  const std::string geometry = std::to_string(w) + "x" + std::to_string(h) + "x24";
  // xc: painted, sampled by nobody (what the painting alone costs an X server).
  screen_test::OwnXvfb xa({"-screen", "0", geometry}), xb({"-screen", "0", geometry}),
      xc({"-screen", "0", geometry});
  if (xa.display().empty() || xb.display().empty() || xc.display().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    std::exit(1);
  }
  // Children first, before this process has threads.
  std::vector<pid_t> children;
  if (changing)
    children = {start_painter(xa.display(), w, h), start_painter(xb.display(), w, h),
                start_painter(xc.display(), w, h)};
  const pid_t box = fork();
  if (box == 0) box_sampler(xa.display(), w, h);
  children.push_back(box);

  Side ours, base;
  Usage floor;
  bool published = false;
  {
    zq_screen::CaptureOptions options{xb.display()};
    options.allow_sync = sync;
    zq_screen::ScreenState state(options);
    auto rx = state.subscribe();
    state.select_screen(1, 0);
    std::this_thread::sleep_for(2s);
    rx.get_and_mark_seen();
    const Usage o0 = usage_of(getpid()), ox0 = usage_of(xb.pid()), b0 = usage_of(box),
                bx0 = usage_of(xa.pid()), c0 = usage_of(xc.pid());
    const double t0 = now_s();
    std::this_thread::sleep_for(seconds * 1s);  // this process's other threads are the sampler's
    const Usage o1 = usage_of(getpid()), ox1 = usage_of(xb.pid()), b1 = usage_of(box),
                bx1 = usage_of(xa.pid()), c1 = usage_of(xc.pid());
    const double wall = now_s() - t0;
    published = rx.has_changed();
    auto rate = [wall](const Usage& a, const Usage& b) {
      return Usage{100 * (b.cpu - a.cpu) / wall,
                   static_cast<unsigned long long>((b.wakeups - a.wakeups) / wall)};
    };
    ours = {rate(o0, o1), rate(ox0, ox1)};
    base = {rate(b0, b1), rate(bx0, bx1)};
    floor = rate(c0, c1);
    state.stop_screen();
  }
  for (pid_t c : children) {
    kill(c, SIGKILL);
    waitpid(c, nullptr, 0);
  }
  const double ours_total = ours.self.cpu + ours.x.cpu, base_total = base.self.cpu + base.x.cpu;
  // Without what painting costs an X server (measured on the third one): what each sampler
  // itself asks of its X server.
  const double ours_own = ours.self.cpu + std::max(0.0, ours.x.cpu - floor.cpu);
  const double base_own = base.self.cpu + std::max(0.0, base.x.cpu - floor.cpu);
  std::printf(
      "%dx%d %-8s%s ours %.3f%% + X %.3f%% = %.3f%% (wake-ups/s %llu, X %llu) | box %.3f%% + X %.3f%% = %.3f%% (wake-ups/s %llu, X %llu) | ratio %.3f | X painting only %.3f%% (X %llu), ratio without it %.3f | colour: %s\n",
      w, h, changing ? "changing" : "still", sync ? "" : " no-sync", ours.self.cpu, ours.x.cpu,
      ours_total, ours.self.wakeups, ours.x.wakeups, base.self.cpu, base.x.cpu, base_total,
      base.self.wakeups, base.x.wakeups, base_total > 0 ? ours_total / base_total : 0.0, floor.cpu,
      floor.wakeups, base_own > 0 ? ours_own / base_own : 0.0, published ? "yes" : "no");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const struct {
    const char* name;
    int w, h;
    bool changing, sync;
  } cases[] = {{"1080", 1920, 1080, true, true},
               {"2160", 3840, 2160, true, true},
               {"1080-still", 1920, 1080, false, true},
               {"1080-nosync", 1920, 1080, true, false},
               {"2160-nosync", 3840, 2160, true, false}};
  for (int r = 0; r < rounds; ++r) {
    for (const auto& c : cases) {
      bool wanted = argc <= 3 ? c.changing && c.sync : false;
      for (int i = 3; i < argc; ++i) wanted |= std::string(argv[i]) == c.name;
      if (wanted) run(c.w, c.h, c.changing, c.sync, seconds);
    }
  }
}
