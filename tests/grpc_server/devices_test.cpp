// The lookup of a device-list entry by path, the projection of the list into protocol values,
// and the request numbers as the device side takes them.
#include <gtest/gtest.h>

#include "grpc_server/devices.hpp"
#include "tests/zq_dev_manger/fixture.hpp"
#include "zq_dev_api/dangle_common.hpp"
#include "zq_dev_manger/lock_order.hpp"

using grpc_server::DevEntry;
using grpc_server::DevEntryPtr;
using mgr_test::quiet_hid;
using mgr_test::record;
using zq_hid_device::DevType;

namespace {

// Moves the entries in through the object that lock() returns, in the order given, which the
// lookup and snapshot tests depend on. That object is a local, so it is gone before a test uses
// the list.
zq_dev_manger::DevListHandle list_of(std::vector<DevEntryPtr> entries) {
  auto list = std::make_shared<zq_dev_manger::DevList>(zq_dev_manger::lock_order::kDevList);
  auto l = list->lock();
  l.entries() = std::move(entries);
  return list;
}

zq_hid_device::ZQDeviceInfo ble_record(std::string path) {
  auto r = record(std::move(path));
  r.ble = true;
  return r;
}

// Takes the device rather than a path, so that a test can keep its own pointer and change the
// caches behind an entry.
DevEntryPtr keyboard(std::shared_ptr<zq_hid_device::ZQHidDevice> hid) {
  return DevEntry::keyboard(std::move(hid));
}
DevEntryPtr vender(std::string path) {
  return DevEntry::vender(quiet_hid(record(std::move(path), DevType::Vender)));
}
DevEntryPtr boot(std::string path) {
  return DevEntry::boot(quiet_hid(record(std::move(path), DevType::TOVBoot, 0xF0F1, 0x7001)));
}

// For entries projected as a plain Device: with a receiver entry the check fails and std::get then
// throws std::bad_variant_access.
proto::Device device_of(const DevEntryPtr& e) {
  proto::ZqDev z = grpc_server::device_to_proto(*e);
  EXPECT_TRUE(z.oneof_dev && std::holds_alternative<proto::Device>(*z.oneof_dev));
  return std::get<proto::Device>(*z.oneof_dev);
}

}  // namespace

TEST(DeviceLookup, FindsTheFirstNonVendorEntryByExactPath) {
  auto kb_a = keyboard(quiet_hid(record("a")));
  auto kb_a2 = keyboard(quiet_hid(record("a")));
  auto ble_kb = keyboard(quiet_hid(ble_record("ble")));
  // The vendor entry for "ble" stands before the keyboard of the same path, so a lookup taking the
  // first match of whatever kind would return the wrong entry.
  auto list = list_of({vender("ble"), ble_kb, kb_a, kb_a2, vender("v"), vender("v")});
  struct Case {
    std::string path;
    DevEntryPtr want;  // null: the error below
    std::string err = "";
  };
  const Case cases[] = {
      {"ble", ble_kb},                      // the keyboard behind its vendor entry
      {"a", kb_a},                          // two non-vendor entries: the earlier one
      {"v", nullptr, "cant find path 2 "},  // only vendor interfaces
      {"A", nullptr, "cant find path "},    // letter case counts
      {"a ", nullptr, "cant find path "},   // so does a trailing blank
      {"", nullptr, "cant find path "},
  };
  for (const Case& c : cases) {
    auto got = grpc_server::find_device_by_path(list, c.path);
    if (c.want) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().text();
      // kb_a and kb_a2 have equal paths, so the entry pointers are compared to tell which one was
      // returned.
      EXPECT_EQ(got.value(), c.want) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      // The whole text counts, trailing blank included; the "2" marks a path that is listed, but
      // with vendor entries alone.
      EXPECT_EQ(got.error().text(), c.err) << c.path;
    }
  }
  auto empty = grpc_server::find_device_by_path(list_of({}), "a");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "cant find path ");
}

TEST(DeviceProjection, KeyboardFieldsComeFromTheCachesInOrderOfPreference) {
  // Wired, nothing cached: battery 0 and online.
  auto wired = quiet_hid(record("w"));
  EXPECT_EQ(device_of(keyboard(wired)), (proto::Device{0, false, "w", 0, 0, true, 0x3151, 0x4010}));
  // A top-bit id travels as a negative number.
  wired->set_device_id_cache(0xFFFFFFFFu);
  // 0xFFFFFFFF has all 32 bits set, which reads as -1 in a signed 32-bit field.
  EXPECT_EQ(device_of(keyboard(wired)).id, -1);

  // BLE before its status loop stored anything: offline; then what it stored.
  auto ble = quiet_hid(ble_record("b"));
  EXPECT_EQ(device_of(keyboard(ble)), (proto::Device{0, false, "b", 0, 0, false, 0x3151, 0x4010}));
  ble->set_ble_status({0x1234, 70, true});
  // A new entry around the same device still shows the stored status, because the device keeps it
  // and not the entry.
  auto d = device_of(keyboard(ble));
  EXPECT_EQ(d.battery, 70u);
  EXPECT_TRUE(d.is_online);

  // A cached 2.4 GHz status wins over the BLE status.
  ble->set_status24_cache(zq_hid_device::Status24{false, 33, false, true});
  // The BLE status of 70 and online was not cleared, so 33 and offline must come from the 2.4 GHz
  // cache.
  d = device_of(keyboard(ble));
  EXPECT_EQ(d.battery, 33u);
  EXPECT_FALSE(d.is_online);
}

TEST(DeviceProjection, BootAndVendorEntriesCarryOnlyTheirRecord) {
  // Offline with nothing cached, where a wired keyboard in the same state counts as online.
  EXPECT_EQ(device_of(boot("x")), (proto::Device{1, false, "x", 0, 0, false, 0xF0F1, 0x7001}));
  EXPECT_EQ(device_of(vender("y")), (proto::Device{2, false, "y", 0, 0, false, 0x3151, 0x4010}));
}

TEST(DeviceProjection, ReceiverHalvesAreAbsentUntilARecordThenStatusOrEmpty) {
  auto hid = quiet_hid(record("r"));
  auto entry = DevEntry::dangle_common(std::make_shared<zq_dev_api::DangleCommonDev>(hid));
  auto dangle_of = [&] {
    auto z = grpc_server::device_to_proto(*entry);
    return std::get<proto::DangleCommon>(*z.oneof_dev);
  };
  proto::DangleCommon none = dangle_of();
  EXPECT_FALSE(none.keyboard.has_value());
  EXPECT_FALSE(none.mouse.has_value());
  EXPECT_EQ(none.keyboard_id, 0u);
  EXPECT_EQ(none.path, "r");

  zq_hid_device::DangleCommonStatus st;
  // The mouse status stays at its default, so one record shows both outcomes.
  st.keyboard_status = zq_hid_device::Status24{true, 80, true, true};
  st.keyboard_id = 7;
  hid->set_dangle_status(st);
  proto::DangleCommon half = dangle_of();
  ASSERT_TRUE(half.keyboard && half.keyboard->dangle_dev);
  EXPECT_EQ(std::get<proto::Status24>(*half.keyboard->dangle_dev), (proto::Status24{80, true}));
  ASSERT_TRUE(half.mouse && half.mouse->dangle_dev);
  // Once a record exists, a half without a status is present but holds Empty; before that it was
  // absent altogether.
  EXPECT_TRUE(std::holds_alternative<proto::Empty>(*half.mouse->dangle_dev));
  EXPECT_EQ(half.keyboard_id, 7u);
  EXPECT_EQ(half.mouse_id, 0u);
}

TEST(DeviceProjection, SnapshotKeepsListOrderWithVendorEntries) {
  auto list = list_of({vender("ble"), keyboard(quiet_hid(ble_record("ble"))), boot("boot")});
  auto snap = grpc_server::device_list_snapshot(list);
  ASSERT_EQ(snap.size(), 3u);
  std::vector<std::int32_t> types;
  for (auto& z : snap) types.push_back(std::get<proto::Device>(*z.oneof_dev).dev_type);
  // Vendor is 2, keyboard 0 and boot 1: the snapshot keeps the vendor entry that the path lookup
  // passes over.
  EXPECT_EQ(types, (std::vector<std::int32_t>{2, 0, 1}));
  EXPECT_TRUE(grpc_server::device_list_snapshot(list_of({})).empty());
}

TEST(RequestNumbers, ChecksumTargetAndLightType) {
  using zq_hid_device::CheckSum;
  // 256 + 1 would turn into 1, and so into Sum8, if the number were cut to eight bits first; Sum7
  // shows that it is compared whole.
  const std::pair<std::int32_t, CheckSum> checksums[] = {
      {0, CheckSum::Sum7}, {1, CheckSum::Sum8},  {2, CheckSum::None},      {3, CheckSum::Sum7},
      {7, CheckSum::Sum7}, {-1, CheckSum::Sum7}, {256 + 1, CheckSum::Sum7}};
  for (auto [in, want] : checksums) EXPECT_EQ(grpc_server::check_sum_type_of(in), want) << in;
  // Of these inputs only 2 selects target 1; the others, the negative one included, fall back to
  // 0.
  const std::pair<std::int32_t, std::uint8_t> targets[] = {{0, 0}, {1, 0}, {2, 1}, {5, 0}, {-2, 0}};
  for (auto [in, want] : targets) EXPECT_EQ(grpc_server::receiver_target_of(in), want) << in;

  using zq_dev_api::LightType;
  using K = LightType::Kind;
  EXPECT_EQ(grpc_server::light_type_of(0, 9), LightType(K::Music2));
  EXPECT_EQ(grpc_server::light_type_of(1, 2), LightType::screen(2));
  // The number is widened without a sign: 0xFFFFFFFF stays 4294967295 and does not become -1.
  EXPECT_EQ(grpc_server::light_type_of(1, 0xFFFFFFFFu), LightType::screen(0xFFFFFFFFull));
  EXPECT_EQ(grpc_server::light_type_of(2, 0), LightType(K::Other));
  EXPECT_EQ(grpc_server::light_type_of(7, 0), LightType(K::Music2));
  EXPECT_EQ(grpc_server::light_type_of(-1, 0), LightType(K::Music2));
}
