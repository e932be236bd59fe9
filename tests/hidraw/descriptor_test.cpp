// Report descriptors as devices ship them, read on the production HID path: which collections
// become devices, and the length at which a keyboard's command frames reach its firmware.
#include <gtest/gtest.h>
#include <hidapi.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <ostream>

#include "rt/debug.hpp"
#include "tests/hidraw/fixture.hpp"
#include "tests/support/sim_hid/models_keyboard.hpp"

using namespace hidraw_test;

using hidraw_sim::Descriptor;
using hidraw_sim::usb_keyboard;

namespace {

constexpr std::uint16_t kVar = Descriptor::kVariable;

// A keyboard's command collection as its firmware writes it: `head` names the collection (its
// usage page and usages, in the firmware's order), then a 64-byte input report and the command
// feature report of `count` fields of `size` bits, without report ids.
hidraw_sim::Bytes command_collection(Descriptor head, std::uint32_t size, std::uint32_t count) {
  head.collection(Descriptor::Application);
  head.bytes_of(0x01, 64).input(kVar);
  head.usage(0x02).logical_min(0).logical_max(255).report_size(size).report_count(count);
  head.feature(kVar);
  return head.end_collection();
}

Descriptor named(std::uint16_t usage) { return Descriptor().usage_page(0xFFFF).usage(usage); }

struct Row {
  const char* name;
  hidraw_sim::Bytes descriptor;  // the command interface's
  bool checks_lengths;           // the firmware stalls a transfer that is not its report's length
  std::size_t set, get;          // the feature transfers' lengths on the wire, report id included
};

const Row kRows[] = {
    // hid-core applies the last page declared up to the Collection to a usage before it.
    {"UsageBeforeItsPage", command_collection(Descriptor().usage(2).usage_page(0xFFFF), 8, 64),
     true, 65, 65},
    // hidapi names the collection by its last usage: ffff:0002.
    {"TwoUsagesTheLastNamesIt", command_collection(named(1).usage(2), 8, 64), true, 65, 65},
    // The longest report the hidraw ioctls carry: 16,383 bytes with its id.
    {"LongestReportHidrawCarries", command_collection(named(2), 8, 16382), true, 16383, 16383},
    // A length hidraw cannot carry, or none at all, is not what the firmware insists on: the
    // frame goes as the device object built it. (hid-core takes a report of 16,383 bytes, one
    // byte more than the ioctls carry with its id; it refuses the larger sizes here, which the
    // service reads all the same.)
    {"OneByteLongerThanHidrawCarries", command_collection(named(2), 8, 16383), false, 67, 65},
    {"Count65535", command_collection(named(2), 8, 0xFFFF), false, 67, 65},
    {"Count0FFFFFFF", command_collection(named(2), 8, 0x0FFFFFFF), false, 67, 65},
    {"SizeAndCountFFFFFFFF", command_collection(named(2), 0xFFFFFFFF, 0xFFFFFFFF), false, 67, 65},
    {"ReportSize0", command_collection(named(2), 0, 64), false, 67, 65},
    {"ReportCount0", command_collection(named(2), 8, 0), false, 67, 65},
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

struct HidrawDescriptorTest : HidrawServiceTest, ::testing::WithParamInterface<Row> {};

std::vector<std::string> listed_changes(const std::vector<std::string>& seen) {
  std::vector<std::string> out;
  for (auto& c : seen)
    if (c.rfind("Add ", 0) == 0 || c.rfind("Remove ", 0) == 0) out.push_back(c);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The keyboard connects, its frames reach the firmware at the length above, and the keyboard
// beside it and both keyboards' vendor interfaces are added once and stay.
TEST_P(HidrawDescriptorTest, KeyboardConnectsWithItsCommandCollectionAsItsFirmwareWritesIt) {
  const Row& row = GetParam();
  auto model = std::make_shared<sim_hid::KeyboardModel>(sim_hid::KeyboardModel::Config{});
  auto spec = usb_keyboard(model);
  spec.interfaces[2].descriptor = row.descriptor;
  spec.interfaces[2].checks_feature_length = row.checks_lengths;
  hidraw_sim::Plugged kb = kernel->plug(spec);  // hidraw0-2
  kernel->plug(usb_keyboard(
      std::make_shared<sim_hid::KeyboardModel>(sim_hid::KeyboardModel::Config{}), 0x0402));  // 3-5
  const std::vector<std::string> expected = {
      "Keyboard /dev/hidraw2#ffff:0002", "Keyboard /dev/hidraw5#ffff:0002",
      "Vender /dev/hidraw1#ffff:0001", "Vender /dev/hidraw4#ffff:0001"};
  start_watching();
  ASSERT_TRUE(run_paced([&] { return listed() == expected; }))
      << ::testing::PrintToString(listed()) << " " << ::testing::PrintToString(lines.lines());
  ASSERT_TRUE(run_passes(3));
  EXPECT_EQ(listed(), expected);
  EXPECT_EQ(listed_changes(seen),
            (std::vector<std::string>{"Add /dev/hidraw1#ffff:0001", "Add /dev/hidraw2#ffff:0002",
                                      "Add /dev/hidraw4#ffff:0001", "Add /dev/hidraw5#ffff:0002"}));
  EXPECT_EQ(count_lines("task device_task"), 0u);

  std::vector<std::string> wrong;
  std::size_t sets = 0;
  for (const auto& w : kb.node(2)->wire()) {
    if (w.kind != hidraw_sim::WireEntry::SetFeature && w.kind != hidraw_sim::WireEntry::GetFeature)
      continue;
    const bool set = w.kind == hidraw_sim::WireEntry::SetFeature;
    sets += set;
    if (w.bytes.size() != (set ? row.set : row.get) || w.result < 0)
      wrong.push_back(wire_text(w).substr(0, 40));
  }
  EXPECT_GT(sets, 0u);
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  // The firmware got the frame's bytes: the id query with its checksum, zeros after it.
  auto frames = model->frames();
  auto query = std::find_if(frames.begin(), frames.end(),
                            [](const auto& f) { return !f.empty() && f[0] == 0x8F; });
  ASSERT_NE(query, frames.end());
  std::vector<std::uint8_t> sent(row.set - 1, 0);
  sent[0] = 0x8F;
  sent[7] = 0x70;
  EXPECT_EQ(*query, sent);
}

INSTANTIATE_TEST_SUITE_P(AsShipped, HidrawDescriptorTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return i.param.name; });

// hidapi 0.13.1 lists a collection nested in a top-level one as an entry of its own. A vendor
// usage pair nested in the keyboard's collection is no vendor interface: nothing opens the node
// for it, and a key on the keyboard (Left Alt) is no device event.
TEST_F(HidrawServiceTest, ACollectionNestedInTheKeyboardsIsNoVendorInterface) {
  Descriptor events;
  events.usage_page(0x01).usage(0x06).collection(Descriptor::Application).report_id(1);
  events.usage_page(0x07).usage_min(0xE0).usage_max(0xE7).logical_min(0).logical_max(1);
  events.report_size(1).report_count(8).input(kVar);
  events.report_size(8).report_count(1).input(Descriptor::kConstant);
  events.usage_min(0).usage_max(0xFF).logical_max(255).report_count(6).input(Descriptor::kData);
  // The keyboard's settings, in a logical collection of a vendor page.
  events.usage_page(0xFFFF).usage(0x01).collection(Descriptor::Logical).report_id(4);
  events.bytes_of(0x02, 32).feature(kVar);
  events.end_collection();
  events.end_collection();
  auto spec =
      usb_keyboard(std::make_shared<sim_hid::KeyboardModel>(sim_hid::KeyboardModel::Config{}));
  spec.interfaces[1].descriptor = events;
  hidraw_sim::Plugged kb = kernel->plug(spec);  // hidraw0-2

  std::vector<std::string> entries;
  hid_device_info* list = hid_enumerate(0, 0);
  for (const hid_device_info* d = list; d != nullptr; d = d->next) {
    char e[64];
    std::snprintf(e, sizeof e, "%s %04x:%04x", d->path, d->usage_page, d->usage);
    entries.push_back(e);
  }
  hid_free_enumeration(list);
  ASSERT_EQ(std::count(entries.begin(), entries.end(), "/dev/hidraw1 ffff:0001"), 1)
      << ::testing::PrintToString(entries);

  start_watching();
  auto events_rx = mgr->get_vender_watcher();
  ASSERT_TRUE(run_paced([&] { return !listed().empty(); }));
  ASSERT_TRUE(run_passes(3));
  EXPECT_EQ(listed(), std::vector<std::string>{"Keyboard /dev/hidraw2#ffff:0002"});
  EXPECT_EQ(kb.node(1)->open_files(), 0u);
  // Left Alt held, and let go.
  kb.node(1)->push_input({0x01, 0x04, 0, 0, 0, 0, 0, 0, 0});
  kb.node(1)->push_input({0x01, 0x00, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(run_passes(2));
  std::vector<std::string> got;
  while (auto r = events_rx.try_recv())
    if (auto* m = std::get_if<zq_hid_device::VenderMsg>(&*r))
      got.push_back(m->dev_info.path + " " + zq_hid_device::debug(m->msg));
  EXPECT_EQ(got, std::vector<std::string>{});
}

namespace {

// The service's own openers, one of which fails as no opener should: by throwing.
struct ThrowingOpenerTest : HidrawServiceTest {
  std::string throws_for;
  DeviceOpeners openers() override {
    DeviceOpeners o = HidrawServiceTest::openers();
    o.open_hid = [this, open = o.open_hid](const zq_hid_device::ZQDeviceInfo& info) {
      if (info.path == throws_for) throw std::bad_alloc();
      return open(info);
    };
    return o;
  }
};

}  // namespace

// An exception met while a device connects ends that device's connection alone, with a line
// naming it; the next pass tries it again, and the devices beside it stay.
TEST_F(ThrowingOpenerTest, AnExceptionEndsOneDevicesConnectionWithALineNamingIt) {
  throws_for = "/dev/hidraw2#ffff:0002";
  kernel->plug(
      usb_keyboard(std::make_shared<sim_hid::KeyboardModel>(sim_hid::KeyboardModel::Config{})));
  kernel->plug(usb_keyboard(
      std::make_shared<sim_hid::KeyboardModel>(sim_hid::KeyboardModel::Config{}), 0x0402));
  const std::string line =
      "task device_task for /dev/hidraw2#ffff:0002 ended with an error: std::bad_alloc";
  start_watching();
  ASSERT_TRUE(run_paced([&] { return listed().size() == 3 && count_lines(line) >= 2; }))
      << ::testing::PrintToString(listed()) << " " << ::testing::PrintToString(lines.lines());
  EXPECT_EQ(count_lines("task device_task ended"), 0u);
  EXPECT_EQ(listed(), (std::vector<std::string>{"Keyboard /dev/hidraw5#ffff:0002",
                                                "Vender /dev/hidraw1#ffff:0001",
                                                "Vender /dev/hidraw4#ffff:0001"}));
  EXPECT_EQ(listed_changes(seen),
            (std::vector<std::string>{"Add /dev/hidraw1#ffff:0001", "Add /dev/hidraw4#ffff:0001",
                                      "Add /dev/hidraw5#ffff:0002"}));
}
