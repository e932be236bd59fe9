// Status queries and waits of 2.4 GHz keyboards and receivers against simulated firmware: the
// schedule of the rounds, their texts, the transfer prefixes and the receiver's target.
#include "tests/support/family_fixture.hpp"

using namespace family_test;
using namespace zq_hid_device;
using sim_hid::KeyboardModel;
using sim_hid::ReceiverModel;
using S = std::vector<std::string>;

namespace {
// Returned by value, so each test can change its own copy before building a model. A default
// Config stands for the wired keyboard, which makes is_24g the one field that separates the two
// kinds here.
KeyboardModel::Config kb24() {
  KeyboardModel::Config c;
  c.is_24g = true;
  return c;
}
}  // namespace

using WaitTest = FamilyTest;

TEST_F(WaitTest, Is24gIsAskedOnceAndDecidedByRecordFlagsFirst) {
  struct Case {
    const char* name;
    bool fw_24g;
    DevType type;
    std::optional<bool> dangle;
    std::optional<bool> ble;
    bool want;
    std::size_t fd_queries;
  };
  // The firmware setting of the last two rows contradicts the wanted result on purpose: the record
  // must win without an FD query. The receiver row carries dangle = false and still wants true, so
  // having that flag at all decides, not its value.
  const Case cases[] = {
      {"normal answering AA 55", true, DevType::Normal, {}, {}, true, 1},
      {"normal answering otherwise", false, DevType::Normal, {}, {}, false, 1},
      {"receiver record", false, DevType::Normal, false, {}, true, 0},
      {"boot record", true, DevType::TOVBoot, {}, {}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyboardModel::Config cfg;
    cfg.is_24g = c.fw_24g;
    auto info = plug(std::make_shared<KeyboardModel>(cfg), c.type, c.dangle);
    auto dev = open(info);
    EXPECT_EQ(run(dev->is_24g()).value(), c.want);
    // The second call must come from the cache, which the frame count below proves: it stays at 1,
    // or at 0 where the record decided.
    EXPECT_EQ(run(dev->is_24g()).value(), c.want);
    EXPECT_EQ(sent(info).size(), c.fd_queries);
    EXPECT_EQ(dev->is_24g_cache(), std::optional<bool>(c.want));
  }
}

TEST_F(WaitTest, AnFdErrorIsNotCached) {
  auto info = plug(std::make_shared<KeyboardModel>(kb24()));
  auto dev = open(info);
  sim->node(info.hid_raw_path)->inject_failure(sim_hid::SimOp::SendFeature, {"Broken pipe", 1});
  auto r = run(dev->is_24g());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "hidapi error: Broken pipe");
  EXPECT_EQ(dev->is_24g_cache(), std::nullopt);
  // With nothing cached after the error, this call has to ask the device again. A cached "false"
  // would make a 2.4 GHz keyboard be treated as wired from then on.
  EXPECT_TRUE(run(dev->is_24g()).value());
}

TEST_F(WaitTest, AWriteThatNeverFinishesTimesOutAfterFifteenRoundsWithoutWriting) {
  auto cfg = kb24();
  cfg.never_finishes = true;
  auto info = plug(std::make_shared<KeyboardModel>(cfg));
  auto dev = open(info);
  // Asking here puts the FD exchange before the clock is read. Otherwise the first wait would ask
  // it and shift every time measured below.
  ASSERT_TRUE(run(dev->is_24g()).value());
  auto start = clock->now_ms();
  auto r = run(dev->write_wait_fb({0x0E, 1, 2, 3}, CheckSum::Sum7));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "fb wait write 超时");
  // Each query is an exchange with 1 ms between its write and its read: rounds are 201 ms.
  EXPECT_EQ(clock->now_ms() - start, 15u * 201u);
  auto frames = sent_at(info);
  ASSERT_EQ(frames.size(), 1u + 15u);  // the FD test, then 15 status queries, nothing written
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].hex, "FB");
    // The first query comes 100 ms after the start and the fifteenth at 100 + 201 * 14 = 2914. Its
    // 1 ms exchange and another 100 ms pause give the total of 3015.
    EXPECT_EQ(frames[i].at - start, 100 + 201 * (i - 1)) << "query " << i;
  }
  // This call reports the same timeout as a plain false, whereas write_wait_fb turns it into an
  // error.
  EXPECT_FALSE(run(dev->wait_write_finish()).value());
}

TEST_F(WaitTest, AnOfflineKeyboardEndsEveryWaitAtItsFirstQuery) {
  auto cfg = kb24();
  cfg.online = false;
  auto info = plug(std::make_shared<KeyboardModel>(cfg));
  auto dev = open(info);
  auto w = run(dev->write_wait_fb({0x87}, CheckSum::Sum7));
  EXPECT_EQ(w.error().text(), "dev is not online");
  auto r = run(dev->read_wait_fb());
  EXPECT_EQ(r.error().text(), "dev is not online");
  // FD appears once because the second wait uses the cached answer. Each wait then stops after a
  // single FB, and the 87 frame is never sent.
  EXPECT_EQ(sent(info), (S{"FD", "FB", "FB"}));
}

TEST_F(WaitTest, TransactOnA24gKeyboardWaitsAroundTheWriteAndAsksForTheAnswer) {
  auto cfg = kb24();
  cfg.busy_queries_after_frame = 2;  // the write is reported finished at the third query
  cfg.ready_after_queries = 3;
  cfg.light = 0x15;
  auto info = plug(std::make_shared<KeyboardModel>(cfg));
  auto dev = open(info);
  auto a = run(dev->transact({0x87}, CheckSum::Sum7));
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ((*a)[0], 0x87);
  EXPECT_EQ((*a)[1], 0x15);
  // The first FB checks that the keyboard can take a write. Of the four after the frame, the third
  // reports the write finished, so the fourth belongs to the wait for the answer, which FC then
  // fetches. The frame's last byte brings its sum to 0xFF: 0x87 + 0x78.
  EXPECT_EQ(sent(info), (S{"FD", "FB", "87 00 00 00 00 00 00 78", "FB", "FB", "FB", "FB", "FC"}));
  EXPECT_FALSE(dev->has_pending());
  EXPECT_TRUE(dev->is_awake());
}

TEST_F(WaitTest, AReadThatIsNeverReadyTimesOut) {
  auto cfg = kb24();
  // Far more queries than the waits make, so the write goes through and the read side is what runs
  // out. The pending mark must be cleared on this path too, or it would outlive the failed
  // transact.
  cfg.ready_after_queries = 100;
  auto info = plug(std::make_shared<KeyboardModel>(cfg));
  auto dev = open(info);
  auto r = run(dev->transact({0x87}, CheckSum::Sum7));
  EXPECT_EQ(r.error().text(), "fb wait read 超时");
  EXPECT_FALSE(dev->has_pending());
}

TEST_F(WaitTest, AWiredKeyboardWritesAndReadsAtOnce) {
  auto info = plug(std::make_shared<KeyboardModel>(KeyboardModel::Config{}));
  auto dev = open(info);
  auto a = run(dev->transact({0x87}, CheckSum::Sum7));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)[1], 0x16);
  // The FD test is still needed to learn that the keyboard is wired, but no FB or FC follows. The
  // awake mark, set by the 2.4 GHz transact above, stays unset here.
  EXPECT_EQ(sent(info), (S{"FD", "87 00 00 00 00 00 00 78"}));
  EXPECT_FALSE(dev->is_awake());
}

TEST_F(WaitTest, ReceiverIdQueryRunsTheWholeSequenceForItsTarget) {
  ReceiverModel::Config cfg;
  cfg.mouse.id = 0x12345678;
  auto info = plug(std::make_shared<ReceiverModel>(cfg), DevType::Normal, true);
  auto dev = open(info);
  auto id = run(dev->dangle_get_device_id(1));
  ASSERT_TRUE(id.ok()) << id.error().text();
  // The model's id comes back with bit 31 set: 0x12345678 | 0x80000000 = 0x92345678.
  EXPECT_EQ(id.value(), 0x92345678u);
  EXPECT_EQ(sent(info), (S{"FE 40", "F7", "F6 05", "8F 00 00 00 00 00 00 70", "F7", "FC"}));
  EXPECT_FALSE(dev->has_pending());
}

TEST_F(WaitTest, TargetsSelectTheirBytes) {
  auto info = plug(std::make_shared<ReceiverModel>(ReceiverModel::Config{}), DevType::Normal, true);
  auto dev = open(info);
  for (std::uint8_t t : {0, 1, 2}) ASSERT_TRUE(run(dev->dangle_select_target(t)).ok());
  EXPECT_EQ(sent(info), (S{"F6 0A", "F6 05", "F6 0D"}));
}

TEST_F(WaitTest, ReceiverWaitsReadTheHalfTheAnswerIsAbout) {
  {
    SCOPED_TRACE("neither half: not online at once");
    ReceiverModel::Config cfg;
    cfg.half_byte_override = 7;
    auto info = plug(std::make_shared<ReceiverModel>(cfg), DevType::Normal, true);
    auto dev = open(info);
    EXPECT_EQ(run(dev->write_wait_f7({0x87}, 0, CheckSum::Sum7)).error().text(),
              "dev is not online");
    // A single F7 and no F6: the wait gives up before it selects a target or writes.
    EXPECT_EQ(sent(info), (S{"F7"}));
  }
  {
    SCOPED_TRACE("mouse half online: the keyboard's offline byte is not looked at");
    ReceiverModel::Config cfg;
    cfg.half_byte_override = 2;
    cfg.keyboard.online = false;
    auto info = plug(std::make_shared<ReceiverModel>(cfg), DevType::Normal, true);
    auto dev = open(info);
    ASSERT_TRUE(run(dev->write_wait_f7({0x87}, 1, CheckSum::Sum7)).ok());
    // The target is selected only after the status allows the write, and directly before the frame
    // it applies to.
    EXPECT_EQ(sent(info), (S{"F7", "F6 05", "87 00 00 00 00 00 00 78"}));
  }
}

TEST_F(WaitTest, AllZeroReceiverAnswersAreAskedAgainAtOnceAndAreBounded) {
  ReceiverModel::Config cfg;
  cfg.zero_answers_first = 3;
  auto model = std::make_shared<ReceiverModel>(cfg);
  auto info = plug(model, DevType::Normal, true);
  auto dev = open(info);
  auto start = clock->now_ms();
  ASSERT_TRUE(run(dev->write_wait_f7({0x87}, 0, CheckSum::Sum7)).ok());
  auto frames = sent_at(info);
  ASSERT_GE(frames.size(), 4u);
  // Three zero answers and the first real one make four queries, at 100, 101, 102 and 103 ms. Only
  // the exchange itself separates them, not the 201 ms of a full round.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(frames[i].hex, "F7");
    EXPECT_EQ(frames[i].at - start, 100u + static_cast<std::uint64_t>(i) * 1)
        << "repeats follow at once";
  }
  EXPECT_EQ(frames[4].hex, "F6 0A");

  // A receiver that only ever answers zeros: the repeats stop and the wait ends as offline.
  cfg.always_zero = true;
  auto zeros = std::make_shared<ReceiverModel>(cfg);
  auto info2 = plug(zeros, DevType::Normal, true);
  auto dev2 = open(info2);
  auto r = run(dev2->write_wait_f7({0x87}, 0, CheckSum::Sum7));
  EXPECT_EQ(r.error().text(), "dev is not online");
  EXPECT_EQ(zeros->f7_queries(), 16);
}

TEST_F(WaitTest, ReceiverWaitsTimeOutWithTheirTexts) {
  ReceiverModel::Config cfg;
  cfg.never_finishes = true;
  auto info = plug(std::make_shared<ReceiverModel>(cfg), DevType::Normal, true);
  auto dev = open(info);
  auto start = clock->now_ms();
  EXPECT_EQ(run(dev->write_wait_f7({0x87}, 0, CheckSum::Sum7)).error().text(),
            "f7 wait write 超时");
  // No is_24g call is needed before the clock is read, since a receiver's record answers that
  // without a query.
  EXPECT_EQ(clock->now_ms() - start, 15u * 201u);
  EXPECT_EQ(run(dev->read_wait_f7()).error().text(), "f7 wait read 超时");
  auto t = run(dev->dangle_transact({0x87}, 0, CheckSum::Sum7));
  EXPECT_EQ(t.error().text(), "f7 wait write 超时");
  EXPECT_FALSE(dev->has_pending());
  // Three waits of 15 queries each. dangle_transact adds only 15 because it fails in its write
  // wait and never reaches the read.
  EXPECT_EQ(sent(info).size(), 45u);  // status queries only
}

// The first byte is skipped and the next four are the id, lowest byte first, so four bytes in
// total are too few. Bit 31 is set rather than added or flipped: an id that already has it,
// 0x80000001, comes out unchanged.
TEST(DangleId, ParsesLittleEndianWithBit31) {
  EXPECT_EQ(parse_dangle_device_id(Bytes{0x00, 0x78, 0x56, 0x34, 0x12}).value(), 0x92345678u);
  EXPECT_EQ(parse_dangle_device_id(Bytes{0x00, 0x01, 0x00, 0x00, 0x80}).value(), 0x80000001u);
  EXPECT_FALSE(parse_dangle_device_id(Bytes{0x00, 0x01, 0x02, 0x03}).ok());
}
