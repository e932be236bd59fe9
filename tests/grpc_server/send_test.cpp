// Commands sent to a found device: which operation runs, and the pending record that keeps the
// device's background traffic away for 2 s.
#include <gtest/gtest.h>

#include "grpc_server/state.hpp"
#include "tests/support/sim_hid/virtual_clock.hpp"
#include "tests/zq_dev_manger/fixture.hpp"

namespace asio = boost::asio;
using grpc_server::DevEntry;
using grpc_server::DevEntryPtr;
using mgr_test::record;

namespace {

// Takes every report, or fails every one; counts them.
class CountingTransport final : public zq_hid_device::HidTransport {
 public:
  explicit CountingTransport(bool fail) : fail_(fail) {}
  rt::Result<void> send_report(std::span<const std::uint8_t> p) override {
    frames.emplace_back(p.begin(), p.end());
    if (fail_) return rt::Err("hidapi error: gone");
    return rt::ok();
  }
  rt::Task<rt::Result<zq_hid_device::Bytes>> recv_report() override {
    co_return zq_hid_device::Bytes{};
  }
  rt::Result<void> write_raw(std::span<const std::uint8_t>) override { return rt::ok(); }
  rt::Result<zq_hid_device::Bytes> read_raw() override { return zq_hid_device::Bytes{}; }
  void set_sender(zq_hid_device::VenderSender) override {}
  std::vector<std::vector<std::uint8_t>> frames;

 private:
  bool fail_;
};

std::string run_send(DevEntryPtr entry, bool raw, std::int32_t cs = 0) {
  asio::io_context io;
  std::string out;
  proto::SendMsg req;
  req.msg = {1, 2, 3};
  req.check_sum_type = cs;
  asio::co_spawn(io, grpc_server::send_to_entry(std::move(entry), std::move(req), raw),
                 [&](std::exception_ptr e, std::string s) {
                   if (e) std::rethrow_exception(e);
                   out = std::move(s);
                 });
  io.run();
  return out;
}

bool waits_until(const std::function<bool()>& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

TEST(SendToEntry, FailedWaitedWriteStillKeepsItsPendingRecordForItsLifetime) {
  auto transport = std::make_shared<CountingTransport>(true);
  auto hid = std::make_shared<zq_hid_device::ZQHidDevice>(record("k"), transport);
  std::string msg = run_send(DevEntry::keyboard(hid), false);
  EXPECT_EQ(msg, "hidapi error: gone");
  EXPECT_TRUE(hid->has_pending());
  EXPECT_TRUE(waits_until([&] { return !hid->has_pending(); })) << "the record never expired";
}

TEST(SendToEntry, PlainSendsMakeNoRecord) {
  struct Case {
    const char* name;
    bool raw;
    bool boot;
  };
  for (const Case c : {Case{"raw keyboard", true, false}, Case{"boot", false, true},
                       Case{"raw boot", true, true}}) {
    auto transport = std::make_shared<CountingTransport>(false);
    auto hid = std::make_shared<zq_hid_device::ZQHidDevice>(record("k"), transport);
    auto entry = c.boot ? DevEntry::boot(hid) : DevEntry::keyboard(hid);
    EXPECT_EQ(run_send(entry, c.raw, 7), "") << c.name;
    EXPECT_FALSE(hid->has_pending()) << c.name;
    ASSERT_EQ(transport->frames.size(), 1u) << c.name;
    // Checksum type 7 counts as 0: NOT of the sum of bytes 0..6 in byte 7.
    EXPECT_EQ(transport->frames[0][7], 0xF9) << c.name;
  }
}

// The record's 2 s are the process clock's, like every other pause of the device protocol: on a
// virtual clock it keeps the host feeds away until its last millisecond and not after.
TEST(SendToEntry, PendingRecordLivesTwoSecondsOfTheProcessClock) {
  auto clock = std::make_shared<sim_hid::VirtualClock>();
  rt::set_clock(clock);
  struct Restore {
    ~Restore() { rt::set_clock(nullptr); }
  } restore;
  auto transport = std::make_shared<CountingTransport>(false);
  auto hid = std::make_shared<zq_hid_device::ZQHidDevice>(record("k"), transport);
  asio::io_context io;
  // A connected wired keyboard: its 2.4 GHz answer (no) is known. Asked during the send, the
  // query's own record would share the command's millisecond and take it away with its own.
  ASSERT_FALSE(sim_hid::run_virtual(io, *clock, hid->is_24g()).value());
  EXPECT_EQ(run_send(DevEntry::keyboard(hid), false), "");
  auto feed = [&] {
    EXPECT_TRUE(sim_hid::run_virtual(io, *clock, hid->set_audio(zq_hid_device::ByteVec(16, 0x40))));
    return transport->frames.size();
  };
  // The expiry task runs on the runtime's workers; it parks on the clock.
  ASSERT_TRUE(waits_until([&] { return clock->sleepers() == 1; }))
      << "the expiry does not wait on the process clock";
  clock->advance_by(1999);
  EXPECT_TRUE(hid->has_pending());
  const auto sent = transport->frames.size();
  EXPECT_EQ(feed(), sent) << "a host feed reached the device while the record lived";
  clock->advance_by(1);
  ASSERT_TRUE(waits_until([&] { return !hid->has_pending(); })) << "the record outlived its 2 s";
  EXPECT_GT(feed(), sent) << "host feeds are still kept away after the record has gone";
}
