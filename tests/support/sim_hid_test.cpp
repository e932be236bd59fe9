/*
 * Checks the HID simulator by driving it as a client would: each test plugs a node, opens handles
 * by path and compares return codes, buffers and error texts. Reports travel from a handle through
 * the node's model to the wire log, and input travels back through a queue kept per handle.
 * EchoModel closes that loop, so a test can read back what it sent. Failures come from injection
 * or unplugging, and the error text is read after the failing call.
 */
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/sim_hid/sim_hid_backend.hpp"

using namespace sim_hid;

namespace {

// Answers a get-feature with the last feature report it was sent, and echoes every output
// report back as an input report.
class EchoModel : public FirmwareModel {
 public:
  int on_send_feature_report(InputSink&, std::span<const std::uint8_t> data) override {
    last_.assign(data.begin(), data.end());
    return static_cast<int>(data.size());
  }
  int on_get_feature_report(InputSink&, std::span<std::uint8_t> buf) override {
    // The shorter length wins, so a small buffer gets a truncated report and a get before any send
    // returns 0.
    const std::size_t n = std::min(buf.size(), last_.size());
    std::copy_n(last_.begin(), n, buf.begin());
    return static_cast<int>(n);
  }
  int on_write(InputSink& node, std::span<const std::uint8_t> data) override {
    // The echo is queued on the node's open handles, the writer's included, before write returns,
    // so a later poll finds it without waiting.
    node.push_input(Bytes(data.begin(), data.end()));
    return static_cast<int>(data.size());
  }

 private:
  Bytes last_;
};

TEST(SimHid, InputReachesEveryOpenHandleOfTheNode) {
  SimHidBackend sim;
  auto node = sim.plug({"/dev/hidraw0", 1, 2, 0, {{0x01, 6}, {0xFF55, 0x202}}});
  auto a = sim.open_path("/dev/hidraw0");
  auto b = sim.open_path("/dev/hidraw0");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(node->push_input({7, 1, 2}), 2u);
  std::uint8_t buf[8] = {};
  EXPECT_EQ(a->read_timeout(buf, 0), 3);
  EXPECT_EQ(buf[0], 7);
  EXPECT_EQ(a->read_timeout(buf, 0), 0);  // a poll never waits
  // Reading through a took only its own copy; b still holds the same 3 bytes.
  EXPECT_EQ(b->read(buf), 3);
  b.reset();
  EXPECT_EQ(node->open_handles(), 1u);
}

TEST(SimHid, ModelSeesReportsAndTheWireLogKeepsTheirOrder) {
  SimHidBackend sim;
  std::int64_t t = 0;
  // Each clock reading is 1 ns later than the last, which lets the strict time comparison at the
  // end hold.
  sim.set_clock([&] { return std::chrono::nanoseconds(++t); });
  auto node = sim.plug(
      {"/dev/hidraw0", 1, 2, 0, {{0xFFFF, 2}}, std::nullopt, std::make_shared<EchoModel>()});
  auto h = sim.open_path("/dev/hidraw0");
  const std::uint8_t frame[] = {0, 0x87, 1};
  EXPECT_EQ(h->send_feature_report(frame), 3);
  // The 9s are filler that shows which bytes the call overwrites: 3 are counted, yet the last two
  // are cleared as well.
  std::uint8_t answer[5] = {0, 9, 9, 9, 9};
  EXPECT_EQ(h->get_feature_report(answer), 3);
  EXPECT_EQ(Bytes(answer, answer + 5), (Bytes{0, 0x87, 1, 0, 0}));  // zeroed after the report id
  const std::uint8_t out[] = {6, 0x55};
  EXPECT_EQ(h->write(out), 2);
  std::uint8_t in[4] = {};
  EXPECT_EQ(h->read_timeout(in, 0), 2);

  node->inject_failure(SimOp::SendFeature, {"Broken pipe", 1});
  EXPECT_EQ(h->send_feature_report(frame), -1);
  EXPECT_EQ(h->error(), "Broken pipe");
  EXPECT_EQ(h->send_feature_report(frame), 3);

  auto log = node->wire_log();
  ASSERT_EQ(log.size(), 5u);  // the failed call never reached the wire
  EXPECT_EQ(payload_text(log[0]), "87 01");
  EXPECT_EQ(log[0].op, SimOp::SendFeature);
  EXPECT_EQ(log[1].op, SimOp::GetFeature);
  EXPECT_EQ(log[1].bytes, (Bytes{0, 0x87, 1}));
  EXPECT_EQ(log[2].op, SimOp::Write);
  EXPECT_EQ(log[3].op, SimOp::Read);
  EXPECT_EQ(log[3].bytes, (Bytes{6, 0x55}));
  for (std::size_t i = 1; i < log.size(); ++i) EXPECT_LT(log[i - 1].at, log[i].at);
}

TEST(SimHid, UnplugWakesABlockedReadAndFailsEveryLaterCall) {
  SimHidBackend sim;
  auto node = sim.plug({"/dev/hidraw0", 1, 2, 0, {{0xFFFF, 2}}});
  auto h = sim.open_path("/dev/hidraw0");
  int rc = 0;
  std::thread reader([&] {
    std::uint8_t buf[8];
    rc = h->read(buf);
  });
  // Unplugging before the reader is parked could also give -1, but without proving that a blocked
  // read wakes.
  EXPECT_TRUE(node->wait_blocked_reads(1));
  sim.unplug("/dev/hidraw0");
  reader.join();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(h->error(), "No such device");
  const std::uint8_t frame[] = {0, 1};
  EXPECT_EQ(h->send_feature_report(frame), -1);
  EXPECT_EQ(sim.open_path("/dev/hidraw0"), nullptr);
  // An empty list is still a successful result; the explanation is left in global_error.
  EXPECT_TRUE(sim.enumerate(0, 0)->empty());
  EXPECT_EQ(sim.global_error(), "No HID devices found in the system.");
}

TEST(SimHid, InjectedLibraryFailuresCarryTheirText) {
  SimHidBackend sim;
  sim.plug({"/dev/hidraw0", 1, 2, 0, {{0xFFFF, 2}}});
  sim.inject_failure(SimOp::Open, {"Permission denied", 1});
  EXPECT_EQ(sim.open_path("/dev/hidraw0"), nullptr);
  EXPECT_EQ(sim.global_error(), "Permission denied");
  EXPECT_NE(sim.open_path("/dev/hidraw0"), nullptr);
  // With -1 the failure is not used up, so both init calls below fail.
  sim.inject_failure(SimOp::Init, {std::nullopt, -1});
  EXPECT_EQ(sim.init(), -1);
  EXPECT_EQ(sim.init(), -1);
  EXPECT_EQ(sim.global_error(), std::nullopt);
}

}  // namespace
