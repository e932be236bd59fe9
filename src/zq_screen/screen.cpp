#include "zq_screen/screen.hpp"

#include <algorithm>
#include <string>

#include "rt/println.hpp"

namespace zq_screen {

namespace {

// The four sample lines of a width x height image of `length` bytes (rows of 4 x width bytes):
// A the diagonal of the centred square 50 pixels in from its edges, B line A's offsets counted
// from the end of the image, C the centre column, D the centre row. Calls visit(line, offset)
// for every sample; false when the image is too small to have them.
template <class Visit>
bool for_each_sample(std::uint64_t w, std::uint64_t h, std::uint64_t length, Visit&& visit) {
  const std::uint64_t m = std::min(w, h);
  if (m < 100) return false;  // no sampling geometry; n would wrap around
  const std::uint64_t n = m - 100;
  const std::uint64_t x0 = (w - m + 100) / 2, y0 = (h - m + 100) / 2, stride = 4 * w;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t a = (y0 + i) * stride + 4 * x0 + 4 * i;
    if (a > length || length - a < 4) return false;
    if (!visit(0, a) || !visit(1, length - 4 - a) || !visit(2, (y0 + i) * stride + 4 * (w / 2)) ||
        !visit(3, 4 * x0 + (h * stride) / 2 + 4 * i))
      return false;
  }
  return true;
}

std::uint8_t line_mean(std::uint64_t sum, std::uint64_t n) {
  if (n == 0) return 0;
  const float mean = static_cast<float>(sum) / static_cast<float>(n);
  return static_cast<std::uint8_t>(std::clamp(mean, 0.0f, 255.0f));
}

}  // namespace

std::optional<std::array<std::uint8_t, 3>> sample_colour(const FrameView& frame) {
  std::uint64_t sums[4][3] = {};  // per line: red, green, blue
  const bool ok = for_each_sample(frame.width, frame.height, frame.length, [&](int line, std::uint64_t p) {
    std::uint8_t bgr[3];
    if (!frame.read3(p, bgr)) return false;
    sums[line][0] += bgr[2];
    sums[line][1] += bgr[1];
    sums[line][2] += bgr[0];
    return true;
  });
  if (!ok) return std::nullopt;
  const std::uint64_t n = std::min(frame.width, frame.height) - 100;
  std::array<std::uint8_t, 3> out{};
  for (int ch = 0; ch < 3; ++ch) {
    unsigned total = 0;
    for (int line = 0; line < 4; ++line) total += line_mean(sums[line][ch], n);
    out[ch] = static_cast<std::uint8_t>(total / 4);
  }
  return out;
}

std::optional<x11::Rect> sample_region(std::uint64_t w, std::uint64_t h) {
  std::uint64_t top = UINT64_MAX, left = UINT64_MAX, bottom = 0, right = 0;
  const std::uint64_t stride = 4 * w;
  const bool ok = for_each_sample(w, h, 4 * w * h, [&](int, std::uint64_t p) {
    for (std::uint64_t q = p; q < p + 3; ++q) {
      const std::uint64_t row = q / stride, col = (q % stride) / 4;
      top = std::min(top, row);
      bottom = std::max(bottom, row + 1);
      left = std::min(left, col);
      right = std::max(right, col + 1);
    }
    return true;
  });
  if (!ok || bottom == 0 || bottom > h) return std::nullopt;
  return x11::Rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), static_cast<std::int32_t>(right),
                   static_cast<std::int32_t>(bottom)};
}

ScreenState::ScreenState(CaptureOptions options) : options_(std::move(options)) {
  worker_ = std::thread([this] { screen_sync_worker(); });
}

ScreenState::~ScreenState() {
  {
    std::lock_guard l(quit_mu_);
    quit_ = true;
  }
  quit_cv_.notify_all();
  worker_.join();
}

bool ScreenState::running() const {
  std::lock_guard l(running_mu_);
  return running_;
}

void ScreenState::select_screen(std::uint64_t mode, std::uint64_t index) {
  std::uint64_t generation;
  {
    std::lock_guard l(selection_mu_);
    generation = ++generation_;
    pending_.reset();
  }
  attempt(mode, index, generation);
}

void ScreenState::stop_screen() {
  {
    std::lock_guard l(selection_mu_);
    ++generation_;  // ends a pending selection
    pending_.reset();
  }
  // The slot first, then the flag: a selection that holds the slot finishes before this switches
  // it off, so sampling is never left on with nothing captured.
  std::lock_guard slot(slot_mu_);
  {
    std::lock_guard l(running_mu_);
    running_ = false;
  }
  capture_.reset();
}

void ScreenState::attempt(std::uint64_t mode, std::uint64_t index, std::uint64_t generation) {
  auto current = [&] {
    std::lock_guard l(selection_mu_);
    return generation == generation_;
  };
  std::lock_guard slot(slot_mu_);
  // A later selection or stop wins, and this one must not switch off what it started.
  if (!current()) return;
  {
    std::lock_guard l(running_mu_);
    running_ = false;
  }
  capture_.reset();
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
      pending_ = Pending{generation, mode, index, std::chrono::steady_clock::now() + std::chrono::milliseconds(300)};
    return;
  }
  auto capture = new_screen_capture(std::move(*chosen), options_);
  if (!capture) {
    rt::println(std::string("_________eeeeee   ") + text(capture.error()));
    return;
  }
  auto& cap = capture.value();
  auto region = sample_region(static_cast<std::uint64_t>(capture_width(cap)), static_cast<std::uint64_t>(capture_height(cap)));
  // Only the sampled pixels are read; a display too small to sample reads one pixel.
  auto set = set_capture_region(cap, region.value_or(x11::Rect{0, 0, 1, 1}));
  if (!set) {
    rt::println(std::string("_________eeeeee   ") + text(set.error()));
    return;
  }
  if (!current()) return;
  capture_ = std::move(cap);
  {
    std::lock_guard l(running_mu_);
    running_ = true;
  }
  rt::println("screen start");
}

void ScreenState::sample_screen_colour() {
  std::unique_lock slot(slot_mu_);
  if (!capture_) {
    rt::println("NOENOENOENOENOENONEONEONEON  GET RGBBBBBB");
    return;
  }
  auto frame = next_desktop_frame(*capture_);
  if (!frame) {
    if (frame.error() == CaptureErrorKind::WouldBlock) return;
    rt::println(std::string("________________ ") + text(frame.error()));
    slot.unlock();
    stop_screen();
    select_screen(0, 0);  // reopens the remembered display
    return;
  }
  if (auto colour = sample_colour(frame.value())) tx_.send(ScreenColour{(*colour)[0], (*colour)[1], (*colour)[2]});
}

void ScreenState::screen_sync_worker() {
  for (;;) {
    {
      std::unique_lock l(quit_mu_);
      if (quit_cv_.wait_for(l, std::chrono::milliseconds(30), [this] { return quit_; })) return;
    }
    std::optional<Pending> due;
    {
      std::lock_guard l(selection_mu_);
      if (pending_ && pending_->generation == generation_ && std::chrono::steady_clock::now() >= pending_->due) {
        due = pending_;
        pending_.reset();
      }
    }
    if (due) attempt(due->mode, due->index, due->generation);
    bool on;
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

void select_screen(std::uint64_t mode, std::uint64_t index) { screen_state().select_screen(mode, index); }
void stop_screen() { screen_state().stop_screen(); }
rt::WatchReceiver<ScreenColour> screen_colour_receiver() { return screen_state().subscribe(); }

}  // namespace zq_screen
