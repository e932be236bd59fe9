// The BLE keyboard family against a simulated keyboard: its framing on the wire, the answers it
// cuts and checks, the id cache, the feeds standing back for requests, and the inner device as
// the keyboard's event source.
#include <functional>

#include "tests/support/family_fixture.hpp"
#include "tests/support/sim_hid/model_ble_keyboard.hpp"
#include "zq_dev_api/ble_hid.hpp"
#include "zq_hid_device/zq_hid/hid_ble.hpp"

using namespace family_test;
using namespace zq_hid_device;
using zq_dev_api::BleHidDev;
using zq_dev_api::LightType;

namespace {

constexpr const char* kNode = "/dev/hidraw5";

ZQDeviceInfo ble_record() {
  ZQDeviceInfo i;
  i.vid = 0x1234;
  i.pid = 0x5678;
  i.usage = 0x202;
  i.usage_page = 0xFF55;
  i.path = collection_path(kNode, i.usage_page, i.usage);
  i.hid_raw_path = kNode;
  i.ble = true;
  return i;
}

// The input pump on the virtual clock: one poll every 10 ms until the transport is released.
rt::Task<void> virtual_pump(std::shared_ptr<BleShared> shared) {
  while (ble_pump_once(*shared) != PumpStep::Ended) co_await rt::delay_ms(10);
}

struct BleTest : FamilyTest {
  std::shared_ptr<sim_hid::BleKeyboardModel> model = std::make_shared<sim_hid::BleKeyboardModel>();
  std::shared_ptr<sim_hid::SimNode> node;
  std::shared_ptr<BleHidDev> kb;

  void SetUp() override {
    FamilyTest::SetUp();
    node = sim->plug({kNode, 0x1234, 0x5678, -1, {{0xFF55, 0x202}}, std::nullopt, model});
    auto t = open_hid_ble(ble_record(), /*start_pump=*/false);
    ASSERT_TRUE(t) << t.error().text();
    boost::asio::co_spawn(io, virtual_pump(t.value()->shared()), boost::asio::detached);
    kb = std::make_shared<BleHidDev>(std::make_shared<ZQHidDevice>(ble_record(), t.value()));
  }
  void TearDown() override {
    kb.reset();  // releases the transport: the pump ends at its next poll
    sleep(20);
    FamilyTest::TearDown();
  }
  // The first `n` bytes of the last report written, report id included, as hex.
  std::string last_report(std::size_t n) {
    auto log = node->wire_log();
    for (auto it = log.rbegin(); it != log.rend(); ++it)
      if (it->op == sim_hid::SimOp::Write)
        return sim_hid::hex(std::span(it->bytes).first(std::min(n, it->bytes.size())));
    return "(nothing written)";
  }
};

}  // namespace

TEST_F(BleTest, FramesOnTheWire) {
  const V levels = music_levels();  // 0 1 2 3 4 5 6 0 1 ... 3
  // Bytes 3 to 15 carry the pairs of levels 4..29 (odd level in the high nibble).
  const std::string packed =
      "06 56 0C 0D 54 06 21 43 65 10 32 54 06 21 43 65 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

  struct Case {
    const char* name;
    std::function<rt::Task<rt::Result<void>>(BleHidDev&)> op;
    std::size_t bytes;
    std::string wire;
  };
  const Case cases[] = {
      {"write_wait marks the command; checksum of bytes 1-7 in byte 8",
       [](BleHidDev& d) { return d.write_wait(V{0x8F}, CheckSum::Sum7); }, 10,
       "06 55 8F 00 00 00 00 00 00 70"},
      {"send has no marker; its checksum leaves the command out",
       [](BleHidDev& d) { return d.send(V{0x8F}, CheckSum::Sum7); }, 10,
       "06 8F 00 00 00 00 00 00 00 FF"},
      {"checksum type 1 covers bytes 1-8, stored in byte 9",
       [](BleHidDev& d) {
         return d.write_wait(V{0x01, 0x02}, CheckSum::Sum8);
       },
       11, "06 55 01 02 00 00 00 00 00 00 FC"},
      {"screen colour: feed header, no checksum",
       [](BleHidDev& d) {
         return d.set_screen_colour(V{0x10, 0x20, 0x30});
       },
       12, "06 56 0C 0E 10 20 30 00 00 00 00 00"},
      {"audio with 32 levels: pairs from byte 3, levels 0-3, 30, 31 unsent",
       [levels](BleHidDev& d) { return d.set_audio(levels); }, 31, packed},
      {"audio with fewer than 8 levels: header only",
       [](BleHidDev& d) {
         return d.set_audio(V{1, 2, 3, 4, 5, 6, 6});
       },
       12, "06 56 0C 0D 00 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.op(*kb));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(last_report(c.bytes), c.wire);
    EXPECT_EQ(node->wire_log().back().bytes.size(), 67u);  // report id + 66
  }
  EXPECT_EQ(model->status_requests(), 0);
}

TEST_F(BleTest, AnswersLoseTheirFirstTwoBytes) {
  model->set_light(0x15);
  auto led = run(kb->get_led_param());
  ASSERT_TRUE(led) << led.error().text();
  EXPECT_EQ(last_report(10), "06 55 87 00 00 00 00 00 00 78");
  // Queued report 06 01 87 15 ...: the answer starts at the command echo.
  ASSERT_GE(led->size(), 2u);
  EXPECT_EQ((*led)[0], 0x87);
  EXPECT_EQ((*led)[1], 0x15);
  EXPECT_EQ(kb->light_type_from_report(led.value()), LightType::screen(0));

  model->set_answer(0x42, {0xAB, 0xCD});
  auto any = run(kb->transact(V{0x42, 0x01}, CheckSum::None));
  ASSERT_TRUE(any) << any.error().text();
  EXPECT_EQ(any->size(), 64u);
  EXPECT_EQ(any->slice(0, 3), (Bytes{0xAB, 0xCD, 0x00}));
  EXPECT_FALSE(kb->hid_device().has_pending());
  EXPECT_TRUE(failures.empty());
}

TEST_F(BleTest, SleepingAndSilentKeyboards) {
  model->set_asleep(true);
  auto led = run(kb->get_led_param());
  ASSERT_FALSE(led);
  EXPECT_EQ(led.error().text(), "ble is sleeping !");
  auto id = run(kb->get_device_id());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(), "ble is sleeping !");
  EXPECT_FALSE(kb->hid_device().device_id_cache());
  EXPECT_TRUE(failures.empty());  // a sleeping keyboard stays listed

  model->set_asleep(false);
  model->set_silent(true);
  auto none = run(kb->transact(V{0x87}, CheckSum::Sum7));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), rt::ErrorKind::NoAnswer);
  EXPECT_EQ(none.error().text(), "time out read nothing!");
  EXPECT_FALSE(kb->hid_device().has_pending());
  ASSERT_EQ(failures.size(), 1u);  // a keyboard that does not answer is taken out
  EXPECT_EQ(failures[0].path, ble_record().path);
}

TEST_F(BleTest, FailedWriteRemovesItsPendingRecordAndReportsTheDevice) {
  node->inject_failure(sim_hid::SimOp::Write, {"No such device", 1});
  auto r = run(kb->transact(V{0x87}, CheckSum::Sum7));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "hidapi error: No such device");
  EXPECT_FALSE(kb->hid_device().has_pending());
  EXPECT_EQ(failures.size(), 1u);
}

TEST_F(BleTest, DeviceIdComesFromTheCacheOrFromTheKeyboardWithBit31AsSent) {
  model->set_id(0x12345678);
  auto id = run(kb->get_device_id());
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(id.value(), 0x12345678u);
  EXPECT_EQ(kb->hid_device().device_id_cache(), 0x12345678u);
  EXPECT_EQ(last_report(10), "06 55 8F 00 00 00 00 00 00 70");

  const auto writes = node->wire_log().size();
  model->set_id(0x9ABCDEF0);
  auto again = run(kb->get_device_id());
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value(), 0x12345678u);
  EXPECT_EQ(node->wire_log().size(), writes);  // nothing sent

  kb->hid_device().set_device_id_cache(0u);  // a cached 0 counts as unknown
  auto asked = run(kb->get_device_id());
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked.value(), 0x9ABCDEF0u);
}

TEST_F(BleTest, StatusIsAlwaysEmptyAndSendsNothing) {
  auto st = run(kb->get_status24());
  ASSERT_TRUE(st);
  EXPECT_FALSE(st.value());
  EXPECT_TRUE(node->wire_log().empty());
}

// The feeds stand back while a request is pending: one the service core recorded, or the
// keyboard's own transact. get_device_id keeps no record, so a feed may still go out meanwhile.
TEST_F(BleTest, FeedsSendNothingWhileARequestIsPending) {
  auto& dev = kb->hid_device();
  dev.push_pending(V{0x55, 0x01}, 7);
  ASSERT_TRUE(run(kb->set_screen_colour(V{1, 2, 3})));
  ASSERT_TRUE(run(kb->set_audio(music_levels())));
  EXPECT_TRUE(node->wire_log().empty());
  dev.remove_pending(V{0x55, 0x01}, 7);

  struct Case {
    const char* name;
    std::function<rt::Task<void>(BleHidDev&)> request;
    std::size_t feeds_sent;
  };
  const Case cases[] = {
      {"transact", [](BleHidDev& d) -> rt::Task<void> { (void)co_await d.get_led_param(); }, 0},
      {"get_device_id", [](BleHidDev& d) -> rt::Task<void> { (void)co_await d.get_device_id(); },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node->clear_wire_log();
    auto feed_during = [](std::shared_ptr<BleHidDev> d) -> rt::Task<void> {
      co_await rt::delay_ms(5);  // after the request's write, before its read
      auto op = d->set_screen_colour(V{9, 9, 9});
      (void)co_await std::move(op);
    };
    boost::asio::co_spawn(io, feed_during(kb), boost::asio::detached);
    run(c.request(*kb));
    std::size_t feeds = 0;
    for (const auto& f : sent(*node)) feeds += f.starts_with("56 0C 0E");
    EXPECT_EQ(feeds, c.feeds_sent);
  }
}

TEST_F(BleTest, InnerDeviceIsTheKeyboardsEventSource) {
  rt::BroadcastSender<VenderMsg> tx(32);
  auto rx = tx.subscribe();
  kb->event_source()->start(tx);
  EXPECT_EQ(kb->event_source()->inner().path, ble_record().path);
  model->key_event(*node, 0x01, 0x00, 0x00);
  sleep(20);
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  auto* msg = std::get_if<VenderMsg>(&*got);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->raw, (Bytes{0x05, 0x01, 0x00, 0x00}));
  // A key event is not an answer.
  node->clear_wire_log();
  model->set_silent(true);
  auto r = run(kb->read_wait());
  EXPECT_FALSE(r);
}

TEST_F(BleTest, StatusRequestOfTheModel) {
  model->set_battery(77);
  model->set_value(0xBEEF);
  auto a = run(kb->hid_device().exchange(V{0x77}, CheckSum::None));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->slice(1, 4), (Bytes{0x01, 77, 0xEF, 0xBE}));
  model->set_asleep(true);
  auto s = run(kb->hid_device().exchange(V{0x77}, CheckSum::None));
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)[1], 0x88);
  EXPECT_EQ(model->status_requests(), 2);
}

// Answers that cannot come through the BLE transport (it queues whole reports) must still not
// bring a caller down.
TEST(BleShortAnswers, TooShortAnswersAreErrors) {
  struct Wire final : HidTransport {
    V answer;
    rt::Result<void> send_report(std::span<const std::uint8_t>) override { return rt::ok(); }
    rt::Task<rt::Result<Bytes>> recv_report() override { co_return Bytes(answer); }
    rt::Result<void> write_raw(std::span<const std::uint8_t>) override { return rt::ok(); }
    rt::Result<Bytes> read_raw() override { return Bytes{}; }
    void set_sender(VenderSender) override {}
  };
  auto wire = std::make_shared<Wire>();
  BleHidDev kb(std::make_shared<ZQHidDevice>(ble_record(), wire));
  boost::asio::io_context io;
  auto clock = std::make_shared<sim_hid::VirtualClock>();
  rt::set_clock(clock);

  wire->answer = {0x06, 0x01};
  auto empty = sim_hid::run_virtual(io, *clock, kb.read_wait());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  wire->answer = {0x06};
  EXPECT_FALSE(sim_hid::run_virtual(io, *clock, kb.read_wait()));
  wire->answer = {0x06, 0x01, 0x8F, 0x01, 0x02};  // cut: 8F 01 02, no room for an id
  EXPECT_FALSE(sim_hid::run_virtual(io, *clock, kb.get_device_id()));
  rt::set_clock(nullptr);
}
