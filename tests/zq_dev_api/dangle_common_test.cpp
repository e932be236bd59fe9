// The wireless-receiver family against a simulated receiver with a keyboard and a mouse behind
// it: the frames and target selections of each operation, the status waits and their texts, the
// status and id record kept by get_ids, the feeds standing back for requests, and the light pair
// under simultaneous half updates.
#include <atomic>
#include <functional>
#include <thread>

#include "rt/println.hpp"
#include "tests/support/family_fixture.hpp"
#include "tests/support/sim_hid/model_receiver.hpp"
#include "zq_dev_api/dangle_common.hpp"

using namespace family_test;
using namespace zq_hid_device;
using zq_dev_api::DangleCommonDev;
using zq_dev_api::LightHalf;
using zq_dev_api::LightPair;
using zq_dev_api::LightType;
using Model = sim_hid::ScriptedReceiverModel;

namespace {

constexpr const char* kNode = "/dev/hidraw7";
constexpr std::uint32_t kKeyboardId = 0x12345678;
constexpr std::uint32_t kMouseId = 0x0A0B0C0D;

ZQDeviceInfo receiver_record() {
  ZQDeviceInfo i;
  i.vid = 0x3151;
  i.pid = 0x4002;
  i.usage = 0x0001;
  i.usage_page = 0xFF00;
  i.interface_number = 1;
  i.path = collection_path(kNode, i.usage_page, i.usage);
  i.hid_raw_path = kNode;
  i.dangle_common = true;
  return i;
}

using Strings = std::vector<std::string>;

struct ReceiverTest : FamilyTest {
  std::shared_ptr<Model> model =
      std::make_shared<Model>(Model::Half{.battery = 81, .id = kKeyboardId, .light = 0x16},
                              Model::Half{.battery = 42, .id = kMouseId, .light = 0x15});
  std::shared_ptr<sim_hid::SimNode> node;
  std::shared_ptr<DangleCommonDev> rx;

  void SetUp() override {
    FamilyTest::SetUp();
    node = sim->plug({kNode, 0x3151, 0x4002, 1, {{0xFF00, 0x0001}}, std::nullopt, model});
    auto r = DangleCommonDev::open(receiver_record());
    ASSERT_TRUE(r) << r.error().text();
    rx = r.value();
  }
  // Lets the awake window of earlier waits run out.
  void wait_asleep() { sleep(ZQHidDevice::kAwakeWindowMs + 1); }
};

// The 0xF7 answer of a receiver whose keyboard (b6 = 1) or mouse (b6 = 2) half is reported.
V status_answer(std::uint8_t half, bool online = true) {
  return {0,
          81,
          42,
          static_cast<std::uint8_t>(online ? 0 : 1),
          static_cast<std::uint8_t>(online ? 0 : 1),
          1,
          half};
}

std::string id_line(const char* prefix, std::uint32_t id) {
  return prefix + ("Ok(" + std::to_string(id) + ")");
}

}  // namespace

TEST_F(ReceiverTest, NewReceiverHasNoStatusAndAnEmptyLightPair) {
  EXPECT_FALSE(rx->hid_status());
  EXPECT_EQ(rx->get_status(), LightPair{});
  EXPECT_EQ(zq_dev_api::debug(rx->get_status()), "(None, None)");
  EXPECT_TRUE(node->wire_log().empty());
}

TEST_F(ReceiverTest, FramesAndTargetSelection) {
  const V levels = music_levels();  // 0 1 2 3 4 5 6 0 1 ... 3
  // 15 pairs from levels 0 to 29, odd level in the high nibble.
  const std::string packed = "0D 10 32 54 06 21 43 65 10 32 54 06 21 43 65 10";
  struct Case {
    const char* name;
    std::function<rt::Task<rt::Result<void>>(DangleCommonDev&)> op;
    Strings wire;
    std::uint8_t delivered_to;  // selection byte the last data frame went out under (0: none)
  };
  const Case cases[] = {
      {"write_wait to the keyboard",
       [](DangleCommonDev& d) {
         return d.write_wait(V{0x12, 0x34}, 0, CheckSum::None);
       },
       {"F7", "F6 0A", "12 34"},
       0x0A},
      {"write_wait to the mouse",
       [](DangleCommonDev& d) {
         return d.write_wait(V{0x12, 0x34}, 1, CheckSum::None);
       },
       {"F7", "F6 05", "12 34"},
       0x05},
      {"write_wait to both, checksum type 0",
       [](DangleCommonDev& d) {
         return d.write_wait(V{0x12, 0x34}, 2, CheckSum::Sum7);
       },
       {"F7", "F6 0D", "12 34 00 00 00 00 00 B9"},
       0x0D},
      {"screen colour to the mouse",
       [](DangleCommonDev& d) {
         return d.set_screen_colour(V{0x10, 0x20, 0x30}, 1);
       },
       {"F6 05", "FE 08", "0E 10 20 30 00 00 00 91"},
       0x05},
      {"audio to both: 15 packed pairs, no checksum",
       [levels](DangleCommonDev& d) { return d.set_audio(levels, 2); },
       {"F6 0D", "FE 0C", packed},
       0x0D},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node->clear_wire_log();
    const auto before = model->delivered().size();
    auto r = run(c.op(*rx));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(sent(*node), c.wire);
    auto delivered = model->delivered();
    ASSERT_EQ(delivered.size(), before + 1);
    EXPECT_EQ(delivered.back().first, c.delivered_to);
  }
  EXPECT_TRUE(failures.empty());
}

TEST_F(ReceiverTest, ScreenColourPausesAfterTheSelection) {
  ASSERT_TRUE(run(rx->set_screen_colour(V{1, 2, 3}, 0)));
  auto log = node->wire_log();
  ASSERT_EQ(log.size(), 3u);
  auto gap = [&](std::size_t i) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(log[i].at - log[i - 1].at).count();
  };
  EXPECT_EQ(gap(1), 15);  // the selection's 10 ms, then 5 ms
  EXPECT_EQ(gap(2), 10);  // after FE 08
}

TEST_F(ReceiverTest, ReadsAndLightParameters) {
  ASSERT_TRUE(run(rx->write_wait(V{0x21, 0x22}, 0, CheckSum::None)));
  node->clear_wire_log();
  auto a = run(rx->read_wait());
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(sent(*node), (Strings{"F7", "FC"}));  // no selection before a read
  EXPECT_EQ(a->slice(0, 3), (Bytes{0x21, 0x22, 0x00}));

  struct Case {
    std::uint8_t target;
    std::string select;
    LightType light;
  };
  for (const Case& c :
       {Case{0, "F6 0A", LightType::Kind::Music2}, Case{1, "F6 05", LightType::screen(0)}}) {
    SCOPED_TRACE(c.select);
    node->clear_wire_log();
    auto led = run(rx->get_led_param(c.target));
    ASSERT_TRUE(led) << led.error().text();
    EXPECT_EQ(sent(*node), (Strings{"F7", c.select, "87 00 00 00 00 00 00 78", "F7", "FC"}));
    EXPECT_EQ(rx->light_type_from_report(led.value()), c.light);
    EXPECT_FALSE(rx->hid_device().has_pending());
  }
}

TEST_F(ReceiverTest, StatusWaitsFailWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(Model&)> setup;
    bool read;
    std::string error;
  };
  const Case cases[] = {
      {"neither half online", [](Model& m) { m.script_status({status_answer(1, false)}); }, false,
       "dev is not online"},
      {"no half in the answer",
       [](Model& m) {
         m.script_status({V{0, 81, 42, 0, 0, 1, 0}});
       },
       false, "dev is not online"},
      {"write never finishes", [](Model& m) { m.unfinished_writes(15); }, false,
       "f7 wait write 超时"},
      {"read never ready", [](Model& m) { m.unfinished_writes(15); }, true, "f7 wait read 超时"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node->clear_wire_log();
    c.setup(*model);
    std::string err;
    if (c.read) {
      auto r = run(rx->read_wait());
      ASSERT_FALSE(r);
      err = r.error().text();
    } else {
      auto r = run(rx->write_wait(V{0x12}, 0, CheckSum::None));
      ASSERT_FALSE(r);
      err = r.error().text();
    }
    EXPECT_EQ(err, c.error);
    for (const auto& f : sent(*node)) EXPECT_EQ(f, "F7");  // nothing but status queries went out
  }
  // The mouse half alone decides when only it is reported: the keyboard's offline byte is not read.
  node->clear_wire_log();
  model->script_status({V{0, 81, 42, 1, 0, 1, 2}});
  ASSERT_TRUE(run(rx->write_wait(V{0x12}, 1, CheckSum::None)));
  EXPECT_EQ(sent(*node), (Strings{"F7", "F6 05", "12"}));
}

TEST_F(ReceiverTest, GetIdsStoresStatusesAndAsksEachIdOnce) {
  rt::LineCapture lines;
  // The receiver reports the keyboard half (the keyboard is selected): its id is asked.
  auto first = run(rx->get_ids());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(sent(*node),
            (Strings{"F7", "FE 40", "F7", "F6 0A", "8F 00 00 00 00 00 00 70", "F7", "FC"}));
  const std::uint32_t kb_id = kKeyboardId | 0x80000000u;
  DangleCommonStatus want;
  want.keyboard_status = Status24{false, 81, true, true};
  want.keyboard_id = kb_id;
  ASSERT_TRUE(first.value());
  EXPECT_EQ(*first.value(), want);
  EXPECT_EQ(rx->hid_status(), first.value());
  EXPECT_TRUE(lines.contains(id_line("keyeyeyeyeyeyeyIIIIDDD ", kb_id)));

  // Within 5 s of its own waits the receiver is left alone.
  node->clear_wire_log();
  auto awake = run(rx->get_ids());
  ASSERT_TRUE(awake);
  EXPECT_EQ(awake.value(), first.value());
  EXPECT_TRUE(node->wire_log().empty());

  // Later, a known id is not asked again.
  wait_asleep();
  auto again = run(rx->get_ids());
  ASSERT_TRUE(again);
  EXPECT_EQ(sent(*node), (Strings{"F7"}));

  // With the mouse selected the answer carries only the mouse half: the keyboard's status goes,
  // its id stays, and the mouse's id is asked.
  ASSERT_TRUE(run(rx->write_wait(V{0x01}, 1, CheckSum::None)));
  ASSERT_TRUE(run(rx->read_wait()));  // takes the write's answer, so nothing waits to be read
  wait_asleep();
  node->clear_wire_log();
  auto mouse = run(rx->get_ids());
  ASSERT_TRUE(mouse);
  EXPECT_EQ(sent(*node),
            (Strings{"F7", "FE 40", "F7", "F6 05", "8F 00 00 00 00 00 00 70", "F7", "FC"}));
  const std::uint32_t ms_id = kMouseId | 0x80000000u;
  DangleCommonStatus want2;
  want2.mouse_status = Status24{false, 42, true, true};
  want2.keyboard_id = kb_id;
  want2.mouse_id = ms_id;
  ASSERT_TRUE(mouse.value());
  EXPECT_EQ(*mouse.value(), want2);
  EXPECT_TRUE(lines.contains(id_line("MMMMIIIIIIDDDDDD ", ms_id)));
}

TEST_F(ReceiverTest, AllZeroStatusAnswersAreAskedAgainAtOnce) {
  model->zero_answers(2);
  auto r = run(rx->get_ids());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r.value());
  EXPECT_TRUE(r.value()->keyboard_status);
  auto log = node->wire_log();
  std::vector<sim_hid::WireEntry> queries;
  for (const auto& e : log)
    if (e.op == sim_hid::SimOp::SendFeature) queries.push_back(e);
  ASSERT_GE(queries.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(sim_hid::payload_text(queries[i]), "F7");
  EXPECT_EQ(sim_hid::payload_text(queries[3]), "FE 40");  // the third answer was a real one
  // The repeats follow at once (each exchange keeps its 1 ms between write and read), on the
  // fixture's virtual clock, which stamps the wire log.
  EXPECT_LE(queries[2].at - queries[0].at, std::chrono::milliseconds(2));  // virtual time
}

TEST_F(ReceiverTest, GetIdsSendsNothingSoonAfterAWrite) {
  ASSERT_TRUE(run(rx->write_wait(V{0x01}, 0, CheckSum::None)));
  node->clear_wire_log();
  auto r = run(rx->get_ids());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r.value());  // nothing was ever stored
  EXPECT_TRUE(node->wire_log().empty());
}

TEST_F(ReceiverTest, FailedIdQueryIsPrintedAndDropped) {
  rt::LineCapture lines;
  // The status query finds the keyboard; the id query's wait then finds it offline.
  model->script_status({status_answer(1), status_answer(1, false)});
  auto r = run(rx->get_ids());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r.value());
  EXPECT_TRUE(r.value()->keyboard_status);
  EXPECT_FALSE(r.value()->keyboard_id);
  EXPECT_EQ(sent(*node), (Strings{"F7", "FE 40", "F7"}));
  EXPECT_TRUE(lines.contains("keyeyeyeyeyeyeyIIIIDDD Err(\"dev is not online\")"));
  EXPECT_TRUE(lines.contains("common dangle get id errrrrr"));

  // Asked again at the next query.
  wait_asleep();
  auto again = run(rx->get_ids());
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value()->keyboard_id, kKeyboardId | 0x80000000u);
}

TEST_F(ReceiverTest, FailedStatusQueryFailsGetIdsAndReportsTheDevice) {
  node->inject_failure(sim_hid::SimOp::SendFeature, {"No such device", 1});
  auto r = run(rx->get_ids());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "hidapi error: No such device");
  EXPECT_FALSE(rx->hid_status());
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].path, receiver_record().path);
}

TEST_F(ReceiverTest, FeedsSendNothingWhileARequestIsPending) {
  rx->hid_device().push_pending(V{0x12}, 1);
  ASSERT_TRUE(run(rx->set_screen_colour(V{1, 2, 3}, 2)));
  ASSERT_TRUE(run(rx->set_audio(music_levels(), 2)));
  EXPECT_TRUE(node->wire_log().empty());
}

// Marked busy between the target selection and the colour, the receiver gets no more frames of
// that value and the send does not wait for the mark.
TEST_F(ReceiverTest, FeedsSkipABusyReceiverWithoutWaiting) {
  std::optional<rt::Result<void>> done;
  boost::asio::co_spawn(io, rx->set_screen_colour(V{1, 2, 3}, 0),
                        [&](std::exception_ptr, rt::Result<void> r) { done = r; });
  io.restart();
  io.poll();
  ASSERT_EQ(sent(*node), Strings{"F6 0A"});  // then the selection's pauses, 15 ms
  rx->set_busy(true);
  const auto t0 = clock->now_ms();
  ASSERT_TRUE(sim_hid::run_virtual_until(io, *clock, [&] { return done.has_value(); }));
  EXPECT_TRUE(done->ok());
  EXPECT_EQ(clock->now_ms() - t0, 15u);
  EXPECT_EQ(sent(*node), Strings{"F6 0A"});
  ASSERT_TRUE(run(rx->set_audio(music_levels(), 2)));
  EXPECT_EQ(sent(*node), Strings{"F6 0A"});
  EXPECT_TRUE(failures.empty());
}

TEST_F(ReceiverTest, LightPairHalvesAreUpdatedUnderOneLock) {
  rx->set_status({LightType::Kind::Other, LightType::Kind::Other});
  EXPECT_EQ(zq_dev_api::debug(rx->get_status()), "(Some(Other), Some(Other))");
  auto p = rx->set_status_half(LightHalf::Mouse, LightType::Kind::Music2);
  EXPECT_EQ(zq_dev_api::debug(p), "(Some(Other), Some(Music2))");

  // Two writers, one per half: each must always read back what it last wrote to its half.
  constexpr std::uint64_t kRounds = 100000;
  std::atomic<int> lost{0}, ready{0};
  auto writer = [&](LightHalf half) {
    ++ready;
    while (ready.load() < 2) {}
    for (std::uint64_t i = 1; i <= kRounds; ++i) {
      rx->set_status_half(half, LightType::screen(i));
      LightPair now = rx->get_status();
      const auto& mine = half == LightHalf::Keyboard ? now.first : now.second;
      if (mine != LightType::screen(i)) ++lost;
    }
  };
  std::thread a(writer, LightHalf::Keyboard), b(writer, LightHalf::Mouse);
  a.join();
  b.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(rx->get_status(), (LightPair{LightType::screen(kRounds), LightType::screen(kRounds)}));
}
