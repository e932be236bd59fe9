// Light types and the music and screen feeds.
#include "tests/zq_dev_manger/fixture.hpp"

using namespace mgr_test;
using zq_hid_device::DevType;

namespace {

// Bit flags, so one int can hold membership of both lists: Sound | Screen gives 1 | 2 = 3, which
// is Both.
enum Lists { None = 0, Sound = 1, Screen = 2, Both = 3 };

struct LightTest : ManagerTest {
  // Puts the entry in the lists named by the bits, then clears the capture record so that calls
  // made by joining don't count towards a case's expected calls.
  void place(const DevEntryPtr& e, int lists) {
    if (lists & Sound) mgr->join_sound_sync(e);
    if (lists & Screen) mgr->join_screen_sync(e, 0);
    cap->clear();
  }
  // Rebuilds the bit mask from the manager's two snapshots. Entries are compared by pointer, so
  // another entry for the same device would not match.
  int lists_of(const DevEntryPtr& e) {
    int l = 0;
    for (auto& x : mgr->sound_list_snapshot()) l |= x == e ? Sound : 0;
    for (auto& x : mgr->screen_list_snapshot()) l |= x == e ? Screen : 0;
    return l;
  }
};

std::shared_ptr<FakeKeyboard> fake_kb(const std::string& path) {
  return std::make_shared<FakeKeyboard>(record(path));
}

}  // namespace

TEST_F(LightTest, KeyboardMovesBetweenListsByLightType) {
  struct Case {
    int before;
    LightType lt;
    int after;
    std::vector<std::string> calls;
  };
  // Music2 joins the sound list and asks for capture even when the keyboard is already there.
  // Music1 only keeps an existing membership: from Sound it stays, from None it joins nothing. On
  // a change of list the old feed is stopped before the new one starts, as in Screen to Music2:
  // stop_screen, then start_capture.
  const std::vector<Case> cases = {
      {None, LightType(K::Music2), Sound, {"start_capture"}},
      {Sound, LightType(K::Music2), Sound, {"start_capture"}},
      {Sound, LightType(K::Music1), Sound, {}},
      {None, LightType(K::Music1), None, {}},
      {Screen, LightType(K::Music2), Sound, {"stop_screen", "start_capture"}},
      {Sound, LightType::screen(2), Screen, {"stop_capture", "select_screen(1,2)"}},
      {Sound, LightType(K::Other), None, {"stop_capture"}},
      {Screen, LightType(K::Other), None, {"stop_screen"}},
      {None, LightType(K::Other), None, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The trace takes n before the increment on the next line, so a failure shows the index of its
    // row in cases.
    SCOPED_TRACE(n);
    auto e = DevEntry::keyboard(fake_kb("/dev/hidraw" + std::to_string(n++) + "#ffff:0002"));
    place(e, c.before);
    mgr->set_light_type(e, c.lt);
    EXPECT_EQ(lists_of(e), c.after);
    // Compares the whole call list, so order matters and an extra call fails the case too.
    EXPECT_EQ(cap->calls(), c.calls);
    EXPECT_EQ(lines.lines().back(), "LIGHT TYPE  == " + zq_dev_api::debug(c.lt));
    // Takes the entry out of the manager so that it isn't still listed when the next case counts
    // stops and starts.
    mgr->clean_dev(e->info());
  }
}

TEST_F(LightTest, ReceiverFollowsItsLightPairAlone) {
  struct Case {
    LightPair pair;
    int before;
    int after;
    std::vector<std::string> calls;
  };
  // Either half can put the receiver in a list, so a screen half with a Music2 half gives Both.
  // When both halves are screen types the first one chooses the screen: screen(1) with screen(3)
  // selects 1. Unlike on a keyboard, Music1 does not keep the sound membership, and an empty pair
  // leaves both lists.
  const std::vector<Case> cases = {
      {{LightType::screen(1), LightType(K::Music2)}, Screen, Both, {"start_capture"}},
      {{LightType(K::Music2), std::nullopt}, None, Sound, {"start_capture"}},
      {{LightType::screen(1), LightType::screen(3)}, None, Screen, {"select_screen(1,1)"}},
      {{std::nullopt, LightType::screen(3)}, Sound, Both, {"select_screen(1,3)"}},
      {{std::nullopt, std::nullopt}, Both, None, {"stop_capture", "stop_screen"}},
      {{LightType(K::Music1), LightType(K::Other)}, Sound, None, {"stop_capture"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    auto d =
        std::make_shared<FakeDangle>(record("/dev/hidraw" + std::to_string(n++) + "#ffff:0002"));
    auto e = DevEntry::dangle_common(d);
    // The pair must be set before set_light_type, because the result comes from the receiver's
    // status and not from the argument.
    d->set_status(c.pair);
    place(e, c.before);
    auto printed = lines.lines().size();
    mgr->set_light_type(e, LightType(K::Music2));  // the given type plays no part
    EXPECT_EQ(lists_of(e), c.after);
    EXPECT_EQ(cap->calls(), c.calls);
    // A receiver prints no light type line, whereas the keyboard path prints one.
    EXPECT_EQ(lines.lines().size(), printed);
    mgr->clean_dev(e->info());
  }
}

TEST_F(LightTest, BootAndVendorEntriesHaveNoLightType) {
  auto boot = DevEntry::boot(quiet_hid(record("/dev/hidraw1#ff01:0001", DevType::TOVBoot)));
  auto src = DevEntry::vender(quiet_hid(record("/dev/hidraw2#ffff:0001", DevType::Vender)));
  auto printed = lines.lines().size();
  mgr->set_light_type(boot, LightType(K::Music2));
  mgr->set_light_type(src, LightType::screen(1));
  EXPECT_EQ(lines.lines().size(), printed);
  EXPECT_TRUE(cap->calls().empty());
  EXPECT_TRUE(mgr->sound_list_snapshot().empty());
}

TEST_F(LightTest, DeviceLightTypeFromItsAnswerOrOtherOnError) {
  auto kb = fake_kb("/dev/hidraw1#ffff:0002");
  kb->led = 0x15;
  EXPECT_EQ(sim_hid::run_virtual(io, *vclock, mgr->get_dev_light_type(kb)), LightType::screen(0));
  // With no led value the read ends in the timeout error checked below, and the caller gets Other
  // instead of the error.
  kb->led.reset();
  EXPECT_EQ(sim_hid::run_virtual(io, *vclock, mgr->get_dev_light_type(kb)), LightType(K::Other));
  EXPECT_TRUE(lines.contains("handle_light err fb wait read 超时  " +
                             zq_hid_device::debug(kb->hid_device().info())));
}

namespace {
// Fixture for tests that push values through running feeds. The base SetUp must come first, since
// the manager and capture belong to it.
struct FeedTest : LightTest {
  void SetUp() override {
    LightTest::SetUp();
    start_watching();  // starts the manager: its feed loops wait for values
    poll();
  }
  // Sends one value and lets the loops handle it before returning. Polling does not finish a
  // delayed send, which the test with slow_ms relies on.
  void music(ByteVec v) {
    cap->music->send(std::move(v));
    poll();
  }
  void colour(ByteVec v) {
    cap->screen->send(std::move(v));
    poll();
  }
};

zq_hid_device::VenderMsg start_of(const std::string& path) {
  zq_hid_device::VenderMsg m;
  m.dev_info = record(path);
  m.msg = zq_hid_device::VenderEvent(zq_hid_device::VenderEvent::Kind::Start);
  return m;
}
}  // namespace

TEST_F(FeedTest, FeedsDeliverTheLatestValueToEachListedDevice) {
  auto a = fake_kb("/dev/hidraw1#ffff:0002");
  auto b = fake_kb("/dev/hidraw2#ffff:0002");
  // Only this keyboard is slow, yet b also misses values 2 to 10: the loop finishes a value for
  // the whole list before it takes the next.
  a->slow_ms = 50;
  auto ea = DevEntry::keyboard(a), eb = DevEntry::keyboard(b);
  mgr->join_sound_sync(ea);
  mgr->join_sound_sync(eb);
  mgr->join_screen_sync(eb, 0);

  music(ByteVec(32, 1));
  // The first send is still under way: newer values replace each other, no backlog.
  for (std::uint8_t i = 2; i <= 11; ++i) music(ByteVec(32, i));
  // Long enough for two 50 ms sends, value 1 and then value 11.
  run_for(200);
  EXPECT_EQ(a->audio, (std::vector<ByteVec>{ByteVec(32, 1), ByteVec(32, 11)}));
  EXPECT_EQ(b->audio, (std::vector<ByteVec>{ByteVec(32, 1), ByteVec(32, 11)}));
  colour({1, 2, 3});
  EXPECT_EQ(b->colours, std::vector<ByteVec>{ByteVec({1, 2, 3})});
  EXPECT_TRUE(a->colours.empty());
}

TEST_F(FeedTest, ValuesAreSkippedWhileAStartIsPending) {
  auto kb = fake_kb("/dev/hidraw1#ffff:0002");
  auto e = DevEntry::keyboard(kb);
  mgr->join_sound_sync(e);
  mgr->join_screen_sync(e, 0);
  // The start comes from another path than the keyboard's, yet it holds back both feeds for every
  // listed device.
  mgr->on_start_event(start_of("/dev/hidraw7#ffff:0001"));
  music(ByteVec(32, 3));
  colour({9, 9, 9});
  colour({8, 8, 8});
  EXPECT_TRUE(kb->audio.empty());
  EXPECT_TRUE(kb->colours.empty());
  // Three values were dropped, one music and two colours, so the count is not one line per dropped
  // value.
  EXPECT_EQ(count_lines("BUSSSSSSSSYYYYYYYYY"), 2u);
  // The watchdog forgets the start after its time; the next value goes out.
  run_for(mgr->timings().start_watchdog.count() + 10);
  EXPECT_FALSE(mgr->is_start_pending());
  music(ByteVec(32, 4));
  // Only value 4 arrives. Value 3 was dropped during the pending start, not kept for later.
  EXPECT_EQ(kb->audio, std::vector<ByteVec>{ByteVec(32, 4)});
}

TEST_F(FeedTest, EmptyListsAndLightSwitch) {
  auto kb = fake_kb("/dev/hidraw1#ffff:0002");
  auto e = DevEntry::keyboard(kb);
  mgr->join_sound_sync(e);
  mgr->join_screen_sync(e, 0);
  // Forgets the calls made by the two joins, so the empty check below covers light_switch alone.
  cap->clear();
  mgr->light_switch();
  EXPECT_TRUE(mgr->sound_list_snapshot().empty());
  EXPECT_TRUE(mgr->screen_list_snapshot().empty());
  EXPECT_TRUE(cap->calls().empty());  // capture keeps running
  auto printed = lines.lines().size();
  music(ByteVec(32, 1));
  EXPECT_EQ(lines.lines().size(), printed);
  colour({1, 1, 1});
  // With an empty list the screen feed still prints its length, while the music feed prints
  // nothing.
  EXPECT_EQ(lines.lines().back(), "lenlenlen ========= 0");
  EXPECT_TRUE(kb->audio.empty());
}

TEST_F(FeedTest, FailedSendRemovesThatDeviceAndTheOthersStillGetTheValue) {
  start_watching();
  auto bad = fake_kb("/dev/hidraw1#ffff:0002");
  auto good = fake_kb("/dev/hidraw2#ffff:0002");
  bad->fail = true;
  auto eb = DevEntry::keyboard(bad), eg = DevEntry::keyboard(good);
  for (auto& e : {eb, eg}) {
    // Published first, so that the later removal shows up as a change.
    mgr->publish(e, "x");
    mgr->join_sound_sync(e);
    mgr->join_screen_sync(e, 0);
  }
  // Discards the changes from publishing; the next call then returns just the removal.
  changes();
  music(ByteVec(32, 2));
  EXPECT_EQ(changes(), std::vector<std::string>{"Remove " + bad->hid_device().info().path});
  EXPECT_EQ(good->audio.size(), 1u);
  auto all = lines.lines();
  // Both searches run over the one copy in all, which is what makes the two iterators comparable
  // below.
  auto clean = std::find(all.begin(), all.end(),
                         "CLEAN DEV ==== > " + zq_hid_device::debug(bad->hid_device().info()));
  auto err = std::find(all.begin(), all.end(), "music send err Err(\"hidapi error: gone\")");
  ASSERT_NE(clean, all.end());
  ASSERT_NE(err, all.end());
  EXPECT_LT(clean, err);  // music: the removal first

  // Screen: the error line first. The device is gone from the lists, so put it back.
  mgr->join_screen_sync(eb, 0);
  colour({5, 5, 5});
  // This assignment invalidates clean and err, so neither may be used from here on.
  all = lines.lines();
  auto serr = std::find(all.begin(), all.end(), "screen send err Err(\"hidapi error: gone\")");
  ASSERT_NE(serr, all.end());
  EXPECT_EQ(*(serr + 1), "CLEAN DEV ==== > " + zq_hid_device::debug(bad->hid_device().info()));
  EXPECT_EQ(good->colours.size(), 1u);
}

TEST_F(FeedTest, ReceiversGetTheTargetOfTheHalvesInTheLoopsMode) {
  struct Case {
    LightPair pair;
    std::optional<std::uint8_t> music_target, screen_target;
  };
  // Target 0 is the first half alone, 1 the second half alone and 2 both. Each loop counts only
  // halves in its own mode: Music2 with screen(4) gives music target 0 and screen target 1. Music1
  // does not count as music here, so the last row has no music target.
  const std::vector<Case> cases = {
      {{LightType(K::Music2), LightType(K::Music2)}, 2, std::nullopt},
      {{LightType(K::Other), LightType(K::Music2)}, 1, std::nullopt},
      {{std::nullopt, LightType(K::Music2)}, 1, std::nullopt},
      {{LightType(K::Music2), std::nullopt}, 0, std::nullopt},
      {{LightType(K::Music2), LightType::screen(4)}, 0, 1},
      {{LightType::screen(0), LightType::screen(3)}, std::nullopt, 2},
      {{LightType::screen(2), LightType(K::Music1)}, std::nullopt, 0},
  };
  // Path number 9 stays clear of the receivers, which use 0 to 6.
  auto other = fake_kb("/dev/hidraw9#ffff:0002");
  auto eo = DevEntry::keyboard(other);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    auto d =
        std::make_shared<FakeDangle>(record("/dev/hidraw" + std::to_string(n++) + "#ffff:0002"));
    auto e = DevEntry::dangle_common(d);
    // In both lists whatever its pair: a receiver without a list's mode leaves that feed, and
    // the feed goes on for the others.
    mgr->join_sound_sync(e);
    // This keyboard stays listed between cases and joins again each time. The single send expected
    // below means a repeated join must not list it twice.
    mgr->join_sound_sync(eo);
    mgr->join_screen_sync(e, 0);
    mgr->join_screen_sync(eo, 0);
    d->set_status(c.pair);
    other->audio.clear();
    other->colours.clear();
    music(ByteVec(32, static_cast<std::uint8_t>(n)));
    colour({static_cast<std::uint8_t>(n), 0, 0});
    if (c.music_target) {
      // Stops the test before audio[0] is read from an empty vector.
      ASSERT_EQ(d->audio.size(), 1u);
      EXPECT_EQ(d->audio[0].second, *c.music_target);
    } else {
      EXPECT_TRUE(d->audio.empty());
      // Checks the sound bit alone, because the receiver may rightly remain in the screen list.
      EXPECT_EQ(lists_of(e) & Sound, 0);
    }
    if (c.screen_target) {
      ASSERT_EQ(d->colours.size(), 1u);
      EXPECT_EQ(d->colours[0].second, *c.screen_target);
    } else {
      EXPECT_TRUE(d->colours.empty());
      EXPECT_EQ(lists_of(e) & Screen, 0);
    }
    EXPECT_EQ(other->audio.size(), 1u);
    EXPECT_EQ(other->colours.size(), 1u);
    mgr->clean_dev(e->info());
  }
  // One line per receiver dropped from a feed: the last two rows have no music target, and the
  // first four have no screen target.
  EXPECT_EQ(count_lines("shoud nerver happen !!!!!! music loop"), 2u);
  EXPECT_EQ(count_lines("shoud nerver happen !!!!!! screen loop"), 4u);
}
