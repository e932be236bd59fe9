#include "zq_screen/screen.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include "rt/println.hpp"

namespace zq_screen {

namespace {

// The four sample lines of a width x height image of `length` bytes (rows of 4 x width bytes):
// A the diagonal of the centred square 50 pixels in from its edges, B line A's offsets counted
// from the end of the image, C the centre column, D the centre row. Calls visit(line, offset)
// for every sample, line by line; false when the image is too small to have them.
template <class Visit>
bool for_each_sample(std::uint64_t w, std::uint64_t h, std::uint64_t length, Visit&& visit) {
  const std::uint64_t m = std::min(w, h);
  if (m < 100) return false;  // no sampling geometry; n would wrap around
  const std::uint64_t n = m - 100;
  const std::uint64_t x0 = (w - m + 100) / 2, y0 = (h - m + 100) / 2, stride = 4 * w;
  for (int line = 0; line < 4; ++line) {
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t a = (y0 + i) * stride + 4 * x0 + 4 * i;
      if (a > length || length - a < 4) return false;
      std::uint64_t p = a;
      if (line == 1) p = length - 4 - a;
      if (line == 2) p = (y0 + i) * stride + 4 * (w / 2);
      if (line == 3) p = 4 * x0 + (h * stride) / 2 + 4 * i;
      if (!visit(line, p)) return false;
    }
  }
  return true;
}

void drain_wake(int fd) {
  std::uint64_t n;
  while (read(fd, &n, sizeof n) > 0) {}
}

std::uint8_t line_mean(std::uint64_t sum, std::uint64_t n) {
  if (n == 0) return 0;
  const float mean = static_cast<float>(sum) / static_cast<float>(n);
  return static_cast<std::uint8_t>(std::clamp(mean, 0.0f, 255.0f));
}

// The result from each line's sums of red, green and blue over its n samples.
std::array<std::uint8_t, 3> colour_from_sums(const std::uint64_t (&sums)[4][3], std::uint64_t n) {
  std::array<std::uint8_t, 3> out{};
  for (int ch = 0; ch < 3; ++ch) {
    unsigned total = 0;
    for (int line = 0; line < 4; ++line) total += line_mean(sums[line][ch], n);
    out[ch] = static_cast<std::uint8_t>(total / 4);
  }
  return out;
}

}  // namespace

std::optional<std::array<std::uint8_t, 3>> sample_colour(const FrameView& frame) {
  std::uint64_t sums[4][3] = {};  // per line: red, green, blue
  const bool ok =
      for_each_sample(frame.width, frame.height, frame.length, [&](int line, std::uint64_t p) {
        std::uint8_t bgr[3];
        if (!frame.read3(p, bgr)) return false;
        sums[line][0] += bgr[2];
        sums[line][1] += bgr[1];
        sums[line][2] += bgr[0];
        return true;
      });
  if (!ok) return std::nullopt;
  return colour_from_sums(sums, std::min(frame.width, frame.height) - 100);
}

std::optional<LinePlan> line_plan(std::uint64_t w, std::uint64_t h) {
  if (std::min(w, h) < 100) return std::nullopt;
  const std::uint64_t m = std::min(w, h), n = m - 100;
  LinePlan plan;
  plan.n = n;
  if (n == 0) return plan;
  using Run = x11::Grabber::Run;
  const auto i32 = [](std::uint64_t v) { return static_cast<std::int32_t>(v); };
  const std::uint64_t x0 = (w - m + 100) / 2, y0 = (h - m + 100) / 2;
  // Line D reads bytes p0 .. p0 + 4n - 2 of the image: whole pixels, in rows (two when it runs
  // past the end of one). Listed first, so that its bytes are read from rows, which keep every
  // byte of a pixel (with an odd width and height it reads each pixel's fourth byte).
  const std::uint64_t p0 = 4 * x0 + (h * 4 * w) / 2, first = p0 / 4,
                      last = (p0 + 4 * (n - 1) + 2) / 4;
  for (std::uint64_t k = first; k <= last;) {
    const std::uint64_t row = k / w, col = k % w, count = std::min(last - k + 1, w - col);
    plan.runs.push_back(Run{i32(col), i32(row), 1, 0, static_cast<std::uint32_t>(count)});
    k += count;
  }
  const auto n32 = static_cast<std::uint32_t>(n);
  plan.runs.push_back(Run{i32(x0), i32(y0), 1, 1, n32});  // A
  plan.runs.push_back(
      Run{i32(w - 1 - x0), i32(h - 1 - y0), -1, -1, n32});   // B: A's offsets from the end
  plan.runs.push_back(Run{i32(w / 2), i32(y0), 0, 1, n32});  // C
  // Where each pixel is found: the first run holding it. A run whose pixels all lie in earlier
  // ones is not read at all (B retraces A whenever w - m and h - m are even, as on most
  // displays).
  std::vector<Run> candidates = std::move(plan.runs);
  plan.runs.clear();
  std::unordered_map<std::uint64_t, std::pair<std::uint16_t, std::uint32_t>> at;
  const auto pixel = [&](const Run& run, std::uint32_t k) {
    const auto x = static_cast<std::uint64_t>(run.x + run.dx * static_cast<std::int32_t>(k));
    const auto y = static_cast<std::uint64_t>(run.y + run.dy * static_cast<std::int32_t>(k));
    return y * w + x;
  };
  for (const Run& run : candidates) {
    bool adds = false;
    for (std::uint32_t k = 0; k < run.count && !adds; ++k) adds = !at.contains(pixel(run, k));
    if (!adds) continue;
    const auto r = static_cast<std::uint16_t>(plan.runs.size());
    plan.runs.push_back(run);
    for (std::uint32_t k = 0; k < run.count; ++k) at.try_emplace(pixel(run, k), r, 4 * k);
  }
  bool found = true;
  for_each_sample(w, h, 4 * w * h, [&](int, std::uint64_t p) {
    for (std::uint64_t q = p; q < p + 3; ++q) {
      auto it = at.find(q / 4);
      if (it == at.end()) return found = false;
      plan.refs.push_back(
          LinePlan::Ref{it->second.first, static_cast<std::uint32_t>(it->second.second + q % 4)});
    }
    return true;
  });
  if (!found) return std::nullopt;  // cannot happen: every byte the lines read is in a run
  return plan;
}

std::array<std::uint8_t, 3> sample_colour(const LinePlan& plan,
                                          const std::vector<const std::uint8_t*>& runs) {
  std::uint64_t sums[4][3] = {};
  const LinePlan::Ref* ref = plan.refs.data();
  for (int line = 0; line < 4; ++line) {
    for (std::uint64_t i = 0; i < plan.n; ++i, ref += 3) {
      sums[line][2] += runs[ref[0].run][ref[0].offset];  // blue
      sums[line][1] += runs[ref[1].run][ref[1].offset];  // green
      sums[line][0] += runs[ref[2].run][ref[2].offset];  // red
    }
  }
  return colour_from_sums(sums, plan.n);
}

std::vector<x11::Rect> sample_tiles(std::uint64_t w, std::uint64_t h, std::uint64_t max_area) {
  std::vector<x11::Rect> tiles;
  const std::uint64_t stride = 4 * w;
  auto covered = [&](std::int32_t row, std::int32_t col) {
    for (const auto& t : tiles)
      if (row >= t.top && row < t.bottom && col >= t.left && col < t.right) return true;
    return false;
  };
  std::optional<x11::Rect> cur;
  int cur_line = -1;
  for_each_sample(w, h, 4 * w * h, [&](int line, std::uint64_t p) {
    if (line != cur_line && cur) {
      tiles.push_back(*cur);
      cur.reset();
    }
    cur_line = line;
    for (std::uint64_t q = p; q < p + 3; ++q) {
      const auto row = static_cast<std::int32_t>(q / stride),
                 col = static_cast<std::int32_t>((q % stride) / 4);
      if (covered(row, col)) continue;
      if (!cur) {
        cur = x11::Rect{col, row, col + 1, row + 1};
        continue;
      }
      const x11::Rect grown{std::min(cur->left, col), std::min(cur->top, row),
                            std::max(cur->right, col + 1), std::max(cur->bottom, row + 1)};
      if (static_cast<std::uint64_t>(grown.right - grown.left) *
              static_cast<std::uint64_t>(grown.bottom - grown.top) >
          max_area) {
        tiles.push_back(*cur);
        cur = x11::Rect{col, row, col + 1, row + 1};
      } else {
        cur = grown;
      }
    }
    return true;
  });
  if (cur) tiles.push_back(*cur);
  return tiles;
}

ScreenState::ScreenState(CaptureOptions options)
    : options_(std::move(options)), stall_(options_.stall_limit, [limit = options_.stall_limit] {
        rt::println("screen capture: the display server has not answered for " +
                    std::to_string(limit.count()) + " ms; no screen colour until it does");
      }) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  worker_ = std::thread([this] { screen_sync_worker(); });
}

ScreenState::~ScreenState() {
  quit_ = true;
  wake();
  worker_.join();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void ScreenState::wake() {
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0) [[maybe_unused]]
    auto n = write(wake_fd_, &one, sizeof one);
}

bool ScreenState::running() const {
  std::lock_guard l(running_mu_);
  return running_;
}

bool ScreenState::capturing() const {
  std::lock_guard slot(slot_mu_);
  return capture_.has_value();
}

void ScreenState::select_screen(std::uint64_t mode, std::uint64_t index) {
  std::uint64_t generation;
  {
    std::lock_guard l(selection_mu_);
    generation = ++generation_;
    pending_.reset();
  }
  attempt(mode, index, generation);
  wake();
}

void ScreenState::stop_screen() {
  {
    std::lock_guard l(selection_mu_);
    ++generation_;  // ends a pending selection
    pending_.reset();
  }
  wake();
  StallWatch::Scope waits(stall_);
  // The slot first, then the flag: a selection that holds the slot finishes before this switches
  // it off, so sampling is never left on with nothing captured.
  std::lock_guard slot(slot_mu_);
  {
    std::lock_guard l(running_mu_);
    running_ = false;
  }
  capture_.reset();
  dues_.clear();
}

void ScreenState::attempt(std::uint64_t mode, std::uint64_t index, std::uint64_t generation) {
  auto current = [&] {
    std::lock_guard l(selection_mu_);
    return generation == generation_;
  };
  StallWatch::Scope waits(stall_);
  std::lock_guard slot(slot_mu_);
  // A later selection or stop wins, and this one must not switch off what it started.
  if (!current()) return;
  {
    std::lock_guard l(running_mu_);
    running_ = false;
  }
  capture_.reset();  // the reads in flight go with it
  dues_.clear();
  if (mode == 1) {
    std::lock_guard l(index_mu_);
    screen_index_ = index;
  }
  auto outputs = list_screen_outputs(options_);
  if (!outputs) {
    rt::println("CAPTURE SCREEN EEEErrr EEEErrr  " + debug(outputs.error()));
    return;
  }
  std::optional<ScreenOutput> chosen;
  {
    std::lock_guard l(index_mu_);
    if (screen_index_ < outputs.value().size()) chosen = std::move(outputs.value()[screen_index_]);
  }
  outputs.value().clear();  // the others
  if (!chosen) {
    rt::println("GET DISPLAY  ERERRRRRRRRRR");
    std::lock_guard l(selection_mu_);
    if (generation == generation_)
      pending_ = Pending{generation, mode, index,
                         std::chrono::steady_clock::now() + std::chrono::milliseconds(300)};
    return;
  }
  auto capture = new_screen_capture(std::move(*chosen), options_);
  if (!capture) {
    rt::println(std::string("_________eeeeee   ") + text(capture.error()));
    return;
  }
  auto& cap = capture.value();
  // Only the sampled pixels are read; a display too small to sample reads one pixel, to see
  // changes by.
  auto plan = line_plan(static_cast<std::uint64_t>(capture_width(cap)),
                        static_cast<std::uint64_t>(capture_height(cap)));
  auto runs =
      plan && !plan->runs.empty() ? plan->runs : std::vector<x11::Grabber::Run>{{0, 0, 1, 0, 1}};
  auto set = set_capture_runs(cap, std::move(runs));
  if (!set) {
    rt::println(std::string("_________eeeeee   ") + text(set.error()));
    return;
  }
  if (!current()) return;
  capture_ = std::move(cap);
  plan_ = std::move(plan);
  {
    std::lock_guard l(running_mu_);
    running_ = true;
  }
  rt::println("screen start");
}

void ScreenState::sample_screen_colour() {
  using clock = std::chrono::steady_clock;
  const auto tick = std::chrono::milliseconds(30);
  std::unique_lock slot(slot_mu_);
  if (!capture_) {
    rt::println("NOENOENOENOENOENONEONEONEON  GET RGBBBBBB");
    dues_.clear();
    return;
  }
  auto& cap = *capture_;
  // With SYNC each read is sent as soon as it is planned, for the server to carry out at its
  // time; without it, it is sent when due.
  const bool delayed = capture_can_delay(cap);
  CaptureResult<bool> result = true;
  auto plan_read = [&](clock::time_point at) {
    dues_.push_back(at);
    if (delayed && result) result = start_desktop_runs(cap, at);
  };
  {
    StallWatch::Scope waits(stall_);
    if (dues_.empty()) {
      // Nothing planned: has the display changed since the last read? Never two reads within a
      // tick.
      result = desktop_changed(cap);
      if (result && result.value()) plan_read(std::max(clock::now(), last_read_ + tick));
    }
    if (result && !dues_.empty() && clock::now() >= dues_.front()) {
      if (!delayed) result = start_desktop_runs(cap, std::nullopt);
      last_read_ = delayed ? dues_.front() : clock::now();
      dues_.erase(dues_.begin());
      if (result) result = finish_desktop_runs(cap, runs_);
      if (result) {
        if (plan_) {
          const auto colour = sample_colour(*plan_, runs_);
          tx_.send_with([&](ScreenColour& v) { v.assign(colour.begin(), colour.end()); });
        }
      }
    }
    // While it keeps changing, reads stay planned a tick apart: with SYNC two at a time, so the
    // server, which holds back our requests until the first one's time, takes the next ones in
    // without being woken for them.
    const bool changing = result && result.value();
    if (changing) {
      while (dues_.size() < (delayed ? 2u : 1u))
        plan_read((dues_.empty() ? last_read_ : dues_.back()) + tick);
    }
  }
  if (result || result.error() == CaptureErrorKind::WouldBlock) return;  // WouldBlock: unchanged
  dues_.clear();
  rt::println(std::string("________________ ") + text(result.error()));
  slot.unlock();
  stop_screen();
  select_screen(0, 0);  // reopens the remembered display
}

// Samples at most once per 30 ms tick, and only when there is something to look at: between
// changes it sleeps on the display connection, so a still desktop or sampling switched off costs
// no wake-ups at all. While the display keeps changing, the server itself is asked to read at
// the next tick, so each pass costs one wake-up: for the answer.
void ScreenState::screen_sync_worker() {
  using clock = std::chrono::steady_clock;
  const auto slack = std::chrono::milliseconds(2);  // for the server's answer to be there
  while (!quit_) {
    std::optional<clock::time_point> wake_at;
    int fd = -1;
    bool on;
    {
      std::lock_guard l(running_mu_);
      on = running_;
    }
    {
      std::lock_guard slot(slot_mu_);
      if (on && capture_) {
        if (!dues_.empty()) {
          wake_at =
              dues_.front() + (capture_can_delay(*capture_) ? slack : std::chrono::milliseconds(0));
        } else if (capture_change_pending(*capture_)) {
          wake_at = clock::now();
        } else {
          fd = capture_fd(*capture_);
        }
      }
    }
    {
      std::lock_guard l(selection_mu_);
      if (pending_ && pending_->generation == generation_ && (!wake_at || pending_->due < *wake_at))
        wake_at = pending_->due;
    }
    int timeout = -1;
    if (wake_at) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(*wake_at - clock::now()).count();
      timeout = static_cast<int>(std::max<long long>(0, ms + 1));
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd, POLLIN, 0}};
    if (timeout != 0 && ::poll(fds, fd >= 0 ? 2 : 1, timeout) > 0 && (fds[0].revents & POLLIN))
      drain_wake(wake_fd_);
    if (quit_) return;

    std::optional<Pending> due;
    {
      std::lock_guard l(selection_mu_);
      if (pending_ && pending_->generation == generation_ && clock::now() >= pending_->due) {
        due = pending_;
        pending_.reset();
      }
    }
    if (due) attempt(due->mode, due->index, due->generation);
    {
      std::lock_guard l(running_mu_);
      on = running_;
    }
    if (on) sample_screen_colour();
  }
}

ScreenState& screen_state() {
  // Never destroyed: its worker runs until the process ends, also through exit().
  static ScreenState& state = *new ScreenState();
  return state;
}

void select_screen(std::uint64_t mode, std::uint64_t index) {
  screen_state().select_screen(mode, index);
}
void stop_screen() { screen_state().stop_screen(); }
rt::WatchReceiver<ScreenColour> screen_colour_receiver() { return screen_state().subscribe(); }

}  // namespace zq_screen
