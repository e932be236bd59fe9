// The upgrade call: the switch sequence toward the keyboard, then the run, with the stream
// returned at once.
#include <gtest/gtest.h>

#include "ble_upgrade/fake_central.hpp"
#include "ble_upgrade/helpers.hpp"
#include "rt/println.hpp"

namespace ble_upgrade::testing {
namespace {

// Records the frames the call sends; a path found in `keyboards` gets the frame, `fail` makes
// the send fail with that text.
struct Keyboards {
  // The default entry is the path most tests here pass, so a test picks a known or unknown
  // keyboard by its path argument alone.
  std::vector<std::string> keyboards{"/dev/hidraw3#ff55:0202"};
  std::optional<std::string> fail;
  // Guards `sent`: frames are recorded on a runtime thread while the test thread may be counting
  // them.
  std::mutex m;
  std::vector<std::tuple<std::string, Bytes, int>> sent;

  // The coroutine reaches this object through the captured `this`, so the Keyboards must outlive
  // each call made with its sender.
  SendToKeyboard sender() {
    return [this](const std::string& path, Bytes frame, int cst) -> rt::Task<rt::Result<void>> {
      // An unlisted path still answers ok and leaves no record, so the caller sees a successful
      // send.
      if (std::find(keyboards.begin(), keyboards.end(), path) == keyboards.end())
        co_return rt::ok();
      {
        // Recorded before `fail` is looked at, so a send that fails is counted too. The lock ends
        // with this inner block, ahead of the co_return.
        std::lock_guard l(m);
        sent.emplace_back(path, frame, cst);
      }
      if (fail) co_return rt::Err(*fail);
      co_return rt::ok();
    };
  }
  std::size_t count() {
    std::lock_guard l(m);
    return sent.size();
  }
};

// Set `world->devices` before calling this: init() builds one keyboard model per device present at
// that moment.
OtaCallOptions options(std::shared_ptr<FakeWorld> world, std::optional<std::string> setting) {
  world->init();
  OtaCallOptions o;
  o.config.timings = fast_timings();
  // The shared_ptr in the lambda keeps the world alive as long as the options do, and each central
  // made reports into that same world.
  o.config.make_central = [world] { return std::make_unique<FakeCentral>(world); };
  o.enter_sequence_setting = [setting] { return setting; };
  return o;
}

// The optional gives the task's result an empty state whatever ProgressReceiver allows. It is
// filled on every normal return, so call() unwraps it unchecked.
rt::Task<std::optional<ProgressReceiver>> call_task(std::string path, Bytes file,
                                                    SendToKeyboard send, OtaCallOptions o) {
  auto op = grpc_upgrade_ota_gatt(std::move(path), std::move(file), std::move(send), std::move(o));
  ProgressReceiver rx = co_await std::move(op);
  co_return std::optional<ProgressReceiver>(std::move(rx));
}

// Blocks the test thread until the stream is handed back, not until the upgrade ends. `kb` is held
// by address in the sender.
ProgressReceiver call(std::string path, Bytes file, Keyboards& kb, OtaCallOptions o) {
  return std::move(*run(call_task(std::move(path), std::move(file), kb.sender(), std::move(o))));
}

TEST(UpgradeCall, KeyboardGetsTheSwitchSequenceWithoutChecksumBeforeTheStreamReturns) {
  auto world = std::make_shared<FakeWorld>();
  Keyboards kb;
  auto rx = call("/dev/hidraw3#ff55:0202", image(100), kb, options(world, "A1B2C3D4E5"));
  ASSERT_EQ(kb.count(), 1u);  // already sent when the stream came back
  // Each pair of digits becomes one byte, A1 to 0xA1 and so on, with nothing appended after the
  // fifth. The 2 is the `cst` argument.
  EXPECT_EQ(kb.sent[0], std::make_tuple(std::string("/dev/hidraw3#ff55:0202"),
                                        Bytes{0xA1, 0xB2, 0xC3, 0xD4, 0xE5}, 2));
  EXPECT_EQ(drain_sync(std::move(rx)).back(), (OtaProgress{1.0f, ""}));
}

TEST(UpgradeCall, OtherPathsSendNothingAndTheUpgradeStillRuns) {
  for (const char* path : {"", "/dev/hidraw9#0001:0006"}) {
    auto world = std::make_shared<FakeWorld>();
    Keyboards kb;
    auto rx = call(path, image(100), kb, options(world, "A1B2C3D4E5"));
    EXPECT_EQ(drain_sync(std::move(rx)).back(), (OtaProgress{1.0f, ""})) << path;
    EXPECT_EQ(kb.count(), 0u);
  }
}

TEST(UpgradeCall, FailedSwitchEndsTheStreamWithTheSendErrorAndStartsNoRun) {
  auto world = std::make_shared<FakeWorld>();
  Keyboards kb;
  kb.fail = "device busy";
  auto rx = call("/dev/hidraw3#ff55:0202", image(100), kb, options(world, "A1B2C3D4E5"));
  // The send error arrives bare, without the prefix that errors from the run itself carry.
  EXPECT_EQ(drain_sync(std::move(rx)), (std::vector<OtaProgress>{{-1.0f, "device busy"}}));
  // FakeCentral logs "open" when constructed, so zero means no central was ever made.
  EXPECT_EQ(world->count("open"), 0u);
  EXPECT_FALSE(ota_running());

  kb.fail.reset();  // the flag was never taken: the next call upgrades
  auto again = call("/dev/hidraw3#ff55:0202", image(100), kb, options(world, "A1B2C3D4E5"));
  EXPECT_EQ(drain_sync(std::move(again)).back(), (OtaProgress{1.0f, ""}));
}

TEST(UpgradeCall, UnsetSettingSkipsTheSwitchAndSaysSo) {
  auto world = std::make_shared<FakeWorld>();
  Keyboards kb;
  // Must exist before the call, since the line is printed while the call is under way.
  rt::LineCapture cap;
  auto rx = call("/dev/hidraw3#ff55:0202", image(100), kb, options(world, std::nullopt));
  EXPECT_EQ(drain_sync(std::move(rx)).back(), (OtaProgress{1.0f, ""}));
  EXPECT_EQ(kb.count(), 0u);
  EXPECT_TRUE(cap.contains(
      "DRIVER_OTA_ENTER_SEQUENCE is not set: the keyboard is not switched into upgrade mode; upgrading a keyboard "
      "already in it"));
}

TEST(UpgradeCall, MalformedSettingIsRefused) {
  auto world = std::make_shared<FakeWorld>();
  Keyboards kb;
  // Six digits give three bytes where five are needed. This refusal also comes without the run's
  // prefix.
  auto rx = call("/dev/hidraw3#ff55:0202", image(100), kb, options(world, "A1B2C3"));
  EXPECT_EQ(
      drain_sync(std::move(rx)),
      (std::vector<OtaProgress>{
          {-1.0f,
           "DRIVER_OTA_ENTER_SEQUENCE must be ten hex digits (five bytes), got \"A1B2C3\""}}));
  EXPECT_EQ(kb.count(), 0u);
  EXPECT_EQ(world->count("open"), 0u);
}

TEST(UpgradeCall, FileThatCannotBeSentNeverSwitchesTheKeyboard) {
  auto world = std::make_shared<FakeWorld>();
  Keyboards kb;
  // The size check has to come before the switch, or a keyboard would be left in upgrade mode with
  // no usable file to send it.
  auto rx = call("/dev/hidraw3#ff55:0202", Bytes(5000, 1), kb, options(world, "A1B2C3D4E5"));
  EXPECT_EQ(drain_sync(std::move(rx)),
            (std::vector<OtaProgress>{
                {-1.0f, prefixed("firmware file too short: 5000 bytes, at least 130560 needed")}}));
  EXPECT_EQ(kb.count(), 0u);
}

TEST(UpgradeCall, SwitchIsStillSentWhileAnUpgradeRuns) {
  auto world = std::make_shared<FakeWorld>();
  // Replaced before options() runs, so the world is sized for this list.
  world->devices = {named("other")};  // the first run searches until its client goes
  Keyboards kb;
  auto first = call("/dev/hidraw3#ff55:0202", image(100), kb, options(world, "A1B2C3D4E5"));
  while (!ota_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto second = call("/dev/hidraw3#ff55:0202", image(100), kb, options(world, "A1B2C3D4E5"));
  EXPECT_EQ(drain_sync(std::move(second)),
            (std::vector<OtaProgress>{{-1.0f, prefixed("already started")}}));
  // The refused call counts here as well: its frame went out before the run found the flag taken.
  EXPECT_EQ(kb.count(), 2u);
  // Closing the receiver is what ends the endless-looking search. The wait after it keeps the
  // process-wide flag from leaking into the next test.
  first.close();
  while (ota_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace
}  // namespace ble_upgrade::testing
