// The HID device object: framing and checksums, the busy wait, the exchange and its pending
// record, the awake window and the failure hook, on a virtual clock.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "tests/support/sim_hid/virtual_clock.hpp"
#include "zq_hid_device/zq_hid/hid_ble.hpp"
#include "zq_hid_device/zq_hid_device.hpp"

using namespace zq_hid_device;
using sim_hid::VirtualClock;
using V = std::vector<std::uint8_t>;

namespace {

// A transport that records each frame with its time and answers from a script.
class ScriptTransport final : public HidTransport {
 public:
  std::vector<std::pair<std::uint64_t, V>> sent;
  // An empty queue is no failure: recv_report then answers with 64 zero bytes, so a test scripts
  // an answer just where it looks at the contents.
  std::deque<V> answers;
  // Both flags stay set until a test clears them, so later calls in the same test keep failing.
  bool fail_send = false, fail_recv = false;
  // Counted before the failure check, so a zero here proves that the device never asked the
  // transport for a report.
  int recvs = 0;

  rt::Result<void> send_report(std::span<const std::uint8_t> p) override {
    if (fail_send) return rt::Err("hidapi error: No such device");
    // The time comes from the clock installed in SetUp, so it is virtual time. The bytes are
    // copied because the span only borrows the caller's frame. A failed send returns earlier and
    // leaves no entry.
    sent.emplace_back(rt::now_ms(), V(p.begin(), p.end()));
    return rt::ok();
  }
  rt::Task<rt::Result<Bytes>> recv_report() override {
    ++recvs;
    if (fail_recv) co_return rt::Err(rt::ErrorKind::NoAnswer, HidBle::kNoAnswerText);
    V a(64, 0);
    if (!answers.empty()) {
      a = answers.front();
      answers.pop_front();
    }
    co_return Bytes(std::move(a));
  }
  rt::Result<void> write_raw(std::span<const std::uint8_t>) override { return rt::ok(); }
  rt::Result<Bytes> read_raw() override { return Bytes{}; }
  void set_sender(VenderSender) override {}
};

ZQDeviceInfo record() {
  ZQDeviceInfo i;
  i.path = "/dev/hidraw1#ff00:0001";
  i.hid_raw_path = "/dev/hidraw1";
  return i;
}

// Members are built in the order declared, so wire must stand before dev, which takes it. All of
// them exist before SetUp installs the virtual clock.
struct DeviceTest : ::testing::Test {
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  boost::asio::io_context io;
  std::shared_ptr<ScriptTransport> wire = std::make_shared<ScriptTransport>();
  std::shared_ptr<ZQHidDevice> dev = std::make_shared<ZQHidDevice>(record(), wire);
  std::vector<ZQDeviceInfo> failures;
  void SetUp() override {
    rt::set_clock(clock);
    set_transfer_failure_handler([this](const ZQDeviceInfo& i) { failures.push_back(i); });
  }
  void TearDown() override {
    // The clock and the handler are set outside the fixture and would outlive it. The handler
    // captures this, so leaving it in place would let a later failure write into a destroyed
    // failures vector.
    rt::set_clock(nullptr);
    set_transfer_failure_handler(nullptr);
  }
  // Runs the io_context on virtual time until the task ends. Coroutines spawned on io beforehand
  // advance in the same run, which is how a test acts on the device while a call is waiting.
  template <class T>
  T run(rt::Task<T> t) {
    return sim_hid::run_virtual(io, *clock, std::move(t));
  }
};

// n must not exceed the size of f, since the iterator is advanced without a check.
V frame_head(const V& f, std::size_t n) {
  return V(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

TEST(Frame, ChecksumTypesAndPositions) {
  struct Case {
    const char* name;
    V payload;
    CheckSum cst;
    bool ble;
    std::size_t at;  // where the checksum lands (66: none)
    std::uint8_t expected;
  };
  V seventy(70);
  // Bytes 1 to 70 are distinct and nonzero, so a shifted, lost or zeroed byte shows up in the
  // comparison.
  for (std::size_t i = 0; i < seventy.size(); ++i) seventy[i] = static_cast<std::uint8_t>(i + 1);
  const Case cases[] = {
      {"id query", {0x8F}, CheckSum::Sum7, false, 7, 0x70},
      {"empty, type 0", {}, CheckSum::Sum7, false, 7, 0xFF},
      {"empty, type 0, ble", {}, CheckSum::Sum7, true, 8, 0xFF},
      {"empty, type 1", {}, CheckSum::Sum8, false, 8, 0xFF},
      {"empty, type 1, ble", {}, CheckSum::Sum8, true, 9, 0xFF},
      {"type 3 counts as 0", {0x8F}, static_cast<CheckSum>(3), false, 7, 0x70},
      {"type 255 counts as 0", {0x8F}, static_cast<CheckSum>(255), false, 7, 0x70},
      // BLE covers bytes 1 to 7: the 0x55 marker at byte 0 is outside the sum.
      {"ble covers from byte 1", {0x55, 0x8F}, CheckSum::Sum7, true, 8, 0x70},
      // 70 bytes cut at 66; type 1 sums bytes 0-7 (1..8 = 36) and overwrites byte 8.
      {"cut, type 1", seventy, CheckSum::Sum8, false, 8, static_cast<std::uint8_t>(~36)},
  };
  // The checksum is the inverted low byte of the sum: 0x8F gives 0x70, and an empty payload gives
  // 0xFF. In the case with the marker, counting 0x55 as well would make 0xE4 and so 0x1B instead
  // of 0x70.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    V f = build_frame(c.payload, c.cst, c.ble);
    ASSERT_EQ(f.size(), 66u);
    EXPECT_EQ(f[c.at], c.expected);
    for (std::size_t i = 0; i < 66; ++i) {
      if (i == c.at) continue;
      std::uint8_t want = i < c.payload.size() ? c.payload[i] : 0;
      EXPECT_EQ(f[i], want) << "byte " << i;
    }
  }
  V none = build_frame(V{0xFB}, CheckSum::None, false);
  EXPECT_EQ(none, [] {
    V v(66, 0);
    v[0] = 0xFB;
    return v;
  }());
}

TEST_F(DeviceTest, BusyWaitHoldsASendUntilTheFlagClears) {
  dev->set_busy(true);
  // The device is passed as a parameter because a coroutine copies its parameters into its frame,
  // while captures would die with the temporary lambda. Nothing runs until run() drives io, so the
  // send already finds the flag set.
  boost::asio::co_spawn(
      io,
      [](std::shared_ptr<ZQHidDevice> d) -> rt::Task<void> {
        co_await rt::delay_ms(250);
        d->set_busy(false);
      }(dev),
      boost::asio::detached);
  auto start = clock->now_ms();
  auto r = run(dev->send_with_checksum(V{0x87}, CheckSum::Sum7));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(wire->sent.size(), 1u);
  // A lower bound only, so the wait may notice the cleared flag somewhat later.
  EXPECT_GE(wire->sent[0].first - start, 250u);
  EXPECT_EQ(frame_head(wire->sent[0].second, 8), (V{0x87, 0, 0, 0, 0, 0, 0, 0x78}));
}

TEST_F(DeviceTest, BusyWaitGivesUpAfterItsLimit) {
  dev->set_busy(true);
  auto start = clock->now_ms();
  auto s = run(dev->send_with_checksum(V{0x87}, CheckSum::Sum7));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), rt::ErrorKind::BusyTimeOut);
  EXPECT_EQ(s.error().text(), "device busy time out");
  EXPECT_EQ(clock->now_ms() - start, ZQHidDevice::kBusyLimitMs);
  // The mark is still set, so the receive goes through its own wait and gives up before it reaches
  // the transport.
  auto r = run(dev->recv_packet());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), rt::ErrorKind::BusyTimeOut);
  EXPECT_TRUE(wire->sent.empty());
  EXPECT_EQ(wire->recvs, 0);
  EXPECT_TRUE(failures.empty());                  // a busy device has not gone away
  EXPECT_FALSE(feed_outcome(std::move(s)).ok());  // a feed skips only a device found busy
}

TEST_F(DeviceTest, ASkippingSendFailsAtOnceOnABusyMarkAndFeedsTakeThatAsSkipped) {
  dev->set_busy(true);
  auto start = clock->now_ms();
  auto s = run(dev->send_with_checksum(V{0x87}, CheckSum::Sum7, ZQHidDevice::OnBusy::Skip));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), rt::ErrorKind::DeviceBusy);
  EXPECT_EQ(s.error().text(), "device busy");
  // No virtual time has passed, which tells this refusal from a wait that ran out.
  EXPECT_EQ(clock->now_ms(), start);
  EXPECT_TRUE(wire->sent.empty());
  EXPECT_TRUE(failures.empty());
  EXPECT_TRUE(feed_outcome(std::move(s)).ok());
}

TEST_F(DeviceTest, PendingRemovalMatchesBytesOrTime) {
  dev->push_pending(V{1, 2}, 100);
  dev->push_pending(V{3}, 200);
  dev->push_pending(V{1, 2}, 300);
  dev->push_pending(V{4}, 400);
  // Removes the entries of 100 and 300, though neither has time 999. {3} at 200 and {4} at 400
  // remain, and the next call takes {3} by its time.
  dev->remove_pending(V{1, 2}, 999);  // both entries with these bytes
  EXPECT_TRUE(dev->has_pending());
  dev->remove_pending(V{9}, 200);  // the entry of that time, whatever its bytes
  EXPECT_TRUE(dev->has_pending());
  dev->remove_pending(V{1}, 1);  // a prefix is not equal
  EXPECT_TRUE(dev->has_pending());
  // The list can be empty after this only if the earlier calls removed the other three entries.
  dev->remove_pending(V{4}, 1);
  EXPECT_FALSE(dev->has_pending());
}

TEST_F(DeviceTest, ExchangeRecordsItsRequestOnlyWhileItRuns) {
  wire->answers.push_back(V{0xAA, 0x55});
  bool pending_seen = false;
  boost::asio::co_spawn(
      io,
      [](std::shared_ptr<ZQHidDevice> d, bool& seen) -> rt::Task<void> {
        // Even a zero delay yields, so the exchange can start and record its request before the
        // flag is read. Without it this coroutine, spawned first, would look too early.
        co_await rt::delay_ms(0);
        seen = d->has_pending();
      }(dev, pending_seen),
      boost::asio::detached);
  auto a = run(dev->exchange(V{0xFD}, CheckSum::None));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)[0], 0xAA);
  EXPECT_TRUE(pending_seen);
  EXPECT_FALSE(dev->has_pending());

  wire->fail_recv = true;
  EXPECT_FALSE(run(dev->exchange(V{0xFD}, CheckSum::None)).ok());
  EXPECT_FALSE(dev->has_pending());
  // A request that never went out must leave no record either. fail_recv is still set from the
  // step before.
  wire->fail_send = true;
  EXPECT_FALSE(run(dev->exchange(V{0xFD}, CheckSum::None)).ok());
  EXPECT_FALSE(dev->has_pending());
}

TEST_F(DeviceTest, ATransportFailureCallsTheHookOnceAndKeepsItsKindAndText) {
  wire->fail_send = true;
  auto s = run(dev->send_with_checksum(V{0x87}, CheckSum::Sum7));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), rt::ErrorKind::Other);
  EXPECT_EQ(s.error().text(), "hidapi error: No such device");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], dev->info());

  // fail_send is still set, but receiving sends nothing, so the error is the receive's own. The
  // hook count below includes the earlier send failure.
  wire->fail_recv = true;
  auto r = run(dev->recv_packet());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), rt::ErrorKind::NoAnswer);
  EXPECT_EQ(r.error().text(), "time out read nothing!");
  EXPECT_EQ(failures.size(), 2u);
}

TEST_F(DeviceTest, AwakeLastsFiveSecondsAfterTheLastTouch) {
  EXPECT_FALSE(dev->is_awake());
  auto t0 = clock->now_ms();
  dev->touch_awake();
  // The second touch comes at 3000 ms and the check at 7999 ms. That is past the first window,
  // which ended at 5000, so only a renewed window explains a device still awake.
  run([](std::shared_ptr<ZQHidDevice> d) -> rt::Task<void> {
    co_await rt::delay_ms(3000);
    d->touch_awake();
    co_await rt::delay_ms(4999);
  }(dev));
  EXPECT_EQ(clock->now_ms() - t0, 7999u);
  EXPECT_TRUE(dev->is_awake());
  // Exactly 5000 ms after the last touch the window is over: its end is exclusive.
  run(rt::delay_ms(1));
  EXPECT_FALSE(dev->is_awake());
}

// The window is measured on a clock that never jumps: setting the wall clock back or forward an
// hour neither keeps the device awake for that hour nor ends the window early.
TEST_F(DeviceTest, AwakeWindowIgnoresWallClockSteps) {
  for (std::int64_t step : {-3'600'000, 3'600'000}) {
    SCOPED_TRACE(step);
    dev->touch_awake();
    // The step comes after the touch so that it falls inside the window. The second round starts
    // from an expired window and opens a new one.
    clock->step_wall(step);
    run(rt::delay_ms(4999));
    EXPECT_TRUE(dev->is_awake());
    run(rt::delay_ms(1));
    EXPECT_FALSE(dev->is_awake());
  }
}

TEST_F(DeviceTest, BleRecordsStartOfflineAndOthersWithoutAnOnlineFlag) {
  // record() leaves ble unset, so the online state is unknown here, which is distinct from the
  // false of a BLE record.
  EXPECT_EQ(dev->ble_status().is_online, std::nullopt);
  auto rec = record();
  rec.ble = false;  // present: BLE whatever its value
  ZQHidDevice ble(rec, wire);
  EXPECT_EQ(ble.ble_status().is_online, std::optional<bool>(false));
  EXPECT_TRUE(ble.is_ble());
}
