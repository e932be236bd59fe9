// Whole-process CPU of screen sampling on a private Xvfb: sampling on, for a still desktop and
// for one that changes faster than the 30 ms tick (a child process repaints it every 16 ms, so
// its cost is not ours). Also shows the X server's CPU, which does the copying.
//
//   screen_bench [seconds=30]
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
  const double self0 = self_cpu_seconds(), x0 = proc_cpu_seconds(xvfb.pid());
  const auto t0 = steady_clock::now();
  int colours = 0;
  while (steady_clock::now() - t0 < seconds * 1s) {
    std::this_thread::sleep_for(250ms);
    if (rx.has_changed()) {
      rx.get_and_mark_seen();
      ++colours;
    }
  }
  const double wall = duration<double>(steady_clock::now() - t0).count();
  const double self = self_cpu_seconds() - self0, x = proc_cpu_seconds(xvfb.pid()) - x0;
  state.stop_screen();
  if (painter > 0) {
    kill(painter, SIGKILL);
    waitpid(painter, nullptr, 0);
  }
  std::printf("%dx%d %-8s %-7s  process %.3f%% of a core   Xvfb %.2f%%   (%s colour seen in every 250 ms check: %d of %d)\n",
              w, h, changing ? "changing" : "still", allow_shm ? "shm" : "getimage", 100 * self / wall, 100 * x / wall,
              changing ? "a" : "no", colours, static_cast<int>(wall * 4));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  run(1920, 1080, false, true, seconds);
  run(1920, 1080, true, true, seconds);
  run(3840, 2160, false, true, seconds);
  run(3840, 2160, true, true, seconds);
  run(1920, 1080, true, false, seconds);
}
