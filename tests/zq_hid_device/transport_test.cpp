// The two HID transports over a scripted handle: report ids and kinds, answer shapes, the BLE
// input pump (key events, queueing, its bound and its end).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "rt/println.hpp"
#include "tests/support/sim_hid/virtual_clock.hpp"
#include "tests/zq_hid_device/fake_handle.hpp"
#include "zq_hid_device/zq_hid.hpp"
#include "zq_hid_device/zq_hid/hid_ble.hpp"
#include "zq_hid_device/zq_hid/hid_normal.hpp"
#include "zq_hid_device/zq_hid_device.hpp"

using namespace zq_hid_device;
using sim_hid::VirtualClock;
using V = std::vector<std::uint8_t>;

namespace {

ZQDeviceInfo record(std::optional<bool> ble = std::nullopt) {
  ZQDeviceInfo i;
  i.vid = 0x1234;
  i.pid = 0x5678;
  i.usage_page = 0xFF55;
  i.usage = 0x0202;
  i.hid_raw_path = "/dev/hidraw7";
  i.path = "/dev/hidraw7#ff55:0202";
  i.ble = ble;
  return i;
}

// Pads a report to the full 66 bytes with zeros. The head must not be longer than that, because
// the copy has no bounds check.
V report(std::initializer_list<std::uint8_t> head) {
  V r(66, 0);
  std::copy(head.begin(), head.end(), r.begin());
  return r;
}

// Installs a virtual clock for the length of each test and runs tasks against it, so a timeout of
// seconds can be checked to the millisecond without really waiting. TearDown takes the clock out
// again because it is set globally, not per fixture.
struct VirtualTest : ::testing::Test {
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  boost::asio::io_context io;
  void SetUp() override { rt::set_clock(clock); }
  void TearDown() override { rt::set_clock(nullptr); }
  template <class T>
  T run(rt::Task<T> t) {
    return sim_hid::run_virtual(io, *clock, std::move(t));
  }
};

// Builds the state that HidBle and the pump share. No pump thread is started, so each test calls
// ble_pump_once itself and decides exactly when a report is read.
std::shared_ptr<BleShared> ble_shared(const std::shared_ptr<FakeWire>& w) {
  auto sh = std::make_shared<BleShared>();
  sh->info = record(true);
  sh->device = std::make_unique<FakeHandle>(w);
  return sh;
}

}  // namespace

using HidNormalTest = VirtualTest;

// The transport puts the id in front of the frame: 66 bytes go out as 67, with 8F moving from byte
// 0 to byte 1.
TEST_F(HidNormalTest, FeatureReportsCarryReportIdZeroAndAnswersAreTheSixtyFourBytesAfterIt) {
  auto w = std::make_shared<FakeWire>();
  HidNormal t(record(), std::make_unique<FakeHandle>(w));
  V frame(66, 0);
  frame[0] = 0x8F;
  ASSERT_TRUE(t.send_report(frame).ok());
  ASSERT_EQ(w->features_sent.size(), 1u);
  EXPECT_EQ(w->features_sent[0].size(), 67u);
  EXPECT_EQ(w->features_sent[0][0], 0x00);
  EXPECT_EQ(w->features_sent[0][1], 0x8F);

  // The device gives only a few bytes: the answer still has 64, zeros where it gave none.
  w->feature_answer = {0xAA, 0x55, 0x01};
  // Four is the id byte plus the three answer bytes. The reported count must not shorten the
  // answer.
  w->feature_count = 4;
  auto a = run(t.recv_report());
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->size(), 64u);
  EXPECT_EQ((*a)[0], 0xAA);
  EXPECT_EQ((*a)[1], 0x55);
  EXPECT_EQ((*a)[2], 0x01);
  EXPECT_EQ((*a)[63], 0x00);
}

TEST_F(HidNormalTest, RawReportsUseReportIdSixAndATimedRead) {
  auto w = std::make_shared<FakeWire>();
  HidNormal t(record(), std::make_unique<FakeHandle>(w));
  ASSERT_TRUE(t.write_raw(V{1, 2}).ok());
  EXPECT_EQ(w->writes.at(0), (V{0x06, 1, 2}));

  auto idle = t.read_raw();  // nothing arrives: 65 zero bytes
  ASSERT_TRUE(idle.ok());
  EXPECT_EQ(idle->size(), 65u);
  EXPECT_EQ(w->read_timeouts.back(), 1000);

  // The buffer receives 05 at byte 0, which is cut off, so the result starts with 0F.
  w->inputs.push_back({0x05, 0x0F, 0x01});
  auto got = t.read_raw();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)[0], 0x0F);  // bytes 1 to 65 of the buffer
}

TEST_F(HidNormalTest, FailuresCarryTheLibraryText) {
  auto w = std::make_shared<FakeWire>();
  HidNormal t(record(), std::make_unique<FakeHandle>(w));
  w->fail = true;
  w->error = "No such device";
  auto s = t.send_report(V{1});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "hidapi error: No such device");
  // With no text from the library, the error falls back to a fixed message instead of an empty
  // one.
  w->error = std::nullopt;
  auto r = run(t.recv_report());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "hidapi error: (could not get error message)");
}

TEST_F(HidNormalTest, SetSenderOnlyPrints) {
  auto w = std::make_shared<FakeWire>();
  HidNormal t(record(), std::make_unique<FakeHandle>(w));
  VenderSender tx;
  auto rx = tx.subscribe();
  rt::LineCapture cap;
  t.set_sender(tx);
  EXPECT_TRUE(cap.contains("Set Sender Is BLE Only!!!"));
  // The fake counts each read, write and feature call, so zero means the handle was left alone.
  EXPECT_EQ(w->calls, 0);
}

using HidBleTest = VirtualTest;

TEST_F(HidBleTest, OutputReportsCarryReportIdSixAndRawCallsAreNotImplemented) {
  auto w = std::make_shared<FakeWire>();
  HidBle t(ble_shared(w));
  ASSERT_TRUE(t.send_report(V{0x55, 0x87}).ok());
  EXPECT_EQ(w->writes.at(0), (V{0x06, 0x55, 0x87}));
  // An unchanged call count proves that the raw calls are refused before they reach the handle.
  int before = w->calls;
  auto wr = t.write_raw(V{1});
  auto rd = t.read_raw();
  EXPECT_EQ(wr.error().text(), "not impl");
  EXPECT_EQ(rd.error().text(), "not impl");
  EXPECT_EQ(w->calls, before);
}

TEST_F(HidBleTest, PumpRoutesReportsAndTheQueueComesOutInOrder) {
  auto w = std::make_shared<FakeWire>();
  auto sh = ble_shared(w);
  HidBle t(sh);
  w->inputs.push_back(V(66, 0));                          // all zero: neither queued nor an event
  w->inputs.push_back(report({0x06, 0x66, 0x0F, 0x01}));  // key event without a sender: dropped
  w->inputs.push_back(report({0x06, 0x11}));
  w->inputs.push_back(report({0x06, 0x22}));
  // One step handles at most one report, so the results follow the order of the pushes above.
  // Nothing stands for both an all-zero report and an empty read.
  EXPECT_EQ(ble_pump_once(*sh), PumpStep::Nothing);
  EXPECT_EQ(ble_pump_once(*sh), PumpStep::Event);
  EXPECT_EQ(ble_pump_once(*sh), PumpStep::Queued);
  EXPECT_EQ(ble_pump_once(*sh), PumpStep::Queued);
  EXPECT_EQ(ble_pump_once(*sh), PumpStep::Nothing);  // nothing read
  EXPECT_EQ(w->read_timeouts.back(), 0);             // the pump never waits in the library

  auto a = run(t.recv_report());
  auto b = run(t.recv_report());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 66u);
  EXPECT_EQ((*a)[0], 0x06);  // the report id stays at byte 0
  EXPECT_EQ((*a)[1], 0x11);
  EXPECT_EQ((*b)[1], 0x22);
}

TEST_F(HidBleTest, KeyEventGoesOutOnTheSenderWithItsPrintAndNeverReachesTheQueue) {
  auto w = std::make_shared<FakeWire>();
  auto sh = ble_shared(w);
  HidBle t(sh);
  VenderSender tx;
  auto rx = tx.subscribe();
  // The sender has to be set before the pump step; without one the event would be dropped, as in
  // the test above.
  t.set_sender(tx);
  w->inputs.push_back(report({0x06, 0x66, 0x0F, 0x01, 0x00}));
  rt::LineCapture cap;
  EXPECT_EQ(ble_pump_once(*sh), PumpStep::Event);
  EXPECT_TRUE(cap.contains("................[05, 0f, 01, 00]"));
  auto got = rx.try_recv();
  ASSERT_TRUE(got.has_value());
  auto& m = std::get<VenderMsg>(*got);
  EXPECT_EQ(m.msg, VenderEvent(VenderEvent::Kind::Start));
  EXPECT_EQ(m.raw, (Bytes{0x05, 0x0F, 0x01, 0x00}));
  EXPECT_EQ(m.dev_info, sh->info);
  EXPECT_TRUE(sh->input_queue.empty());
}

// Of 300 reports the oldest 44 are pushed out. Each carries its index in bytes 2 and 3, low byte
// first, because one byte cannot tell 300 apart: index 299 is stored as 2B 01.
TEST_F(HidBleTest, QueueKeepsTheNewest256Reports) {
  auto w = std::make_shared<FakeWire>();
  auto sh = ble_shared(w);
  HidBle t(sh);
  for (int i = 0; i < 300; ++i)
    w->inputs.push_back(
        report({0x06, 0x11, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}));
  for (int i = 0; i < 300; ++i) ASSERT_EQ(ble_pump_once(*sh), PumpStep::Queued);
  EXPECT_EQ(sh->input_queue.size(), BleShared::kQueueLimit);
  auto first = run(t.recv_report());
  ASSERT_TRUE(first.ok());
  // The shift binds tighter than the OR, so this reads 2C and 00 as 44, the oldest index still
  // queued.
  EXPECT_EQ((*first)[2] | (*first)[3] << 8, 300 - 256);
}

TEST_F(HidBleTest, ReceiveTimesOutAfterThreeSecondsAndTakesAReportArrivingMeanwhile) {
  auto w = std::make_shared<FakeWire>();
  auto sh = ble_shared(w);
  HidBle t(sh);
  auto start = clock->now_ms();
  // Nothing is queued and no pump runs, so the receive uses up its whole wait.
  auto r = run(t.recv_report());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), rt::ErrorKind::NoAnswer);
  EXPECT_EQ(r.error().text(), "time out read nothing!");
  EXPECT_EQ(clock->now_ms() - start, 3000u);

  // A report that the pump queues 1 s into the wait is returned at the next poll.
  boost::asio::co_spawn(
      io,
      [](std::shared_ptr<BleShared> sh, std::shared_ptr<FakeWire> w) -> rt::Task<void> {
        // The shared pointers come in as parameters, which are copied into the coroutine frame.
        // Captures would die with the temporary lambda, before this delay ends.
        co_await rt::delay_ms(1000);
        {
          // The lock has its own scope because the pump step below reads through FakeHandle, which
          // takes the same non-recursive mutex; holding it across that call would deadlock.
          std::lock_guard l(w->mu);
          w->inputs.push_back(report({0x06, 0x42}));
        }
        ble_pump_once(*sh);
      }(sh, w),
      boost::asio::detached);
  start = clock->now_ms();
  auto got = run(t.recv_report());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)[1], 0x42);
  // The report arrives at 1000 ms, which leaves the receive at most 10 ms to notice it.
  EXPECT_LE(clock->now_ms() - start, 1010u);  // virtual time: the schedule, not speed
}

TEST_F(HidBleTest, PumpEndsOnAReadFailureAndWhenTheTransportIsReleased) {
  auto w = std::make_shared<FakeWire>();
  auto sh = ble_shared(w);
  {
    // The test still holds the shared state after this scope, so it is the end of HidBle, not of
    // that state, that has to stop the pump.
    HidBle t(sh);
    EXPECT_EQ(ble_pump_once(*sh), PumpStep::Nothing);
  }
  EXPECT_EQ(ble_pump_once(*sh), PumpStep::Ended);

  auto w2 = std::make_shared<FakeWire>();
  auto sh2 = ble_shared(w2);
  HidBle t2(sh2);
  w2->fail = true;
  EXPECT_EQ(ble_pump_once(*sh2), PumpStep::Ended);
}

// The pump on its own thread, through the HID library: events flow, and releasing the device
// object ends the pump and closes the node although the keyboard stays connected.
namespace {
// Each handle it opens, whatever the path, works on the one public wire. The test can therefore
// feed input to a handle it never sees, and can still read the closed flag once that handle is
// gone.
class FakeBackend final : public HidBackend {
 public:
  std::shared_ptr<FakeWire> wire = std::make_shared<FakeWire>();
  int init() override { return 0; }
  rt::Result<std::vector<HidDeviceInfo>> enumerate(std::uint16_t, std::uint16_t) override {
    return std::vector<HidDeviceInfo>{};
  }
  std::unique_ptr<HidHandle> open_path(const char*) override {
    return std::make_unique<FakeHandle>(wire);
  }
  std::optional<std::string> global_error() override { return "Success"; }
  std::optional<std::vector<std::uint8_t>> report_descriptor(const std::string&) override {
    return std::nullopt;
  }
};
}  // namespace

TEST(HidBlePump, RunsOnItsOwnThreadAndStopsWhenTheDeviceIsReleased) {
  auto backend = std::make_shared<FakeBackend>();
  // The backend must be in place before the device is opened, as the open goes through it.
  install_hid_backend(backend);
  struct Uninstall {
    // Runs also when an ASSERT leaves the test early. Being declared before dev, it is destroyed
    // after it, so the backend stays installed until the device object is gone.
    ~Uninstall() { install_hid_backend(nullptr); }
  } uninstall;
  auto dev = open_hid_device(record(false));  // present, whatever its value: BLE
  ASSERT_TRUE(dev.ok()) << dev.error().text();
  VenderSender tx;
  auto rx = tx.subscribe();
  (*dev)->start(tx);
  {
    // The pump thread may be reading the same queue at this moment, so the push needs the lock.
    std::lock_guard l(backend->wire->mu);
    backend->wire->inputs.push_back(report({0x06, 0x66, 0x80, 0x00, 0x00}));
  }
  std::optional<rt::BroadcastRecv<VenderMsg>> got;
  // The pump runs in real time here, so the test polls: up to 500 tries 5 ms apart, about 2.5
  // seconds, before it gives up.
  for (int i = 0; i < 500 && !got; ++i) {
    got = rx.try_recv();
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<VenderMsg>(*got).msg, VenderEvent(VenderEvent::Kind::ToggleMicrophoneMute));

  // Overwriting the result with an error drops the device object it held. The fake keeps answering
  // reads without failure, so the pump has to end because of the release.
  dev = rt::Err("released");
  bool closed = false;
  for (int i = 0; i < 500 && !closed; ++i) {
    {
      // FakeHandle sets the flag in its destructor under this mutex. The lock is released before
      // the sleep so that the destructor can get in.
      std::lock_guard l(backend->wire->mu);
      closed = backend->wire->closed;
    }
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(closed);
}
