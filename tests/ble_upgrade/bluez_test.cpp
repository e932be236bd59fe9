// The upgrade task through the BlueZ central, against a fake org.bluez on a private bus of the
// test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "ble_upgrade/bluez/bluez_central.hpp"
#include "ble_upgrade/helpers.hpp"
#include "fake_bluez/fake_bluez.hpp"

namespace ble_upgrade::testing {
namespace {

using namespace std::chrono_literals;
using fake_bluez::FakeBluez;
using fake_bluez::FakeBluezOptions;
using fake_bluez::FakePeripheral;
using fake_bluez::PrivateBus;

// The factory captures the address by value, because it is called later, when the caller's string
// may be gone.
OtaConfig bluez_config(const std::string& address, OtaTimings t = fast_timings()) {
  OtaConfig c;
  c.timings = t;
  c.make_central = [address] {
    BluezOptions o;
    o.bus_address = address;
    o.resolve_timeout = 2s;
    return make_bluez_central(o);
  };
  return c;
}

FakePeripheral peripheral(std::string address, std::optional<std::string> name) {
  FakePeripheral p;
  p.address = std::move(address);
  p.name = std::move(name);
  return p;
}

class BluezUpgrade : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on without its bus.
  void SetUp() override { ASSERT_TRUE(bus.ok()) << "dbus-daemon could not be started"; }
  PrivateBus bus;
};

TEST_F(BluezUpgrade, VerifiedUpgradeOfTheOnePeripheralNamedForIt) {
  FakeBluezOptions o;
  // Three near misses come first: a trailing space, lower case and no name. Only the last entry,
  // index 3 below, matches exactly, so one Connect in total shows that the others were passed
  // over.
  o.peripherals = {
      peripheral("C0:FF:EE:00:00:01", "RA DA DAD "), peripheral("C0:FF:EE:00:00:02", "ra da dad"),
      peripheral("C0:FF:EE:00:00:03", std::nullopt), peripheral("C0:FF:EE:00:00:04", "RA DA DAD")};
  FakeBluez fake(bus.address(), o);
  const Bytes file = image(3 * 256 + 57);
  auto items = upgrade(file, bluez_config(bus.address()));

  // The steps fit 0.9 * i / 3 for the three full 256-byte blocks, i = 0, 1, 2, in float
  // arithmetic; the 57 bytes left over add no step before the closing 1.0.
  EXPECT_EQ(items, (std::vector<OtaProgress>{
                       {0.0f, ""}, {0.29999998f, ""}, {0.59999996f, ""}, {1.0f, ""}}));
  EXPECT_EQ(fake.received(3), Bytes(file.begin() + OTA_PAYLOAD_OFFSET, file.end()));
  EXPECT_TRUE(fake.problems(3).empty());
  const auto log = fake.log();
  EXPECT_EQ(fake.count("Connect"), 1u);
  EXPECT_TRUE(fake.logged("Connect RA DA DAD"));
  EXPECT_EQ(fake.count("SetDiscoveryFilter"), 1u);
  EXPECT_EQ(fake.count("StartDiscovery"), 1u);
  EXPECT_EQ(fake.count("StartNotify"), 1u);
  EXPECT_EQ(fake.count("StopDiscovery"), 1u);
  EXPECT_TRUE(
      fake.logged("WriteValue [ba, 10]"));  // every write was a command (write without response)
  // 3 handshake commands, 3 x (2 data packets + closer), 57 bytes of tail in one closer, the final command
  EXPECT_EQ(fake.count("WriteValue"), 3u + 9u + 1u + 1u);
}

TEST_F(BluezUpgrade, PassedOverPeripheralIsConnectedAgainOnALaterPass) {
  FakeBluezOptions o;
  // Relies on the default options already holding one peripheral, as the other tests that index it
  // do.
  o.peripherals[0].notify_missing_connects = 1;
  FakeBluez fake(bus.address(), o);
  auto items = upgrade(image(300), bluez_config(bus.address()));
  EXPECT_EQ(items.back(), (OtaProgress{1.0f, ""}));
  EXPECT_EQ(fake.count("Connect"), 2u);  // the second answered AlreadyConnected
}

TEST_F(BluezUpgrade, FailedVerdictStopsTheScanBeforeItIsReported) {
  FakeBluezOptions o;
  o.peripherals[0].keyboard.finish = fake_bluez::OtaKeyboardOptions::Finish::Corrupt;
  FakeBluez fake(bus.address(), o);
  bool stopped_first = false;
  // The log is read inside the callback, at the moment the failure arrives; after upgrade()
  // returns, the order of the two could no longer be told. The flag starts false, so a run without
  // a failure item fails the test as well.
  auto items = upgrade(image(600), bluez_config(bus.address()), [&](const OtaProgress& p) {
    if (p.progress < 0) stopped_first = fake.logged("StopDiscovery");
  });
  // 600 bytes hold two full blocks, hence 0.9 * 1 / 2 = 0.45. This message is expected without the
  // usual error prefix.
  EXPECT_EQ(items, (std::vector<OtaProgress>{
                       {0.0f, ""}, {0.45f, ""}, {-1.0f, "checksum err!,please upgrade again"}}));
  EXPECT_TRUE(stopped_first);
}

TEST_F(BluezUpgrade, StopDiscoveryFailingAfterAVerifiedAnswer) {
  FakeBluezOptions o;
  o.stop_discovery_fails = true;
  FakeBluez fake(bus.address(), o);
  auto items = upgrade(image(100), bluez_config(bus.address()));
  // 100 bytes hold no full block, so 1.0 is the first item. The stop error still follows it: a 1.0
  // is not necessarily the last item of a run.
  EXPECT_EQ(items,
            (std::vector<OtaProgress>{
                {1.0f, ""},
                {-1.0f, prefixed("Discovery could not be stopped (org.bluez.Error.Failed)")}}));
}

TEST_F(BluezUpgrade, LinkLostMidTransferEndsTheRun) {
  FakeBluezOptions o;
  o.peripherals[0].disconnect_after_writes = 3;  // gone after answering the start command
  FakeBluez fake(bus.address(), o);
  OtaTimings t = fast_timings();
  t.answer_limit = 300ms;
  auto items = upgrade(image(2000), bluez_config(bus.address(), t));
  // The link drops before the first data block, so not even the 0.0 step is expected.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].progress, -1.0f);
  // The next write meets the dropped link or the vanished characteristic.
  EXPECT_EQ(items[0].err.rfind(std::string(OTA_ERROR_PREFIX), 0), 0u) << items[0].err;
  EXPECT_GT(items[0].err.size(), OTA_ERROR_PREFIX.size());
  // Which of the two errors appears depends on whether the write meets the dropped link or the
  // removed object first, so either is accepted.
  const bool link_error =
      items[0].err.find("org.freedesktop.DBus.Error.UnknownObject") != std::string::npos ||
      items[0].err.find("org.bluez.Error.NotConnected") != std::string::npos;
  EXPECT_TRUE(link_error) << items[0].err;
  EXPECT_TRUE(fake.logged("Disconnected RA DA DAD"));
  EXPECT_FALSE(ota_running());
}

TEST_F(BluezUpgrade, SilentKeyboardIsGivenUpAfterTheAnswerLimit) {
  FakeBluezOptions o;
  o.peripherals[0].keyboard.silent_from_op = 0x15;
  FakeBluez fake(bus.address(), o);
  OtaTimings t = fast_timings();
  // The limit is quoted in the expected message, so both have to change together.
  t.answer_limit = 100ms;
  auto items = upgrade(image(100), bluez_config(bus.address(), t));
  EXPECT_EQ(
      items,
      (std::vector<OtaProgress>{{-1.0f, prefixed("no answer from the keyboard within 100 ms")}}));
  EXPECT_FALSE(ota_running());
}

TEST_F(BluezUpgrade, BusGoingAwayMidRunEndsTheRunNotTheProcess) {
  FakeBluezOptions o;
  o.peripherals[0].keyboard.silent_from_op = 0x15;
  FakeBluez fake(bus.address(), o);
  OtaTimings t = fast_timings();
  // Leaves a window in which to stop the bus: the keyboard stays silent, so the run is still
  // waiting for an answer once the third write is seen.
  t.answer_limit = 500ms;
  auto [tx, rx] = rt::bounded_channel<OtaProgress>(OTA_PROGRESS_CAPACITY);
  // Spawned by hand so that this thread is free to stop the bus while the run is under way.
  rt::spawn("upgrade", run_ota_upgrade(image(100), std::move(tx), bluez_config(bus.address(), t)));
  while (fake.count("WriteValue") < 3) std::this_thread::sleep_for(1ms);
  bus.stop();
  auto items = drain_sync(std::move(rx));
  ASSERT_EQ(items.size(), 1u);
  // Only the failure is checked, not its text, since the bus may vanish at different points of the
  // run.
  EXPECT_EQ(items[0].progress, -1.0f);
  EXPECT_FALSE(ota_running());
}

TEST_F(BluezUpgrade, NoPeripheralFoundWithinTheSearchLimit) {
  FakeBluezOptions o;
  // Only the advertised name counts: a device that advertises none, whose alias (which a user
  // may set to anything) is the upgrade name, is not the upgrade peripheral.
  auto aliased = peripheral("C0:FF:EE:00:00:03", std::nullopt);
  aliased.alias = "RA DA DAD";
  o.peripherals = {peripheral("C0:FF:EE:00:00:02", "ra da dad"), aliased};
  FakeBluez fake(bus.address(), o);
  OtaTimings t = fast_timings();
  t.search_limit = 200ms;
  auto items = upgrade(image(100), bluez_config(bus.address(), t));
  EXPECT_EQ(items,
            (std::vector<OtaProgress>{{-1.0f, prefixed("'RA DA DAD' not found within 200 ms")}}));
  // Shows that the candidates were turned down by name, without a connection attempt.
  EXPECT_EQ(fake.count("Connect"), 0u);
}

TEST_F(BluezUpgrade, NoAdapterOrNoBluetoothService) {
  const std::vector<OtaProgress> want{{-1.0f, prefixed("No Bluetooth adapters found")}};
  {
    // The inner scope destroys this fake before the second run, which needs a live bus without the
    // service; both cases must give the same item.
    FakeBluezOptions o;
    o.with_adapter = false;
    FakeBluez fake(bus.address(), o);
    EXPECT_EQ(upgrade(image(10), bluez_config(bus.address())), want);
  }
  EXPECT_EQ(upgrade(image(10), bluez_config(bus.address())), want);  // nobody owns org.bluez
}

TEST(BluezUpgradeWithoutBus, NoSystemBusCountsAsNoAdapter) {
  // Only this process's view of the system bus changes.
  ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus", 1), 0);
  // The empty address leads to the system bus, which the variable above points at a path that does
  // not exist. The variable stays set afterwards; the fixture's tests pass their own bus address.
  EXPECT_EQ(upgrade(image(10), bluez_config("")),
            (std::vector<OtaProgress>{{-1.0f, prefixed("No Bluetooth adapters found")}}));
}

}  // namespace
}  // namespace ble_upgrade::testing
