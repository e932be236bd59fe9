// The capture logic over a scripted sound system: diagnostics, what stays in the stream slot,
// and the restart after a stream error.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "rt/println.hpp"
#include "zq_sound/zq_sound.hpp"

using namespace zq_sound;
using namespace std::chrono_literals;

namespace {

struct Script {
  std::mutex mu;
  std::vector<std::string> names{"Speakers", "Mic"};
  std::optional<OutputDevice> output = OutputDevice{"spk", "spk.monitor"};
  rt::Result<std::vector<OutputConfig>> configs =
      std::vector<OutputConfig>{{2, 8000, 48000}, {1, 8000, 44100}};
  std::optional<std::string> build_error, start_error;
  int builds = 0;
  int live = 0;                            // streams not yet released
  std::vector<StreamCallbacks> callbacks;  // of every stream built, in order
};

class FakeStream final : public LoopbackStream {
 public:
  FakeStream(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  ~FakeStream() override {
    std::lock_guard l(s_->mu);
    --s_->live;
  }
  rt::Result<void> start() override {
    std::lock_guard l(s_->mu);
    if (s_->start_error) return rt::Err(*s_->start_error);
    return rt::ok();
  }

 private:
  std::shared_ptr<Script> s_;
};

class FakeSession final : public AudioSession {
 public:
  explicit FakeSession(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  rt::Result<std::vector<std::string>> endpoint_names() override {
    std::lock_guard l(s_->mu);
    return s_->names;
  }
  rt::Result<std::optional<OutputDevice>> default_output() override {
    std::lock_guard l(s_->mu);
    return s_->output;
  }
  rt::Result<std::vector<OutputConfig>> output_configs(const OutputDevice&) override {
    std::lock_guard l(s_->mu);
    return s_->configs;
  }
  rt::Result<std::unique_ptr<LoopbackStream>> build_loopback(const OutputDevice&, std::uint16_t,
                                                             std::uint32_t,
                                                             StreamCallbacks cb) override {
    std::lock_guard l(s_->mu);
    if (s_->build_error) return rt::Err(*s_->build_error);
    ++s_->builds;
    ++s_->live;
    s_->callbacks.push_back(std::move(cb));
    return std::unique_ptr<LoopbackStream>(std::make_unique<FakeStream>(s_));
  }

 private:
  std::shared_ptr<Script> s_;
};

class FakeBackend final : public AudioBackend {
 public:
  explicit FakeBackend(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  rt::Result<std::unique_ptr<AudioSession>> connect() override {
    return std::unique_ptr<AudioSession>(std::make_unique<FakeSession>(s_));
  }

 private:
  std::shared_ptr<Script> s_;
};

struct Fixture {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  rt::LineCapture lines;
  SoundState state{std::make_shared<FakeBackend>(script),
                   SoundTimings{std::chrono::milliseconds(20), 200ms}};

  int live() {
    std::lock_guard l(script->mu);
    return script->live;
  }
  int builds() {
    std::lock_guard l(script->mu);
    return script->builds;
  }
  StreamCallbacks callbacks(std::size_t i) {
    std::lock_guard l(script->mu);
    return script->callbacks.at(i);
  }
  std::size_t count(const std::string& line) {
    auto all = lines.lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }
  template <class P>
  bool eventually(P p, std::chrono::milliseconds limit = 3000ms) {
    for (auto t = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t < limit;) {
      if (p()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return p();
  }
};

const std::string kChannels = "!!!!!!!!!!  CCCHHHHAAAANNNNNNNEEEELLL   ==== >>>>  ";

}  // namespace

TEST(SoundState, StartPrintsTheEndpointsAndChannelsAndTakesTheFirstRangeAtItsHighestRate) {
  Fixture f;
  f.script->names = {"Speakers \"HD\"", "C:\\mic", "tab\there"};
  f.state.start_capture();
  EXPECT_EQ(f.lines.lines(), (std::vector<std::string>{
                                 R"(device :: ["Speakers \"HD\"", "C:\\mic", "tab\there"])",
                                 kChannels + "2",
                                 "sound capture started",
                             }));
  EXPECT_EQ(f.state.sample_rate(), 48000u);
  EXPECT_TRUE(f.state.running());
  EXPECT_TRUE(f.state.holds_stream());

  f.state.start_capture();  // a stream is held: nothing changes
  EXPECT_EQ(f.lines.lines().back(), "STREAM IS NOT NULLLLL");
  EXPECT_EQ(f.builds(), 1);
  EXPECT_EQ(f.live(), 1);

  f.state.stop_capture();
  EXPECT_FALSE(f.state.running());
  EXPECT_FALSE(f.state.holds_stream());
  EXPECT_EQ(f.live(), 0);
  f.state.stop_capture();  // nothing running: only switches off
  EXPECT_FALSE(f.state.running());
}

TEST(SoundState, FailuresBeforeTheStreamLeaveCaptureOffAndNothingInTheSlot) {
  struct Case {
    const char* what;
    void (*setup)(Script&);
    std::vector<std::string> tail;  // lines after the endpoint list
  } cases[] = {
      {"no default output", [](Script& s) { s.output.reset(); }, {}},
      {"configurations unreadable",
       [](Script& s) { s.configs = rt::Err("Access denied"); },
       {"cannot read the output configurations: Access denied"}},
      {"no configuration",
       [](Script& s) { s.configs = std::vector<OutputConfig>{}; },
       {"no supported config?!"}},
      {"build fails",
       [](Script& s) { s.build_error = "Invalid argument"; },
       {kChannels + "2", "sound capture: cannot open the loopback stream: Invalid argument"}},
      {"start fails",
       [](Script& s) { s.start_error = "Bad state"; },
       {kChannels + "2", "sound capture: cannot start the loopback stream: Bad state"}},
  };
  for (auto& c : cases) {
    Fixture f;
    c.setup(*f.script);
    f.state.start_capture();
    auto lines = f.lines.lines();
    ASSERT_FALSE(lines.empty()) << c.what;
    EXPECT_EQ(lines.front(), R"(device :: ["Speakers", "Mic"])") << c.what;
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.tail) << c.what;
    EXPECT_FALSE(f.state.running()) << c.what;
    EXPECT_FALSE(f.state.holds_stream()) << c.what;
    EXPECT_EQ(f.live(), 0) << c.what;
  }
}

TEST(SoundState, WorkerPublishesLevelsEveryStepOnlyWhileRunning) {
  Fixture f;
  auto rx = f.state.music_levels_receiver();
  EXPECT_TRUE(rx.get().empty());  // nothing before the first step
  f.state.start_capture();
  // Samples arrive through the data callback, stereo as the channel line said.
  std::vector<float> block(2 * 2048, 0.0f);
  for (std::size_t i = 0; i < 2048; ++i)
    block[2 * i] = block[2 * i + 1] =
        static_cast<float>(0.1 * std::sin(2 * M_PI * 750.0 * i / 48000.0));
  f.callbacks(0).on_data(block);
  ASSERT_TRUE(f.eventually([&] { return rx.has_changed(); }));
  auto v = rx.get_and_mark_seen();
  ASSERT_EQ(v.size(), 32u);
  EXPECT_EQ(v[16], 4);
  // Unchanged levels are sent again at the next step.
  ASSERT_TRUE(f.eventually([&] { return rx.has_changed(); }));

  f.state.stop_capture();
  rx.get_and_mark_seen();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(rx.has_changed());
}

TEST(SoundState, StreamErrorRestartsCaptureOnce) {
  Fixture f;
  f.state.start_capture();
  auto cb = f.callbacks(0);
  // The sound system may report several errors for one stream: one restart only.
  cb.on_error("Connection terminated");
  cb.on_error("Connection terminated");
  ASSERT_TRUE(f.eventually([&] { return f.count("sound capture started") == 2; }));
  std::this_thread::sleep_for(400ms);  // longer than a second restart's pause
  EXPECT_EQ(f.count("err____________ : Connection terminated"), 2u);
  EXPECT_EQ(f.count("sound capture stopped, restarting"), 1u);
  EXPECT_EQ(f.count("sound capture started"), 2u);
  EXPECT_EQ(f.count("STREAM IS NOT NULLLLL"), 0u);
  EXPECT_EQ(f.builds(), 2);
  EXPECT_EQ(f.live(), 1);  // the failed stream was released after the new one started
  EXPECT_TRUE(f.state.running());
  EXPECT_TRUE(f.state.holds_stream());
}

TEST(SoundState, RestartWithoutOutputLeavesAnalysisRunningOnTheLastSamples) {
  Fixture f;
  auto rx = f.state.music_levels_receiver();
  f.state.start_capture();
  f.script->mu.lock();
  f.script->output.reset();
  f.script->mu.unlock();
  f.callbacks(0).on_error("Entity killed");
  ASSERT_TRUE(f.eventually([&] { return f.live() == 0; }));
  EXPECT_FALSE(f.state.holds_stream());
  EXPECT_TRUE(f.state.running());
  rx.get_and_mark_seen();
  EXPECT_TRUE(f.eventually([&] { return rx.has_changed(); }));

  // A later start finds the slot empty and brings capture back.
  f.script->mu.lock();
  f.script->output = OutputDevice{"spk2", "spk2.monitor"};
  f.script->mu.unlock();
  f.state.start_capture();
  EXPECT_TRUE(f.state.holds_stream());
}

// A restart must never undo a stop: neither when the stop released the failed stream before the
// restart got to it, nor when the stop came during the restart's pause.
TEST(SoundState, StopWinsOverAPendingRestart) {
  {
    Fixture f;
    f.state.start_capture();
    auto cb = f.callbacks(0);
    f.state.stop_capture();
    cb.on_error("Connection terminated");  // late notice of the released stream
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(f.builds(), 1);
    EXPECT_EQ(f.count("sound capture stopped, restarting"), 0u);
    EXPECT_FALSE(f.state.running());
  }
  {
    Fixture f;
    f.state.start_capture();
    f.callbacks(0).on_error("Connection terminated");
    ASSERT_TRUE(f.eventually([&] { return f.count("sound capture stopped, restarting") == 1; }));
    f.state.stop_capture();  // waits for the pause, then switches off
    // The restart may still build a stream after the pause; it must release it, not store it.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(f.live(), 0);
    EXPECT_FALSE(f.state.running());
    EXPECT_FALSE(f.state.holds_stream());
  }
}
