// Whole-process CPU of screen sampling on a private Xvfb: sampling on, for a still desktop and
// for one that changes faster than the 30 ms tick (a child process repaints it every 16 ms, so
// its cost is not ours). Also shows the X server's CPU, which does the copying.
#include <time.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "zq_screen/screen.hpp"
#include "zq_screen/x_fixture.hpp"

using namespace std::chrono;

namespace {

// Exact run time of every thread (tick-sampled rusage over-charges a timer that wakes on ticks).
double self_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The X server's run time over all its threads, in the same exact measure.
double proc_cpu_seconds(pid_t pid) {
  double total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(task.path() / "schedstat");
    unsigned long long ns = 0;
    f >> ns;
    total += static_cast<double>(ns) / 1e9;
  }
  return total;
}

pid_t start_repainter(const std::string& display, int w, int h) {
  const pid_t pid = fork();
  if (pid == 0) {
    screen_test::Painter p(display);
    for (std::uint32_t i = 0;; ++i) {
      p.fill(0, 0, w, h, (i * 0x030507u) & 0xffffffu);
      usleep(16000);
    }
  }
  return pid;
}

void run(int w, int h, bool changing, bool allow_shm, int seconds) {
  const std::string geometry = std::to_string(w) + "x" + std::to_string(h) + "x24";
  screen_test::OwnXvfb xvfb({"-screen", "0", geometry});
  if (xvfb.display().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    std::exit(1);
  }
  const pid_t painter = changing ? start_repainter(xvfb.display(), w, h) : -1;
  zq_screen::ScreenState state(zq_screen::CaptureOptions{xvfb.display(), allow_shm});
  auto rx = state.subscribe();
  state.select_screen(1, 0);
  std::this_thread::sleep_for(1s);
  rx.get_and_mark_seen();
  const double self0 = self_cpu_seconds(), x0 = proc_cpu_seconds(xvfb.pid());
  const auto t0 = steady_clock::now();
  // Nothing else runs in this process meanwhile: the main thread sleeps through the window.
  std::this_thread::sleep_for(seconds * 1s);
  const bool published = rx.has_changed();
  const double wall = duration<double>(steady_clock::now() - t0).count();
  const double self = self_cpu_seconds() - self0, x = proc_cpu_seconds(xvfb.pid()) - x0;
  state.stop_screen();
  if (painter > 0) {
    kill(painter, SIGKILL);
    waitpid(painter, nullptr, 0);
  }
  std::printf("%dx%d %-8s %-8s  process %.3f%% of a core   Xvfb %.2f%%   colour published: %s\n", w, h,
              changing ? "changing" : "still", allow_shm ? "shm" : "getimage", 100 * self / wall, 100 * x / wall,
              published ? "yes" : "no");
  std::fflush(stdout);
}

}  // namespace

// screen_bench [seconds=30] [case...]; cases: 1080-still 1080-changing 2160-still 2160-changing
// 1080-changing-getimage (all by default).
int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const struct {
    const char* name;
    int w, h;
    bool changing, shm;
  } cases[] = {
      {"1080-still", 1920, 1080, false, true},      {"1080-changing", 1920, 1080, true, true},
      {"2160-still", 3840, 2160, false, true},      {"2160-changing", 3840, 2160, true, true},
      {"1080-changing-getimage", 1920, 1080, true, false},
  };
  for (const auto& c : cases) {
    bool wanted = argc <= 2;
    for (int i = 2; i < argc; ++i) wanted |= std::string(argv[i]) == c.name;
    if (wanted) run(c.w, c.h, c.changing, c.shm, seconds);
  }
}
