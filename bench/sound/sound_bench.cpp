// Whole-process CPU while music capture runs: the capture thread, the 20 ms analysis worker and
// everything else of this process, over a measured window after a short warm-up.
//   sound_bench [seconds=30] [idle]    (uses $PULSE_SERVER's default output)
// "idle": the state and its worker exist but capture stays off (the baseline of the 20 ms wakeups).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "zq_sound/zq_sound.hpp"

namespace {
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
// CPU seconds of each thread of this process since it started, as "name[tid]=1.23s" (the
// main thread has the lowest tid, the sound worker the next).
std::string thread_times() {
  std::string out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm"), stat(e.path() / "stat");
    std::string name, line;
    std::getline(comm, name);
    std::getline(stat, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s%s[%s]=%.2fs", out.empty() ? "" : " ", name.c_str(),
                  e.path().filename().c_str(), ticks / tick);
    out += buf;
  }
  return out;
}
}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const bool idle = argc > 2 && std::string(argv[2]) == "idle";
  auto rx = zq_sound::music_levels_receiver();
  if (!idle) zq_sound::start_capture();
  if (!idle && !zq_sound::sound_state().holds_stream()) {
    std::fprintf(stderr, "capture did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the sink settles to low latency

  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  int sends = 0, lit = 0;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Reads the channel now and then; a real reader would wait on it without polling.
    if (rx.has_changed()) {
      auto v = rx.get_and_mark_seen();
      ++sends;
      for (auto b : v) lit += b != 0;
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  const std::string threads = thread_times();
  zq_sound::stop_capture();
  std::printf(
      "%s: rate %u Hz, %d s: cpu %.3f s = %.3f%% of one core; %d reads, %d lit levels seen\n",
      idle ? "capture off" : "capture on", zq_sound::sound_state().sample_rate(), seconds, cpu,
      100.0 * cpu / wall, sends, lit);
  std::printf("per thread over the whole run: %s\n", threads.c_str());
  return 0;
}
