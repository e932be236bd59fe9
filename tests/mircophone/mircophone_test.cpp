/*
 * Checks the microphone mute calls against real PulseAudio servers. The round trip runs on the
 * shared daemon named by PULSE_SERVER and puts its mute state back, while cases that need a
 * particular default source load it into a private daemon and pass that daemon's address to each
 * call. Coroutine variants are driven to completion by run_call, and printed state lines are
 * collected by a line capture so that their text and number can be compared.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "mircophone/mircophone.hpp"
#include "rt/println.hpp"
#include "tests/support/private_pulse.hpp"

using namespace mircophone;

namespace {
// The toggle prints this prefix followed by the mute state it found, not the one it sets.
const std::string kState = "当前 麦克风 是否 静音   ;:::::;;    ";
const std::string kNoMic = "No such entity (0x00000005)";

template <class T>
T run_call(rt::Task<T> task) {
  // A private io_context per call: run() returns once the task has finished, so the result is
  // there to move out. An exception from the task is rethrown in the handler and leaves through
  // run(), before the empty optional could be read.
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}

// The directory iterator's own descriptor is counted too, but equally in each count, so comparing
// two results stays valid.
std::size_t open_fds() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}
}  // namespace

TEST(ComError, TextIsMessageAndUpperCaseHexCode) {
  // The code prints as eight hex digits of its unsigned 32-bit value, so -1 gives 0xFFFFFFFF, and
  // an empty message leaves the bare code with no brackets.
  struct Case {
    ComError e;
    std::string text;
  } cases[] = {
      {{5, "No such entity"}, "No such entity (0x00000005)"},
      {{0, ""}, "0x00000000"},
      {{static_cast<std::int32_t>(0x80070490u), "Element not found."},
       "Element not found. (0x80070490)"},
      {{-1, "x"}, "x (0xFFFFFFFF)"},
  };
  for (auto& c : cases) EXPECT_EQ(c.e.text(), c.text);
  EXPECT_EQ(debug(ComError{5, "No such entity"}),
            R"(ComError { code: 5, message: "No such entity" })");
}

// Mute, unmute, toggle and read on the shared daemon's default microphone (ci_mic); the state it
// had is put back at the end.
TEST(Microphone, RoundTripOnTheDefaultMicrophone) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr)
      << "PULSE_SERVER is not set (scripts/test-services starts it)";
  auto before = get_microphone_mute();
  ASSERT_TRUE(before) << before.error().text();

  ASSERT_TRUE(mute_microphone());
  ASSERT_TRUE(mute_microphone());  // already muted: still a success
  EXPECT_TRUE(get_microphone_mute().value());

  {
    rt::LineCapture lines;
    ASSERT_TRUE(toggle_microphone_mute());
    EXPECT_FALSE(get_microphone_mute().value());
    ASSERT_TRUE(toggle_microphone_mute());
    EXPECT_TRUE(get_microphone_mute().value());
    // The first toggle starts muted and prints true, the second starts unmuted and prints false.
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{kState + "true", kState + "false"}));
  }

  // Reply contents, on the blocking pool as the handlers call them.
  EXPECT_EQ(run_call(get_microphone_mute_call()).is_mute, true);
  EXPECT_EQ(run_call(get_microphone_mute_call()).err, "");
  EXPECT_EQ(run_call(mute_microphone_call(false)), "");
  EXPECT_FALSE(get_microphone_mute().value());
  EXPECT_EQ(run_call(mute_microphone_call(true)), "");
  EXPECT_TRUE(get_microphone_mute().value());
  {
    rt::LineCapture lines;
    EXPECT_EQ(run_call(toggle_microphone_mute_call()), "");
    EXPECT_EQ(lines.lines(), std::vector<std::string>{kState + "true"});
  }
  EXPECT_FALSE(get_microphone_mute().value());

  ASSERT_TRUE(before.value() ? mute_microphone() : unmute_microphone());
}

// Without a microphone the daemon's default source is the monitor of its output; that must count
// as no microphone and stay untouched.
TEST(Microphone, MonitorAsDefaultSourceIsNoMicrophone) {
  PrivatePulse pa(
      "load-module module-null-sink sink_name=t_sink rate=48000 channels=2\nset-default-sink t_sink\n");
  ASSERT_TRUE(pa.ok()) << "pulseaudio did not start";
  // Confirms the precondition: with another default source the failures below would prove nothing.
  ASSERT_NE(pa.ctl_out("get-default-source").find("t_sink.monitor"), std::string::npos);
  rt::LineCapture lines;
  const auto& s = pa.server();
  EXPECT_EQ(mute_microphone(s).error().text(), kNoMic);
  EXPECT_EQ(unmute_microphone(s).error().text(), kNoMic);
  EXPECT_EQ(toggle_microphone_mute(s).error().text(), kNoMic);
  EXPECT_EQ(get_microphone_mute(s).error(), (ComError{5, "No such entity"}));
  EXPECT_EQ(mute_microphone_msg(true, s), kNoMic);
  EXPECT_EQ(toggle_microphone_mute_msg(s), kNoMic);
  auto reply = get_microphone_mute_reply(s);
  // A failed read still reports is_mute as false, so only err tells it apart from an unmuted
  // microphone.
  EXPECT_FALSE(reply.is_mute);
  EXPECT_EQ(reply.err, kNoMic);
  EXPECT_TRUE(lines.lines().empty());  // nothing printed on failure
  // The monitor is still unmuted, so none of the refused calls changed it.
  EXPECT_NE(pa.ctl_out("get-source-mute t_sink.monitor").find("no"), std::string::npos);
}

TEST(Microphone, NoServerGivesTheConnectionError) {
  const std::string s = "unix:/nonexistent/pulse-native";
  EXPECT_EQ(get_microphone_mute(s).error().text(), "Connection refused (0x00000006)");
  auto reply = get_microphone_mute_reply(s);
  EXPECT_FALSE(reply.is_mute);
  EXPECT_EQ(reply.err, "Connection refused (0x00000006)");
}

// Each call finds the default afresh, and nothing stays open between calls.
TEST(Microphone, FollowsTheDefaultMicrophoneAndLeaksNothing) {
  PrivatePulse pa(
      "load-module module-null-source source_name=mic1 channels=1\n"
      "load-module module-null-source source_name=mic2 channels=1\n"
      "set-default-source mic1\n");
  ASSERT_TRUE(pa.ok()) << "pulseaudio did not start";
  const auto& s = pa.server();
  ASSERT_TRUE(mute_microphone(s));
  ASSERT_TRUE(pa.ctl("set-default-source mic2"));
  // mic1 was just muted and mic2 was not, so false shows that the call looked up the new default.
  EXPECT_FALSE(get_microphone_mute(s).value());
  ASSERT_TRUE(mute_microphone(s));
  EXPECT_NE(pa.ctl_out("get-source-mute mic2").find("yes"), std::string::npos);

  ASSERT_TRUE(get_microphone_mute(s));  // first call may set up process-wide bits of libpulse
  const auto fds = open_fds();
  rt::LineCapture lines;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(toggle_microphone_mute(s)) << i;
  EXPECT_EQ(lines.lines().size(), 50u);
  // Fifty toggles starting from muted end at muted again.
  EXPECT_TRUE(get_microphone_mute(s).value());  // an even number of toggles
  EXPECT_EQ(open_fds(), fds);
}
