// Music capture against real PulseAudio daemons of the test's own: a tone played into the default
// output must come out as the expected levels.
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <sstream>
#include <thread>

#include "rt/println.hpp"
#include "tests/support/private_pulse.hpp"
#include "zq_sound/zq_sound.hpp"

using namespace zq_sound;
using namespace std::chrono_literals;

namespace {

// Plays a sine into a sink through its own playback stream until destroyed.
class TonePlayer {
 public:
  // The lambda copies both strings into the thread's closure, so run() can take them by reference
  // after the constructor's arguments are gone.
  TonePlayer(const std::string& server, const std::string& sink, double hz, float amplitude)
      : th_([this, server, sink, hz, amplitude] { run(server, sink, hz, amplitude); }) {}
  // The flag is read between blocks, so the join waits for the write in progress, and no sound is
  // queued after the destructor returns.
  ~TonePlayer() {
    stop_ = true;
    th_.join();
  }

 private:
  void run(const std::string& server, const std::string& sink, double hz, float amplitude) {
    // At 48000 frames of two 4-byte floats a second, the 40 ms target length below comes to 15360
    // bytes. A value of -1 leaves a field to the server. The short queue lets the tone end soon
    // after the player is destroyed.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 2};
    pa_buffer_attr attr{static_cast<std::uint32_t>(-1),
                        static_cast<std::uint32_t>(pa_usec_to_bytes(40000, &spec)),
                        static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                        static_cast<std::uint32_t>(-1)};
    int err = 0;
    pa_simple* s = pa_simple_new(server.c_str(), "test", PA_STREAM_PLAYBACK, sink.c_str(), "tone",
                                 &spec, nullptr, &attr, &err);
    if (!s) {
      // The failure is recorded from this thread and the test goes on, so a wait for the tone's
      // levels then fails too, by running out its time.
      ADD_FAILURE() << "tone player: " << pa_strerror(err);
      return;
    }
    // 480 stereo frames are 10 ms of sound.
    std::vector<float> block(2 * 480);
    std::uint64_t n = 0;
    while (!stop_) {
      for (std::size_t i = 0; i < 480; ++i, ++n) {
        // Wrapping n each second keeps the sine's argument small. The wave stays continuous only
        // if hz is a whole number, as 750 is.
        float v =
            amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz *
                                                    static_cast<double>(n % 48000) / 48000.0));
        block[2 * i] = block[2 * i + 1] = v;
      }
      // The write blocks while the server's queue is full, which paces this loop without a sleep.
      // An error, such as the server going away, ends the tone without failing the test.
      if (pa_simple_write(s, block.data(), block.size() * sizeof(float), &err) < 0) break;
    }
    pa_simple_free(s);
  }
  // Declared before th_ so that it is initialised before the thread starts reading it.
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// 750 Hz is bin 16 of a 1024-sample transform at 48 kHz (48000 / 1024 = 46.875 Hz a bin). The Hann
// window gives each neighbour half of the middle bin's magnitude, hence 2, 4, 2.
MusicLevels bins_15_to_17() {
  MusicLevels want(32, 0);
  want[15] = 2;
  want[16] = 4;
  want[17] = 2;
  return want;
}

// Waits until the channel carries `want` (levels settle once the tone's onset has decayed).
bool wait_for_levels(rt::WatchReceiver<MusicLevels>& rx, const MusicLevels& want, MusicLevels& last,
                     std::chrono::milliseconds limit = 8000ms) {
  for (auto t = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t < limit;) {
    if (rx.has_changed()) {
      last = rx.get_and_mark_seen();
      if (last == want) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The default source is the silent microphone, so a capture that recorded it instead of the
// default output would never show the tone. LostOutputRestartsOnTheNewDefault searches for
// "sink_name=t_sink " with its trailing space, so keep another argument after the name.
const char* kTwoSinks =
    "load-module module-null-sink sink_name=t_sink rate=48000 channels=2 sink_properties=device.description=Test_Sink\n"
    "load-module module-null-sink sink_name=t_sink2 rate=48000 channels=2 sink_properties=device.description=Test_Sink_2\n"
    "load-module module-null-source source_name=t_mic rate=48000 channels=1 description=Test_Mic\n"
    "set-default-sink t_sink\n"
    "set-default-source t_mic\n";

}  // namespace

TEST(PulseCapture, ToneAtAnExactBinGivesItsLevelsThenSilenceGivesZerosAndStopEndsPublication) {
  PrivatePulse pa(kTwoSinks);
  ASSERT_TRUE(pa.ok()) << "pulseaudio did not start";
  rt::LineCapture lines;
  SoundState st(pulse_audio_backend(pa.server()));
  auto rx = st.music_levels_receiver();

  MusicLevels last;
  {
    // The inner block ends the tone while capture goes on, which gives the silence checked after
    // it.
    TonePlayer tone(pa.server(), "t_sink", 750.0, 0.1f);  // exactly bin 16 at 48 kHz
    st.start_capture();
    // Read right after start_capture(), so the three lines must be printed before that call
    // returns.
    auto l = lines.lines();
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[0], R"(device :: ["Test_Sink", "Test_Sink_2", "Test_Mic"])");
    EXPECT_EQ(l[1], "!!!!!!!!!!  CCCHHHHAAAANNNNNNNEEEELLL   ==== >>>>  2");
    EXPECT_EQ(l[2], "sound capture started");
    EXPECT_EQ(st.sample_rate(), 48000u);
    ASSERT_TRUE(st.running());
    EXPECT_TRUE(wait_for_levels(rx, bins_15_to_17(), last))
        << "last levels: " << ::testing::PrintToString(last);
  }
  // Zeros come only after the peaks have decayed. Level 4 means a peak below 150, and at a factor
  // of 0.84 a step it takes up to 13 steps to fall under 16.67, where level 1 begins.
  EXPECT_TRUE(wait_for_levels(rx, MusicLevels(32, 0), last))
      << "last levels: " << ::testing::PrintToString(last);

  st.stop_capture();
  EXPECT_FALSE(st.holds_stream());
  // Clears a value published before the stop, which would otherwise count as a change below.
  rx.get_and_mark_seen();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(rx.has_changed());
}

// Removing the captured output fails the stream (it is never moved to another source); the
// restart then records the new default output.
TEST(PulseCapture, LostOutputRestartsOnTheNewDefault) {
  PrivatePulse pa(kTwoSinks);
  ASSERT_TRUE(pa.ok()) << "pulseaudio did not start";
  rt::LineCapture lines;
  SoundState st(pulse_audio_backend(pa.server()), SoundTimings{20ms, 100ms});
  auto rx = st.music_levels_receiver();
  st.start_capture();
  ASSERT_TRUE(st.holds_stream());

  std::string module;  // the index of the module that made t_sink
  std::istringstream mods(pa.ctl_out("list short modules"));
  // The lines are tab-separated with the index first. The space after t_sink keeps the t_sink2
  // module from matching.
  for (std::string line; std::getline(mods, line);)
    if (line.find("sink_name=t_sink ") != std::string::npos)
      module = line.substr(0, line.find('\t'));
  ASSERT_FALSE(module.empty());
  ASSERT_TRUE(pa.ctl("unload-module " + module));
  bool restarted = false;
  for (int i = 0; i < 300 && !restarted; ++i) {
    std::this_thread::sleep_for(10ms);
    auto l = lines.lines();
    // The first of the two lines comes from start_capture() above, the second from the restart.
    restarted = std::count(l.begin(), l.end(), "sound capture started") == 2;
  }
  ASSERT_TRUE(restarted);
  auto l = lines.lines();
  auto err = std::find_if(l.begin(), l.end(),
                          [](auto& s) { return s.rfind("err____________ : ", 0) == 0; });
  ASSERT_NE(err, l.end());
  EXPECT_EQ(std::count_if(l.begin(), l.end(),
                          [](auto& s) { return s.rfind("err____________ : ", 0) == 0; }),
            1);
  // Searching from err checks the order as well: the restart notice and the new device list, now
  // without Test_Sink, must follow the error.
  EXPECT_NE(std::find(err, l.end(), "sound capture stopped, restarting"), l.end());
  EXPECT_NE(std::find(err, l.end(), R"(device :: ["Test_Sink_2", "Test_Mic"])"), l.end());

  MusicLevels last;
  // Only a stream recording t_sink2 can hear this tone. Being declared last, the player is joined
  // before the state and the daemon are torn down.
  TonePlayer tone(pa.server(), "t_sink2", 750.0, 0.1f);
  EXPECT_TRUE(wait_for_levels(rx, bins_15_to_17(), last))
      << "last levels: " << ::testing::PrintToString(last);
  st.stop_capture();
}

// The server going away fails the connection; the restart then finds no server, leaves the slot
// empty and the analysis on (it goes on sending the levels of the last samples).
TEST(PulseCapture, LostServerRestartFindsNothingAndKeepsAnalysing) {
  PrivatePulse pa(kTwoSinks);
  ASSERT_TRUE(pa.ok()) << "pulseaudio did not start";
  rt::LineCapture lines;
  SoundState st(pulse_audio_backend(pa.server()), SoundTimings{20ms, 100ms});
  auto rx = st.music_levels_receiver();
  st.start_capture();
  ASSERT_TRUE(st.holds_stream());
  pa.stop();
  const std::string gone = "sound capture: cannot reach the sound system: Connection refused";
  bool done = false;
  // The restart prints this line when its connection attempt fails, so once it appears the error
  // count below covers the whole sequence. The line lacks the error prefix and is not counted
  // itself.
  for (int i = 0; i < 300 && !done; ++i) {
    std::this_thread::sleep_for(10ms);
    done = lines.contains(gone);
  }
  ASSERT_TRUE(done);
  auto l = lines.lines();
  EXPECT_EQ(std::count_if(l.begin(), l.end(),
                          [](auto& s) { return s.rfind("err____________ : ", 0) == 0; }),
            1);
  EXPECT_TRUE(lines.contains("sound capture stopped, restarting"));
  EXPECT_FALSE(st.holds_stream());
  // Unlike a failed first start, which leaves running() false, a failed restart keeps it true.
  EXPECT_TRUE(st.running());
  // Marking the current value seen makes the loop wait, for up to 500 ms, for one published after
  // the loss.
  rx.get_and_mark_seen();
  for (int i = 0; i < 100 && !rx.has_changed(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(rx.has_changed());
  st.stop_capture();
  EXPECT_FALSE(st.running());
}

// The connection fails before the endpoints can be listed, so the single line is the error and no
// device list precedes it.
TEST(PulseCapture, NoServerLeavesCaptureOff) {
  rt::LineCapture lines;
  SoundState st(pulse_audio_backend("unix:/nonexistent/pulse-native"));
  st.start_capture();
  EXPECT_FALSE(st.running());
  EXPECT_FALSE(st.holds_stream());
  ASSERT_EQ(lines.lines().size(), 1u);
  EXPECT_EQ(lines.lines()[0], "sound capture: cannot reach the sound system: Connection refused");
}

// The process-wide state follows $PULSE_SERVER, the shared test daemon, whose default output is
// ci_sink; nothing is played, so parallel tests are not disturbed.
TEST(PulseCapture, ProcessWideStateCapturesTheDefaultOutput) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr)
      << "PULSE_SERVER is not set (scripts/test-services starts it)";
  auto rx = music_levels_receiver();
  start_capture();
  EXPECT_TRUE(sound_state().holds_stream());
  EXPECT_EQ(sound_state().sample_rate(), 48000u);
  for (int i = 0; i < 500 && !rx.has_changed(); ++i) std::this_thread::sleep_for(5ms);
  // Only the size is checked. A full set of 32 shows that an analysis step has published, since
  // the channel is empty before the first one.
  EXPECT_EQ(rx.get_and_mark_seen().size(), 32u);
  // This state outlives the test, so capture has to be switched off here.
  stop_capture();
  EXPECT_FALSE(sound_state().running());
}
