#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "rt/println.hpp"
#include "zq_screen/capture.hpp"
#include "zq_screen/screen.hpp"
#include "zq_screen/x_fixture.hpp"

using namespace zq_screen;
using namespace screen_test;
using namespace std::chrono_literals;
using Colour = std::array<std::uint8_t, 3>;

namespace {

TEST(CaptureErrorKindTest, TextsAndDebugForms) {
  const struct {
    CaptureErrorKind kind;
    const char* text;
    const char* debug;
  } cases[] = {
      {CaptureErrorKind::ConnectionReset, "connection reset", "Kind(ConnectionReset)"},
      {CaptureErrorKind::TimedOut, "timed out", "Kind(TimedOut)"},
      {CaptureErrorKind::InvalidData, "invalid data", "Kind(InvalidData)"},
      {CaptureErrorKind::PermissionDenied, "permission denied", "Kind(PermissionDenied)"},
      {CaptureErrorKind::ConnectionRefused, "connection refused", "Kind(ConnectionRefused)"},
      {CaptureErrorKind::Interrupted, "operation interrupted", "Kind(Interrupted)"},
      {CaptureErrorKind::ConnectionAborted, "connection aborted", "Kind(ConnectionAborted)"},
      {CaptureErrorKind::WouldBlock, "operation would block", "Kind(WouldBlock)"},
      {CaptureErrorKind::Other, "other error", "Kind(Other)"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(text(c.kind), c.text);
    EXPECT_EQ(debug(c.kind), c.debug);
  }
}

// A synthetic BGRX image with helpers to paint it.
struct Image {
  std::uint64_t w, h;
  std::vector<std::uint8_t> px;
  Image(std::uint64_t w, std::uint64_t h) : w(w), h(h), px(4 * w * h, 0) {}
  void set(std::uint64_t x, std::uint64_t y, Colour rgb) {
    auto* p = &px[(y * w + x) * 4];
    p[0] = rgb[2];
    p[1] = rgb[1];
    p[2] = rgb[0];
  }
  void fill(std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1, Colour rgb) {
    for (auto y = y0; y < y1; ++y)
      for (auto x = x0; x < x1; ++x) set(x, y, rgb);
  }
  FrameView view() const {
    FrameView v;
    v.tiles.push_back({x11::Rect{0, 0, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h)},
                       px.data(), 4 * w});
    v.width = w;
    v.height = h;
    v.length = px.size();
    return v;
  }
};

TEST(SampleColourTest, GeometryOfTheFourLines) {
  const Colour c{200, 100, 40};
  const struct {
    const char* name;
    std::uint64_t w, h;
    int paint;  // 0 all, 1 column w/2, 2 row h/2, 3 top-left quarter
    std::optional<Colour> expected;
  } cases[] = {
      {"solid 1920x1080", 1920, 1080, 0, c},
      // Only line C sees the centre column; A, B and D cross it once, which truncates to 0.
      {"column 960", 1920, 1080, 1, Colour{50, 25, 10}},
      {"row 540", 1920, 1080, 2, Colour{50, 25, 10}},
      // A and B are each half inside the quarter, C and D miss it.
      {"top-left quarter", 1920, 1080, 3, Colour{50, 25, 10}},
      {"column 1280 of 2560x1440", 2560, 1440, 1, Colour{50, 25, 10}},
      {"column 540 of portrait 1080x1920", 1080, 1920, 1, Colour{50, 25, 10}},
      // Line D starts 2 bytes into a pixel: it reads red, the unused byte and the next blue.
      {"odd 1001x1001", 1001, 1001, 0, Colour{160, 75, 80}},
      {"smaller side exactly 100: no samples", 100, 300, 0, Colour{0, 0, 0}},
      {"smaller side 99: nothing", 300, 99, 0, std::nullopt},
      {"zero size: nothing", 0, 0, 0, std::nullopt},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Image img(t.w, t.h);
    switch (t.paint) {
      case 0: img.fill(0, 0, t.w, t.h, c); break;
      case 1: img.fill(t.w / 2, 0, t.w / 2 + 1, t.h, c); break;
      case 2: img.fill(0, t.h / 2, t.w, t.h / 2 + 1, c); break;
      case 3: img.fill(0, 0, t.w / 2, t.h / 2, c); break;
    }
    EXPECT_EQ(sample_colour(img.view()), t.expected);
  }
}

TEST(SampleColourTest, ReadsOnlyTheCapturedTiles) {
  Image whole(1920, 1080);
  whole.fill(0, 0, 960, 1080, Colour{200, 0, 100});
  whole.fill(960, 0, 1920, 1080, Colour{0, 100, 51});
  const auto expected = sample_colour(whole.view());
  ASSERT_EQ(expected, (Colour{75, 62, 69}));

  // Captured tiles = what the lines read: the same colour as from the whole image.
  for (std::uint64_t max_area : {4096u, 1u << 30}) {
    SCOPED_TRACE(max_area);
    const auto rects = sample_tiles(1920, 1080, max_area);
    ASSERT_FALSE(rects.empty());
    std::vector<std::vector<std::uint8_t>> pixels;
    FrameView v = whole.view();
    v.tiles.clear();
    std::uint64_t area = 0;
    for (const auto& r : rects) {
      const std::uint64_t rw = r.right - r.left, rh = r.bottom - r.top;
      area += rw * rh;
      EXPECT_LE(rw * rh, max_area);
      auto& part = pixels.emplace_back(4 * rw * rh);
      for (std::uint64_t y = 0; y < rh; ++y)
        std::copy_n(&whole.px[((y + r.top) * 1920 + r.left) * 4], 4 * rw, &part[y * 4 * rw]);
    }
    for (std::size_t i = 0; i < rects.size(); ++i)
      v.tiles.push_back({rects[i], pixels[i].data(),
                         4 * static_cast<std::uint64_t>(rects[i].right - rects[i].left)});
    EXPECT_EQ(sample_colour(v), expected);
    if (max_area == 4096)
      EXPECT_LT(area, 200000u);  // far less than the 980 x 980 square
    else
      EXPECT_EQ(rects.size(), 1u);  // one box: B retraces A, and C and D lie inside it

    // A tile one row short: the pass is skipped rather than reading past it.
    v.tiles.back().rect.bottom -= 1;
    if (v.tiles.back().rect.bottom == v.tiles.back().rect.top)
      v.tiles.back().rect.right = v.tiles.back().rect.left;
    EXPECT_EQ(sample_colour(v), std::nullopt);
  }
  // An image shorter than the lines need (a rotated output can map fewer rows).
  FrameView shortv = whole.view();
  shortv.length = 4 * 1920 * 500;
  EXPECT_EQ(sample_colour(shortv), std::nullopt);
  EXPECT_TRUE(sample_tiles(99, 500).empty());
}

TEST(ListScreenOutputsTest, ScreensAreAdaptersAndMonitorsOutputs) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr)
      << "DISPLAY is not set (scripts/test-services starts Xvfb)";
  auto list = list_screen_outputs({});
  ASSERT_TRUE(list);
  const auto& outs = list.value();
  ASSERT_EQ(outs.size(),
            3u);  // LEFT, RIGHT, then screen 1; the automatic whole-screen monitor skipped
  EXPECT_EQ(outs[0].adapter, 0u);
  EXPECT_EQ(outs[0].monitor.name, "LEFT");
  EXPECT_EQ(outs[0].monitor.rect, (x11::Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(outs[1].monitor.name, "RIGHT");
  EXPECT_EQ(outs[1].monitor.rect, (x11::Rect{1920, 0, 3840, 1080}));
  EXPECT_EQ(outs[2].adapter, 1u);
  EXPECT_EQ(outs[2].monitor.rect, (x11::Rect{0, 0, 1280, 720}));

  auto none = list_screen_outputs({.display = ":65000"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), CaptureErrorKind::Other);
}

// A private two-monitor server: screen 0 is 3840x1080 as LEFT and RIGHT.
class OwnServer : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-screen", "0", "3840x1080x24"};
    args.insert(args.end(), extra.begin(), extra.end());
    xvfb_ = std::make_unique<OwnXvfb>(args);
    ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";
    painter_ = std::make_unique<Painter>(xvfb_->display());
    ASSERT_TRUE(painter_->ok());
    painter_->set_monitor("LEFT", 0, 0, 1920, 1080);
    painter_->set_monitor("RIGHT", 1920, 0, 1920, 1080);
  }
  std::unique_ptr<OwnXvfb> xvfb_;
  std::unique_ptr<Painter> painter_;
};

struct ShmCase {
  const char* name;
  bool server_shm, allow_shm, expect_shm;
};
class CaptureLayerTest : public OwnServer, public ::testing::WithParamInterface<ShmCase> {};

TEST_P(CaptureLayerTest, NewFramesOnlyWhenTheOutputChanges) {
  const auto& p = GetParam();
  start(p.server_shm ? std::vector<std::string>{}
                     : std::vector<std::string>{"-extension", "MIT-SHM"});
  const CaptureOptions opts{xvfb_->display(), p.allow_shm};
  auto list = list_screen_outputs(opts);
  ASSERT_TRUE(list);
  ASSERT_EQ(list.value().size(), 2u);
  auto cap = new_screen_capture(std::move(list.value()[1]), opts);
  ASSERT_TRUE(cap) << text(cap.error());
  auto& c = cap.value();
  EXPECT_EQ(capture_width(c), 1920);
  EXPECT_EQ(capture_height(c), 1080);
  EXPECT_EQ(capture_uses_shm(c), p.expect_shm);

  // The state at opening is never handed out.
  auto f = next_desktop_frame(c);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), CaptureErrorKind::WouldBlock);

  // A change on the other monitor is not a new frame of this one.
  painter_->fill(0, 0, 1920, 1080, 0x112233);
  f = next_desktop_frame(c);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), CaptureErrorKind::WouldBlock);

  painter_->fill(1920, 0, 1920, 1080, 0xc86428);
  painter_->fill(1920 + 5, 7, 1, 1, 0x010203);
  f = next_desktop_frame(c);
  ASSERT_TRUE(f);
  std::uint8_t bgr[3];
  ASSERT_TRUE(f.value().read3(0, bgr));
  EXPECT_EQ(bgr[0], 0x28);
  EXPECT_EQ(bgr[1], 0x64);
  EXPECT_EQ(bgr[2], 0xc8);
  ASSERT_TRUE(f.value().read3(7 * 4 * 1920 + 5 * 4, bgr));
  EXPECT_EQ(bgr[2], 1);
  EXPECT_EQ(bgr[1], 2);
  EXPECT_EQ(bgr[0], 3);

  f = next_desktop_frame(c);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), CaptureErrorKind::WouldBlock);

  // Regions: pixels outside them are not offered.
  ASSERT_TRUE(set_capture_regions(c, {x11::Rect{10, 10, 20, 20}, x11::Rect{100, 200, 101, 300}}));
  EXPECT_EQ(set_capture_regions(c, {x11::Rect{0, 0, 1921, 10}}).error(),
            CaptureErrorKind::InvalidData);
  painter_->fill(1920, 0, 1920, 1080, 0x00ff00);
  painter_->fill(1920 + 100, 250, 1, 1, 0x0000ff);
  f = next_desktop_frame(c);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f.value().read3(0, bgr));
  ASSERT_TRUE(f.value().read3(15 * 4 * 1920 + 15 * 4, bgr));
  EXPECT_EQ(bgr[1], 0xff);
  ASSERT_TRUE(f.value().read3(250 * 4 * 1920 + 100 * 4, bgr));
  EXPECT_EQ(bgr[0], 0xff);
  EXPECT_EQ(bgr[1], 0);

  // The monitor's geometry changes under the capture.
  painter_->move_monitor("RIGHT", 1920, 0, 1600, 900);
  f = next_desktop_frame(c);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), CaptureErrorKind::ConnectionReset);
}

INSTANTIATE_TEST_SUITE_P(Modes, CaptureLayerTest,
                         ::testing::Values(ShmCase{"Shm", true, true, true},
                                           ShmCase{"ServerWithoutShm", false, true, false},
                                           ShmCase{"ShmSwitchedOff", true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Puts `px` (BGRX rows of 4 x w bytes, fourth bytes included) at (x, y) of screen 0's root
// window, and reads the rectangle back whole.
std::vector<std::uint8_t> put_and_read(const std::string& display, int x, int y, int w, int h,
                                       std::vector<std::uint8_t> px) {
  Display* d = XOpenDisplay(display.c_str());
  const Window root = DefaultRootWindow(d);
  XImage* img =
      XCreateImage(d, DefaultVisual(d, 0), 24, ZPixmap, 0, reinterpret_cast<char*>(px.data()),
                   static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 4 * w);
  XPutImage(d, root, DefaultGC(d, 0), img, 0, 0, x, y, static_cast<unsigned>(w),
            static_cast<unsigned>(h));
  img->data = nullptr;  // ours
  XDestroyImage(img);
  XImage* back = XGetImage(d, root, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                           AllPlanes, ZPixmap);
  std::vector<std::uint8_t> out(4 * static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (int row = 0; row < h; ++row)
    std::memcpy(&out[4 * static_cast<std::size_t>(row) * static_cast<std::size_t>(w)],
                back->data + row * back->bytes_per_line, 4 * static_cast<std::size_t>(w));
  XDestroyImage(back);
  XCloseDisplay(d);
  return out;
}

// Each pass reads only the pixels of the four lines (through RENDER, or through squares along
// them without it; through shared memory or not) and gives the colour of the whole image, for sizes whose lines fall
// differently: even; odd both ways, where line D starts inside a pixel and reads its fourth
// byte; portrait; and a monitor away from the screen's origin.
TEST_F(OwnServer, LinePixelsGiveTheColourOfTheWholeImage) {
  start();
  painter_->set_monitor("ODD", 7, 3, 1001, 1001);
  painter_->set_monitor("TALL", 1100, 40, 601, 1000);
  auto names = list_screen_outputs({xvfb_->display()});
  ASSERT_TRUE(names);
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (const std::string monitor : {"RIGHT", "ODD", "TALL"}) {
    for (const auto& [shm, render] :
         {std::pair{true, true}, std::pair{true, false}, std::pair{false, true}}) {
      SCOPED_TRACE(monitor + (shm ? " shm" : " getimage") + (render ? " render" : " squares"));
      const CaptureOptions opts{xvfb_->display(), shm, render};
      auto list = list_screen_outputs(opts);
      ASSERT_TRUE(list);
      auto out = std::find_if(list.value().begin(), list.value().end(),
                              [&](const auto& o) { return o.monitor.name == monitor; });
      ASSERT_NE(out, list.value().end());
      const x11::Rect r = out->monitor.rect;
      const int w = r.right - r.left, h = r.bottom - r.top;
      auto cap = new_screen_capture(std::move(*out), opts);
      ASSERT_TRUE(cap);
      auto plan = line_plan(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h));
      ASSERT_TRUE(plan);
      ASSERT_TRUE(set_capture_runs(cap.value(), plan->runs));

      // Every pixel known and different; on the middle rows the fourth byte is all ones and
      // green none, so a line D that misread fourth bytes would show.
      std::vector<std::uint8_t> px(4 * static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
      for (auto& b : px) b = static_cast<std::uint8_t>(next() >> 24);
      for (int row = h / 2 - 1; row <= h / 2 + 1; ++row)
        for (int col = 0; col < w; ++col) {
          px[4 * (static_cast<std::size_t>(row) * static_cast<std::size_t>(w) +
                  static_cast<std::size_t>(col)) +
             1] = 0;
          px[4 * (static_cast<std::size_t>(row) * static_cast<std::size_t>(w) +
                  static_cast<std::size_t>(col)) +
             3] = 0xff;
        }
      const auto shown = put_and_read(xvfb_->display(), r.left, r.top, w, h, std::move(px));
      FrameView whole;
      whole.tiles.push_back(
          {x11::Rect{0, 0, w, h}, shown.data(), 4 * static_cast<std::uint64_t>(w)});
      whole.width = static_cast<std::uint64_t>(w);
      whole.height = static_cast<std::uint64_t>(h);
      whole.length = shown.size();
      const auto expected = sample_colour(whole);
      ASSERT_TRUE(expected);

      std::vector<const std::uint8_t*> runs;
      ASSERT_TRUE(next_desktop_runs(cap.value(), runs));
      ASSERT_EQ(runs.size(), plan->runs.size());
      // Each run holds exactly the pixels on its line (every pixel differs, so a shifted, swapped
      // or short read shows): blue, green and red everywhere, the fourth byte too in a row.
      for (std::size_t i = 0; i < plan->runs.size(); ++i) {
        const auto& run = plan->runs[i];
        std::size_t wrong = 0;
        for (std::uint32_t k = 0; k < run.count; ++k) {
          const std::int64_t x = run.x + static_cast<std::int64_t>(k) * run.dx,
                             y = run.y + static_cast<std::int64_t>(k) * run.dy;
          ASSERT_TRUE(x >= 0 && x < w && y >= 0 && y < h)
              << "run " << i << " leaves the image at " << k;
          const std::uint8_t* want =
              &shown[4 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                          static_cast<std::size_t>(x))];
          const std::uint8_t* got = runs[i] + 4 * static_cast<std::size_t>(k);
          const std::size_t bytes = (run.dx == 1 && run.dy == 0) ? 4 : 3;
          if (std::memcmp(want, got, bytes) != 0) ++wrong;
        }
        EXPECT_EQ(wrong, 0u) << "run " << i << " (" << run.x << "," << run.y << " step " << run.dx
                             << "," << run.dy << " count " << run.count << ")";
      }
      EXPECT_EQ(sample_colour(*plan, runs), *expected);
      // Nothing changed since: no new image.
      auto again = next_desktop_runs(cap.value(), runs);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), CaptureErrorKind::WouldBlock);
    }
  }
}

std::optional<ScreenColour> wait_colour(rt::WatchReceiver<ScreenColour>& rx,
                                        std::chrono::milliseconds limit = 5000ms) {
  if (!eventually([&] { return rx.has_changed(); }, limit)) return std::nullopt;
  return rx.get_and_mark_seen();
}

// The colour once publications stop (one change can be seen as more than one new image, e.g. two
// fills that land in separate ticks).
std::optional<ScreenColour> settled_colour(rt::WatchReceiver<ScreenColour>& rx) {
  auto colour = wait_colour(rx);
  while (colour) {
    auto more = wait_colour(rx, 300ms);
    if (!more) break;
    colour = more;
  }
  return colour;
}

std::size_t count(const rt::LineCapture& lines, std::string_view line) {
  auto all = lines.lines();
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
}

class ScreenStateTest : public OwnServer {};

TEST_F(ScreenStateTest, PublishesTheColourOfTheSelectedDisplay) {
  start();
  rt::LineCapture lines;
  ScreenState s(CaptureOptions{xvfb_->display()});
  auto rx = s.subscribe();
  s.select_screen(1, 1);
  EXPECT_TRUE(lines.contains("screen start"));
  EXPECT_TRUE(s.running());

  painter_->fill(1920, 0, 1920, 1080, 0x0ac81e);
  EXPECT_EQ(settled_colour(rx), (ScreenColour{10, 200, 30}));

  // Left half one colour, right half another: the lines' means are averaged.
  painter_->fill(1920, 0, 960, 1080, 0xc80064);
  painter_->fill(1920 + 960, 0, 960, 1080, 0x006433);
  EXPECT_EQ(settled_colour(rx), (ScreenColour{75, 62, 69}));

  // Every new image is published, also when its colour is the same.
  painter_->fill(1920, 0, 960, 1080, 0xc80064);
  EXPECT_EQ(settled_colour(rx), (ScreenColour{75, 62, 69}));

  // A still desktop (or a change on the other display) publishes nothing.
  painter_->fill(0, 0, 1920, 1080, 0xffffff);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(rx.has_changed());

  // A receiver taken later still sees the newest colour.
  auto late = s.subscribe();
  EXPECT_TRUE(late.has_changed());
  EXPECT_EQ(late.get(), (ScreenColour{75, 62, 69}));

  s.stop_screen();
  s.stop_screen();
  EXPECT_FALSE(s.running());
  painter_->fill(1920, 0, 1920, 1080, 0x123456);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(rx.has_changed());
}

// A display that keeps changing keeps being sampled: each change is made at another moment of
// the sampling tick (the server carries it out at a chosen time), and its colour must come.
// Changes about two ticks apart land, now and then, while the last read planned (one that found
// nothing new) is being taken in; such a change must start the next pass like any other.
TEST_F(ScreenStateTest, EveryChangeIsPublishedWhateverMomentOfTheTickItComesAt) {
  start();
  ScreenState s(CaptureOptions{xvfb_->display()});
  auto rx = s.subscribe();
  s.select_screen(1, 1);
  ASSERT_TRUE(s.running());
  const std::uint32_t rgb[2] = {0x0000ff, 0xff0000};
  const ScreenColour colour[2] = {{0, 0, 255}, {255, 0, 0}};
  for (int i = 0; i < 40; ++i) {
    const auto after = std::chrono::milliseconds(50 + (i * 7) % 21);
    ASSERT_TRUE(painter_->fill_after(after, 1920, 0, 1920, 1080, rgb[i % 2]))
        << "the server has no SERVERTIME";
    const bool seen =
        eventually([&] { return rx.has_changed() && rx.get_and_mark_seen() == colour[i % 2]; });
    ASSERT_TRUE(seen) << "change " << i << " (" << after.count()
                      << " ms after the last colour) was never published";
  }
}

TEST_F(ScreenStateTest, ModeZeroUsesTheRememberedIndex) {
  start();
  rt::LineCapture lines;
  ScreenState s(CaptureOptions{xvfb_->display()});
  auto rx = s.subscribe();
  s.select_screen(0, 1);  // index 0 at first
  ASSERT_TRUE(s.running());
  painter_->fill(0, 0, 1920, 1080, 0x102030);
  EXPECT_EQ(settled_colour(rx), (ScreenColour{16, 32, 48}));
}

TEST_F(ScreenStateTest, MissingDisplayIsRetriedOffTheCallersThreadUntilCancelled) {
  start();
  rt::LineCapture lines;
  ScreenState s(CaptureOptions{xvfb_->display()});
  auto rx = s.subscribe();
  const std::string_view missing = "GET DISPLAY  ERERRRRRRRRRR";

  s.select_screen(1, 2);  // returns after one attempt
  EXPECT_EQ(count(lines, missing), 1u);
  EXPECT_FALSE(s.running());
  EXPECT_TRUE(eventually([&] { return count(lines, missing) >= 3; }));
  s.stop_screen();
  const auto after_stop = count(lines, missing);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(count(lines, missing), after_stop);
  EXPECT_FALSE(lines.contains("screen start"));

  // A later selection supersedes a pending one, which then never switches it off.
  s.select_screen(1, 2);
  s.select_screen(1, 0);
  ASSERT_TRUE(s.running());
  const auto before = count(lines, missing);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(count(lines, missing), before);
  EXPECT_TRUE(s.running());

  // The display appears while the selection is pending: sampling starts on it.
  s.select_screen(1, 2);
  EXPECT_FALSE(s.running());
  painter_->set_monitor("EXTRA", 0, 0, 640, 480);
  ASSERT_TRUE(eventually([&] { return s.running(); }));
  auto list = list_screen_outputs({xvfb_->display()});
  ASSERT_TRUE(list);
  ASSERT_EQ(list.value().size(), 3u);
  const auto& extra = list.value()[2].monitor;
  painter_->fill(extra.rect.left, extra.rect.top, extra.rect.right - extra.rect.left,
                 extra.rect.bottom - extra.rect.top, 0x405060);
  EXPECT_EQ(settled_colour(rx), (ScreenColour{64, 80, 96}));
}

TEST(ScreenStateSharedDisplay, IndexBeyondTheListOnTheTestDisplay) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr)
      << "DISPLAY is not set (scripts/test-services starts Xvfb)";
  rt::LineCapture lines;
  ScreenState s;
  s.select_screen(1, 3);  // LEFT, RIGHT and screen 1 are 0 to 2
  EXPECT_TRUE(eventually([&] { return count(lines, "GET DISPLAY  ERERRRRRRRRRR") >= 2; }));
  EXPECT_FALSE(s.running());
  s.stop_screen();
}

TEST_F(ScreenStateTest, GeometryChangeReopensTheDisplay) {
  start();
  rt::LineCapture lines;
  ScreenState s(CaptureOptions{xvfb_->display()});
  auto rx = s.subscribe();
  s.select_screen(1, 1);
  ASSERT_TRUE(s.running());
  painter_->move_monitor("RIGHT", 1920, 0, 1280, 720);
  ASSERT_TRUE(eventually([&] { return lines.contains("________________ connection reset"); }));
  ASSERT_TRUE(eventually([&] { return count(lines, "screen start") == 2; }));
  EXPECT_TRUE(s.running());
  painter_->fill(1920, 0, 1280, 720, 0x778899);
  EXPECT_EQ(settled_colour(rx), (ScreenColour{0x77, 0x88, 0x99}));
}

TEST_F(ScreenStateTest, SmallDisplays) {
  start();
  painter_->set_monitor("HUNDRED", 0, 0, 100, 200);
  painter_->set_monitor("TINY", 200, 0, 99, 300);
  auto list = list_screen_outputs({xvfb_->display()});
  ASSERT_TRUE(list);
  std::uint64_t hundred = 99, tiny = 99;
  for (std::uint64_t i = 0; i < list.value().size(); ++i) {
    if (list.value()[i].monitor.name == "HUNDRED") hundred = i;
    if (list.value()[i].monitor.name == "TINY") tiny = i;
  }
  rt::LineCapture lines;
  ScreenState s(CaptureOptions{xvfb_->display()});
  auto rx = s.subscribe();

  // Smaller side under 100: sampled safely, nothing published, the worker goes on.
  s.select_screen(1, tiny);
  ASSERT_TRUE(s.running());
  painter_->fill(200, 0, 99, 300, 0xff0000);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(rx.has_changed());

  // Exactly 100: lines without samples, black.
  s.select_screen(1, hundred);
  ASSERT_TRUE(s.running());
  painter_->fill(0, 0, 100, 200, 0xff0000);
  EXPECT_EQ(settled_colour(rx), (ScreenColour{0, 0, 0}));
}

TEST_F(ScreenStateTest, LostServerLeavesSamplingOffAndTheProcessRunning) {
  start();
  rt::LineCapture lines;
  ScreenState s(CaptureOptions{xvfb_->display()});
  s.select_screen(1, 0);
  ASSERT_TRUE(s.running());
  painter_.reset();
  xvfb_->kill_server();
  ASSERT_TRUE(eventually([&] { return lines.contains("________________ connection aborted"); }));
  ASSERT_TRUE(
      eventually([&] { return lines.contains("CAPTURE SCREEN EEEErrr EEEErrr  Kind(Other)"); }));
  EXPECT_FALSE(s.running());
  s.select_screen(1, 0);
  EXPECT_EQ(count(lines, "CAPTURE SCREEN EEEErrr EEEErrr  Kind(Other)"), 2u);
}

TEST_F(ScreenStateTest, StartStopRacesNeverLeaveSamplingOnWithoutACapture) {
  start();
  rt::LineCapture lines;
  ScreenState s(CaptureOptions{xvfb_->display()});
  for (int round = 0; round < 5; ++round) {
    std::thread a([&] {
      for (int i = 0; i < 10; ++i) s.select_screen(1, static_cast<std::uint64_t>(i % 2));
    });
    std::thread b([&] {
      for (int i = 0; i < 10; ++i) {
        s.stop_screen();
        std::this_thread::sleep_for(1ms);
      }
    });
    a.join();
    b.join();
    // Both flags settle together: sampling on means a capture is held, off means none.
    EXPECT_EQ(s.running(), s.capturing());
  }
  // And a stop from a thread holding its own lock returns while the worker is busy.
  std::mutex manager_lock;
  s.select_screen(1, 1);
  {
    std::lock_guard l(manager_lock);
    s.stop_screen();
  }
  EXPECT_FALSE(s.running());
}

TEST(ScreenStateProcessWide, CreatedOnFirstUseAndIdle) {
  auto rx = screen_colour_receiver();
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(rx.get().empty());
  EXPECT_EQ(&screen_state(), &screen_state());
  stop_screen();
  EXPECT_FALSE(screen_state().running());
}

}  // namespace
