// The upgrade task against an in-process central: the exchange, the verdicts, the refusals and
// the bounds, without a bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "ble_upgrade/fake_central.hpp"
#include "ble_upgrade/helpers.hpp"
#include "rt/debug.hpp"
#include "rt/println.hpp"

namespace ble_upgrade::testing {
namespace {

using namespace std::chrono_literals;

// Calls init(), so a test must finish changing devices and their keyboard options first; a later
// change to the device list would leave the models out of step.
OtaConfig config_for(const std::shared_ptr<FakeWorld>& world, OtaTimings t = fast_timings()) {
  world->init();
  OtaConfig c;
  c.timings = t;
  c.make_central = [world] { return std::make_unique<FakeCentral>(world); };
  return c;
}

// For lines whose beginning is fixed but whose remainder a test doesn't want to spell out. rfind
// from position 0 can match only at the start.
bool line_starts(const rt::LineCapture& cap, const std::string& head) {
  auto lines = cap.lines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.rfind(head, 0) == 0; });
}

TEST(UpgradeTask, VerifiedUpgradeReportsEachBlockThenOne) {
  auto world = std::make_shared<FakeWorld>();
  // Peripherals that must never match come first: a trailing blank, lower case, no name, no record.
  world->devices = {named("RA DA DAD "), named("ra da dad"), named(std::nullopt), without_record(),
                    FakeDevice{}};
  // Three full blocks of 256 and a rest of 57, 825 bytes in all, the length the printed lines
  // below repeat.
  const Bytes file = image(3 * 256 + 57);
  // The counter is shared by the whole process, so tests compare against its value at the start
  // instead of a fixed number.
  const std::uint64_t before = ota_success_count();
  rt::LineCapture cap;
  auto items = upgrade(file, config_for(world));

  // One item per full block, for blocks 0, 1 and 2 of 3. The 57-byte rest reports nothing, and 1.0
  // comes after the final answer is verified.
  EXPECT_EQ(items, (std::vector<OtaProgress>{
                       {0.0f, ""}, {0.29999998f, ""}, {0.59999996f, ""}, {1.0f, ""}}));
  // The matching device is fifth in the list, hence index 4. What it received starts at the
  // payload offset, so the head of the file was not sent.
  EXPECT_EQ(world->keyboards[4].received(), Bytes(file.begin() + OTA_PAYLOAD_OFFSET, file.end()));
  EXPECT_TRUE(world->keyboards[4].problems().empty());
  EXPECT_EQ(world->count("connect 4"), 1u);
  EXPECT_EQ(world->count("connect 0") + world->count("connect 1") + world->count("connect 2") +
                world->count("connect 3"),
            0u);
  EXPECT_EQ(world->count("start_scan hci0"), 1u);
  EXPECT_EQ(world->count("stop_scan hci0"), 1u);
  EXPECT_EQ(world->count("subscribe n4"), 1u);
  EXPECT_EQ(ota_success_count(), before + 1);
  // The stream has ended by now, so the flag must be released no later than that, or a client
  // retrying at once would be refused.
  EXPECT_FALSE(ota_running());

  EXPECT_TRUE(cap.contains("Connecting to peripheral RA DA DAD..."));
  EXPECT_TRUE(cap.contains("Discover peripheral RA DA DAD services..."));
  EXPECT_TRUE(
      line_starts(cap, "SSS res ==> Some(Service { uuid: 49535343-fe7d-4ae5-8fa9-9fafd205e455"));
  EXPECT_TRUE(cap.contains("data ===>[ba, 10]"));
  EXPECT_TRUE(cap.contains(
      "Received data from RA DA DAD [49535343-1e4d-4bd9-ba61-23c647249616]: [ba, 10, 00]"));
  EXPECT_TRUE(cap.contains("+++++++++++++++++++++++!!!!!!!!!!!!!!!!!!!!!!!!!!!"));
  EXPECT_TRUE(cap.contains("aaa ===> len ===> 825"));
  EXPECT_TRUE(cap.contains("prt===> 825 , "));
  const Bytes payload(file.begin() + OTA_PAYLOAD_OFFSET, file.end());
  EXPECT_TRUE(
      cap.contains("FINISH!!!!!!! " + rt::debug_hex_list(make_finish(825, payload_sum(payload)))));
  EXPECT_TRUE(cap.contains("UPGRADE SSSSSUUUUUCCCCEEESSSS!!!!!!!!!!!!!    " +
                           std::to_string(before + 1) + " TIMES!!!!!!"));
}

TEST(UpgradeTask, FinalAnswerDecidesTheVerdict) {
  using F = fake_bluez::OtaKeyboardOptions::Finish;
  struct Case {
    F finish;
    bool verified;
  };
  for (Case c : {Case{F::Echo, true}, Case{F::Prefixed, true}, Case{F::Corrupt, false},
                 Case{F::Short, false}}) {
    auto world = std::make_shared<FakeWorld>();
    // Set before config_for() below, because the model is built from these options there.
    world->devices[0].keyboard.finish = c.finish;
    bool stopped_before_verdict = false;
    auto items = upgrade(image(2 * 256 + 10), config_for(world), [&](const OtaProgress& p) {
      // Evaluated when the failure item arrives, to catch the order: on a bad answer the scan is
      // stopped before the client hears of it. A verified run has no negative item, so the flag is
      // checked in the failing branch alone.
      if (p.progress < 0) stopped_before_verdict = world->count("stop_scan hci0") == 1;
    });
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], (OtaProgress{0.0f, ""}));
    // 522 bytes hold two full blocks, so block 1 of 2 reports half of 0.9.
    EXPECT_EQ(items[1], (OtaProgress{0.45f, ""}));
    if (c.verified) {
      EXPECT_EQ(items[2], (OtaProgress{1.0f, ""}));
    } else {
      EXPECT_EQ(items[2], (OtaProgress{-1.0f, "checksum err!,please upgrade again"}));
      EXPECT_TRUE(stopped_before_verdict);
    }
    EXPECT_EQ(world->count("stop_scan hci0"), 1u);
  }
}

TEST(UpgradeTask, StopScanFailingAfterAVerifiedAnswer) {
  auto world = std::make_shared<FakeWorld>();
  world->stop_scan_error = "Discovery could not be stopped";
  const std::uint64_t before = ota_success_count();
  auto items = upgrade(image(100), config_for(world));
  // After a good answer 1.0 goes out before the scan is stopped, so a failing stop adds an error
  // behind it. A client can therefore see 1.0 and then -1.0, and the run is not counted as a
  // success.
  EXPECT_EQ(items, (std::vector<OtaProgress>{{1.0f, ""},
                                             {-1.0f, prefixed("Discovery could not be stopped")}}));
  EXPECT_EQ(ota_success_count(), before);
}

TEST(UpgradeTask, EmptyPayloadIsSentAsOneEmptyCloser) {
  auto world = std::make_shared<FakeWorld>();
  auto items = upgrade(image(0), config_for(world));
  EXPECT_EQ(items, (std::vector<OtaProgress>{{1.0f, ""}}));
  // No 0x16 data packet appears: the single 0x17 closer carries zero bytes, and the 0x18 finish
  // still follows.
  EXPECT_EQ(world->keyboards[0].ops(), (std::vector<std::uint8_t>{0x10, 0x11, 0x15, 0x17, 0x18}));
}

TEST(UpgradeTask, UnusableSizesAreRefusedBeforeTheStartCommand) {
  struct Case {
    Bytes size_answer;
    std::string err;
  };
  // Sizes are low byte first: 2C 01 is 0x012C, or 300, and 00 01 is 256. The first answer stops
  // after six bytes, so its packet size is incomplete.
  const std::vector<Case> cases = {
      {{0xBA, 0x11, 0x00, 0x00, 0x01, 0x10},
       "the keyboard's size answer has 6 bytes, at least 7 needed"},
      {{0xBA, 0x11, 0x00, 0x00, 0x00, 0x10, 0x00},
       "the keyboard announced a block size of 0 and a packet size of 16; neither may be 0"},
      {{0xBA, 0x11, 0x00, 0x00, 0x01, 0x00, 0x00},
       "the keyboard announced a block size of 256 and a packet size of 0; neither may be 0"},
      {{0xBA, 0x11, 0x00, 0x00, 0x04, 0x2C, 0x01},
       "the keyboard announced a packet size of 300, more than a packet's length byte can carry (255)"},
  };
  for (const auto& c : cases) {
    auto world = std::make_shared<FakeWorld>();
    world->devices[0].keyboard.size_answer = c.size_answer;
    auto items = upgrade(image(1000), config_for(world));
    EXPECT_EQ(items, (std::vector<OtaProgress>{{-1.0f, prefixed(c.err)}}));
    // The exchange ends after the size request, so a keyboard with unusable sizes never sees the
    // 0x15 start command.
    EXPECT_EQ(world->keyboards[0].ops(), (std::vector<std::uint8_t>{0x10, 0x11}));
  }
}

TEST(UpgradeTask, ShortFileIsRefusedBeforeTheBluetoothSideIsTouched) {
  auto world = std::make_shared<FakeWorld>();
  auto items = upgrade(Bytes(OTA_PAYLOAD_OFFSET - 1, 0), config_for(world));
  EXPECT_EQ(
      items,
      (std::vector<OtaProgress>{
          {-1.0f, prefixed("firmware file too short: 130559 bytes, at least 130560 needed")}}));
  // No central was even constructed, so a bad file costs no Bluetooth work.
  EXPECT_EQ(world->count("open"), 0u);
}

TEST(UpgradeTask, NoAdapter) {
  auto world = std::make_shared<FakeWorld>();
  world->with_adapter = false;
  auto items = upgrade(image(10), config_for(world));
  EXPECT_EQ(items, (std::vector<OtaProgress>{{-1.0f, prefixed("No Bluetooth adapters found")}}));
  // Early failures must release the flag as well, otherwise one missing adapter would block later
  // upgrades.
  EXPECT_FALSE(ota_running());
}

TEST(UpgradeTask, InterfaceErrorsEndTheRunWithTheirText) {
  auto world = std::make_shared<FakeWorld>();
  world->connect_error = "Page Timeout";
  auto items = upgrade(image(10), config_for(world));
  EXPECT_EQ(items, (std::vector<OtaProgress>{{-1.0f, prefixed("Page Timeout")}}));
}

TEST(UpgradeTask, PeripheralWithoutTheNotifyCharacteristicIsLookedAtAgain) {
  auto world = std::make_shared<FakeWorld>();
  world->devices[0].notify_missing_discoveries = 2;
  auto items = upgrade(image(300), config_for(world));
  EXPECT_EQ(items.back(), (OtaProgress{1.0f, ""}));
  // The first two looks lack the characteristic and the third has it. Each look connects again,
  // which makes three connects.
  EXPECT_EQ(world->count("connect 0"), 3u);
}

TEST(UpgradeTask, SearchAndAnswerWaitsAreBounded) {
  {
    auto world = std::make_shared<FakeWorld>();
    // Near misses, with a trailing blank and in lower case, show that names are compared exactly
    // and that no connect is tried on them.
    world->devices = {named("RA DA DAD "), named("ra da dad")};
    OtaTimings t = fast_timings();
    // The message quotes this limit, so the value here and the expected text must change together.
    t.search_limit = 150ms;
    auto items = upgrade(image(10), config_for(world, t));
    EXPECT_EQ(items,
              (std::vector<OtaProgress>{{-1.0f, prefixed("'RA DA DAD' not found within 150 ms")}}));
    EXPECT_EQ(world->count("connect 0") + world->count("connect 1"), 0u);
    EXPECT_FALSE(ota_running());
  }
  // Each opcode is a point where the run waits for an answer: the start, the end of a block and
  // the finish.
  for (std::uint8_t silent_op : {std::uint8_t{0x15}, std::uint8_t{0x17}, std::uint8_t{0x18}}) {
    auto world = std::make_shared<FakeWorld>();
    world->devices[0].keyboard.silent_from_op = silent_op;
    OtaTimings t = fast_timings();
    t.answer_limit = 100ms;
    auto items = upgrade(image(600), config_for(world, t));
    ASSERT_FALSE(items.empty());
    // Progress may come first: with 600 bytes and silence from 0x18 on, both full blocks have
    // already reported. Only the last item is the same in each case.
    EXPECT_EQ(items.back(),
              (OtaProgress{-1.0f, prefixed("no answer from the keyboard within 100 ms")}));
    EXPECT_FALSE(ota_running());
  }
}

TEST(UpgradeTask, ASecondRunWhileOneRunsGetsAlreadyStarted) {
  // The first run searches for a peripheral that is not there until its client goes away.
  auto world = std::make_shared<FakeWorld>();
  world->devices = {named("other")};
  auto config = config_for(world);
  auto [tx1, rx1] = rt::bounded_channel<OtaProgress>(OTA_PROGRESS_CAPACITY);
  rt::spawn("first", run_ota_upgrade(image(10), std::move(tx1), config));
  while (!ota_running()) std::this_thread::sleep_for(1ms);

  auto second = upgrade(image(10), config);
  EXPECT_EQ(second, (std::vector<OtaProgress>{{-1.0f, prefixed("already started")}}));
  // The refused run must leave the flag alone, since it belongs to the first one.
  EXPECT_TRUE(ota_running());

  rx1.close();  // the first client goes away: its run ends within a pass and frees the flag
  while (ota_running()) std::this_thread::sleep_for(1ms);
  // The refusal comes before a central is made, so the single "open" is the first run's.
  EXPECT_EQ(world->count("open"), 1u);
}

TEST(UpgradeTask, TwoRunsStartedTogetherOneRunsOneIsRefused) {
  auto world = std::make_shared<FakeWorld>();
  // Without the hold, the winner could finish before the other run starts, and both would succeed.
  world->hold_connect =
      true;  // whichever run wins stays in its connect until the other has answered
  auto config = config_for(world);
  auto [tx1, rx1] = rt::bounded_channel<OtaProgress>(OTA_PROGRESS_CAPACITY);
  auto [tx2, rx2] = rt::bounded_channel<OtaProgress>(OTA_PROGRESS_CAPACITY);
  rt::spawn("a", run_ota_upgrade(image(300), std::move(tx1), config));
  rt::spawn("b", run_ota_upgrade(image(300), std::move(tx2), config));
  std::optional<OtaProgress> first1, first2;
  // Polled rather than awaited because it isn't known which run is refused. The winner is stuck in
  // its connect and has sent nothing, so the first item on either stream is the refusal.
  while (!first1 && !first2) {
    first1 = rx1.try_recv();
    first2 = rx2.try_recv();
    std::this_thread::sleep_for(1ms);
  }
  world->hold_connect = false;
  const OtaProgress refused{-1.0f, prefixed("already started")};
  auto rest1 = drain_sync(std::move(rx1));
  auto rest2 = drain_sync(std::move(rx2));
  // A first item on stream 1 means run 1 was refused, so the upgrade's items are on stream 2, and
  // the other way round.
  auto& winner = first1 ? rest2 : rest1;
  auto& loser = first1 ? rest1 : rest2;
  EXPECT_EQ(first1 ? *first1 : *first2, refused);
  EXPECT_TRUE(loser.empty());
  ASSERT_FALSE(winner.empty());
  EXPECT_EQ(winner.back(), (OtaProgress{1.0f, ""}));
  EXPECT_EQ(world->count("open"), 1u);
}

TEST(UpgradeTask, ClientGoneMidTransferEndsTheRunQuietly) {
  auto world = std::make_shared<FakeWorld>();
  // Block and packet are both 16 bytes, so 8000 bytes make 500 blocks, far more progress items
  // than the channel holds.
  world->devices[0].keyboard.block = 16;
  world->devices[0].keyboard.packet = 16;
  auto [tx, rx] = rt::bounded_channel<OtaProgress>(OTA_PROGRESS_CAPACITY);
  rt::spawn("upgrade", run_ota_upgrade(image(16 * 500), std::move(tx), config_for(world)));
  // Nobody reads: the run fills the 100 slots and waits for room, then the client goes.
  while (world->count("write") < 100) std::this_thread::sleep_for(1ms);
  // The run may be blocked on a full channel here; closing the receiver has to wake it and end it,
  // or the wait below would not finish.
  rx.close();
  while (ota_running()) std::this_thread::sleep_for(1ms);
  // A run whose client has left ends without stopping the scan, unlike the verified and failed
  // verdicts above.
  EXPECT_EQ(world->count("stop_scan hci0"), 0u);
  // A complete transfer takes at least one write per block, so fewer than 500 proves the run broke
  // off early.
  EXPECT_LT(world->count("write"), 500u);
}

}  // namespace
}  // namespace ble_upgrade::testing
