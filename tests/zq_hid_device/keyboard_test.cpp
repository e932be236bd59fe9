// The keyboard family's default bodies on wired and 2.4 GHz keyboards: ids, status, light type,
// and the host feeds' frames byte for byte.
#include "tests/support/family_fixture.hpp"
#include "zq_hid_device/dev_api.hpp"

using namespace family_test;
using namespace zq_hid_device;
using sim_hid::KeyboardModel;
using zq_dev_api::LightType;
using zq_dev_api::TovDevApi;
using S = std::vector<std::string>;

namespace {
KeyboardModel::Config kb(bool is_24g) {
  KeyboardModel::Config c;
  c.is_24g = is_24g;
  return c;
}
std::string hex_of(const V& v) { return sim_hid::hex_frame(v); }
}  // namespace

using KeyboardTest = FamilyTest;

TEST_F(KeyboardTest, DeviceIdOfWiredAnd24gKeyboards) {
  auto wired_info = plug(std::make_shared<KeyboardModel>(kb(false)));
  std::shared_ptr<TovDevApi> wired = open(wired_info);
  EXPECT_EQ(run(wired->get_device_id()).value(), 0x12345678u);  // bit 31 only from the device
  EXPECT_EQ(run(wired->get_device_id()).value(), 0x12345678u);
  EXPECT_EQ(sent(wired_info), (S{"FD", "8F 00 00 00 00 00 00 70"}));  // cached

  auto model = std::make_shared<KeyboardModel>(kb(true));
  auto info = plug(model);
  auto dev = open(info);
  std::shared_ptr<TovDevApi> api = dev;
  EXPECT_EQ(run(api->get_device_id()).value(), 0x92345678u);
  EXPECT_EQ(dev->device_id_cache(), std::optional<std::uint32_t>(0x92345678u));
  sim->node(info.hid_raw_path)->clear_wire_log();
  EXPECT_EQ(run(api->get_device_id()).value(), 0x92345678u);
  EXPECT_EQ(sent(info), (S{"FE 40"}));  // the prefix goes out also when cached
}

TEST_F(KeyboardTest, AnIdOfZeroIsAskedAgainOnEveryCall) {
  KeyboardModel::Config cfg = kb(false);
  cfg.id = 0;
  auto info = plug(std::make_shared<KeyboardModel>(cfg));
  std::shared_ptr<TovDevApi> dev = open(info);
  EXPECT_EQ(run(dev->get_device_id()).value(), 0u);
  EXPECT_EQ(run(dev->get_device_id()).value(), 0u);
  EXPECT_EQ(sent(info), (S{"FD", "8F 00 00 00 00 00 00 70", "8F 00 00 00 00 00 00 70"}));
}

TEST_F(KeyboardTest, Status24OnlyFromA24gKeyboardThatIsNotAwake) {
  auto wired_info = plug(std::make_shared<KeyboardModel>(kb(false)));
  auto wired = open(wired_info);
  ASSERT_TRUE(run(wired->is_24g()).ok());
  wired->set_status24_cache(std::nullopt);
  auto none = run(wired->get_status24());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), std::nullopt);
  EXPECT_EQ(sent(wired_info).size(), 1u);  // only the FD test

  auto info = plug(std::make_shared<KeyboardModel>(kb(true)));
  auto dev = open(info);
  ASSERT_TRUE(run(dev->is_24g()).ok());
  dev->touch_awake();
  auto awake = run(dev->get_status24());
  EXPECT_EQ(awake.value(), std::nullopt);  // awake and nothing cached yet: no query
  EXPECT_EQ(sent(info).size(), 1u);
  run(rt::delay_ms(5000));
  auto st = run(dev->get_status24());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st.value(), (Status24{false, 85, true, true}));
  EXPECT_EQ(dev->status24_cache(), st.value());
  EXPECT_EQ(sent(info), (S{"FD", "FB"}));
}

TEST_F(KeyboardTest, LightTypeFromTheAnswer) {
  struct Case {
    V answer;
    LightType want;
  };
  const Case cases[] = {
      {{0x87, 0x14}, LightType::Kind::Music1}, {{0x87, 0x15}, LightType::screen(0)},
      {{0x87, 0x16}, LightType::Kind::Music2}, {{0x87, 0x13}, LightType::Kind::Other},
      {{0x87, 0x17}, LightType::Kind::Other},  {{0x87, 0x00}, LightType::Kind::Other},
      {{0x14}, LightType::Kind::Other},        {{}, LightType::Kind::Other},
  };
  auto info = plug(std::make_shared<KeyboardModel>(kb(false)));
  std::shared_ptr<TovDevApi> dev = open(info);
  for (const auto& c : cases)
    EXPECT_EQ(dev->light_type_from_report(Bytes(c.answer)), c.want) << hex_of(c.answer);

  auto led = run(dev->get_led_param());
  ASSERT_TRUE(led.ok());
  EXPECT_EQ(dev->light_type_from_report(led.value()), LightType(LightType::Kind::Music2));
  EXPECT_EQ(zq_dev_api::debug(LightType::screen(3)), "Screen(3)");
  EXPECT_EQ(zq_dev_api::debug(LightType(LightType::Kind::Music2)), "Music2");
}

TEST_F(KeyboardTest, HostFeedFramesOnWiredAnd24gKeyboards) {
  const V levels = music_levels();  // 0 1 2 3 4 5 6 0 1 ... 3
  const V rgb{0x10, 0x20, 0x30};
  // The colour frame: 0E, the colour, and the NOT of the sum of bytes 0-6 in byte 7.
  const std::string colour = "0E 10 20 30 00 00 00 91";

  auto wired_model = std::make_shared<KeyboardModel>(kb(false));
  auto wired_info = plug(wired_model);
  std::shared_ptr<TovDevApi> wired = open(wired_info);
  ASSERT_TRUE(run(wired->set_audio(levels)).ok());
  ASSERT_TRUE(run(wired->set_screen_colour(rgb)).ok());
  auto wf = wired_model->frames();
  ASSERT_EQ(wf.size(), 3u);  // FD, audio, colour
  // The wired audio frame: 0D, F2 in byte 7, the 32 levels as they are from byte 8.
  EXPECT_EQ(
      hex_of(wf[1]),
      "0D 00 00 00 00 00 00 F2 00 01 02 03 04 05 06 00 01 02 03 04 05 06 00 01 02 03 04 05 06 00 01 02 03 04 05 06 "
      "00 01 02 03");
  EXPECT_EQ(hex_of(wf[2]), colour);
  for (const auto& f : wf) EXPECT_EQ(f.size(), 66u);

  auto model = std::make_shared<KeyboardModel>(kb(true));
  auto info = plug(model);
  std::shared_ptr<TovDevApi> dev = open(info);
  ASSERT_TRUE(run(dev->set_audio(levels)).ok());
  ASSERT_TRUE(run(dev->set_screen_colour(rgb)).ok());
  auto f = model->frames();
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(hex_of(f[1]), "FE 0C");
  // The packed frame: 15 pairs from levels 0 to 29, odd level high; levels 30 and 31 unsent.
  EXPECT_EQ(hex_of(f[2]), "0D 10 32 54 06 21 43 65 10 32 54 06 21 43 65 10");
  EXPECT_EQ(f[2].size(), 66u);
  EXPECT_EQ(hex_of(f[3]), "FE 08");
  EXPECT_EQ(hex_of(f[4]), colour);
}

TEST_F(KeyboardTest, PackingNeedsFourLevelsForItsFirstPair) {
  EXPECT_EQ(zq_dev_api::pack_audio_frame(0x0D, V{1, 2, 3}), [] {
    V v(30, 0);
    v[0] = 0x0D;
    return v;
  }());
  auto four = zq_dev_api::pack_audio_frame(0x0D, V{1, 2, 3, 4});
  EXPECT_EQ(four[1], 0x21);
  EXPECT_EQ(four[2], 0x00);
  auto many = zq_dev_api::pack_audio_frame(0x0D, V(100, 1));  // stops at the end of the frame
  EXPECT_EQ(many.size(), 30u);
  EXPECT_EQ(many[29], 0x11);
}

TEST_F(KeyboardTest, APendingRequestSilencesTheHostFeeds) {
  auto model = std::make_shared<KeyboardModel>(kb(true));
  auto info = plug(model);
  auto dev = open(info);
  dev->push_pending({0x87}, rt::now_ms());
  std::shared_ptr<TovDevApi> api = dev;
  EXPECT_TRUE(run(api->set_audio(V(32, 3))).ok());
  EXPECT_TRUE(run(api->set_screen_colour({1, 2, 3})).ok());
  EXPECT_TRUE(model->frames().empty());
}

// A host feed never waits on a busy mark (the feeds carry the latest value only): marked before
// the send, the keyboard gets nothing; marked between the 2.4 GHz prefix and the frame, it gets
// no frame; either way the send reports success at once.
TEST_F(KeyboardTest, HostFeedsSkipABusyKeyboardWithoutWaiting) {
  auto model = std::make_shared<KeyboardModel>(kb(true));
  auto info = plug(model);
  auto dev = open(info);
  std::shared_ptr<TovDevApi> api = dev;
  ASSERT_TRUE(run(dev->is_24g()).ok());
  sim->node(info.hid_raw_path)->clear_wire_log();
  dev->set_busy(true);
  const auto t0 = clock->now_ms();
  EXPECT_TRUE(run(api->set_audio(V(32, 3))).ok());
  EXPECT_TRUE(run(api->set_screen_colour({1, 2, 3})).ok());
  EXPECT_EQ(clock->now_ms(), t0);
  EXPECT_EQ(sent(info), S{});

  dev->set_busy(false);
  std::optional<rt::Result<void>> done;
  boost::asio::co_spawn(io, api->set_audio(V(32, 3)),
                        [&](std::exception_ptr, rt::Result<void> r) { done = r; });
  io.restart();
  io.poll();
  ASSERT_EQ(sent(info), S{"FE 0C"});  // the prefix, then a 10 ms pause
  dev->set_busy(true);
  const auto t1 = clock->now_ms();
  ASSERT_TRUE(sim_hid::run_virtual_until(io, *clock, [&] { return done.has_value(); }));
  EXPECT_TRUE(done->ok());
  EXPECT_EQ(clock->now_ms() - t1, 10u);
  EXPECT_EQ(sent(info), S{"FE 0C"});
  EXPECT_TRUE(failures.empty());
}

TEST_F(KeyboardTest, SendAndRecvOfTheInterfaceArePlainTransfers) {
  auto model = std::make_shared<KeyboardModel>(kb(true));
  auto info = plug(model);
  std::shared_ptr<TovDevApi> dev = open(info);
  ASSERT_TRUE(run(dev->send({0xAB, 0xCD}, CheckSum::None)).ok());
  EXPECT_EQ(sent(info), (S{"AB CD"}));  // no status wait, no 2.4 GHz test
  EXPECT_TRUE(run(dev->recv()).ok());

  sim->unplug(info.hid_raw_path);
  auto w = run(dev->write_wait({0x87}, CheckSum::Sum7));
  EXPECT_EQ(w.error().text(), "hidapi error: No such device");
  EXPECT_EQ(failures.size(), 1u);
}
