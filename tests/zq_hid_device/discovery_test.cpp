#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "rt/debug.hpp"
#include "tests/support/sim_hid/sim_hid_backend.hpp"
#include "tests/zq_hid_device/fake_handle.hpp"
#include "zq_hid_device/device_info.hpp"
#include "zq_hid_device/hidapi_backend.hpp"
#include "zq_hid_device/report_descriptor.hpp"
#include "zq_hid_device/zq_hid.hpp"

using namespace zq_hid_device;
using sim_hid::SimCollection;
using sim_hid::SimHidBackend;
using sim_hid::SimNodeSpec;
using sim_hid::SimOp;

namespace {

// Kinds of the records one entry yields, with their flags, in order.
std::vector<std::string> kinds(const std::vector<ZQDeviceInfo>& records) {
  std::vector<std::string> out;
  for (const auto& r : records)
    out.push_back(debug(r.dev_type) + " " + rt::debug(r.dangle_common) + " " + rt::debug(r.ble));
  return out;
}

const zq_usb_detect::SupportDevList& fixture_table() {
  static const auto table = zq_usb_detect::parse_support_dev_list(R"(
support = [
  { vid = 0x10, pid = 1, usage = 2, usage_page = 0xFFFF, interface_number = 2, dongle_common = true },
  { vid = 0x10, pid = 1, usage = 2, usage_page = 0xFFFF, interface_number = 2, ble = true },
  { vid = 0x10, pid = 2, usage = 0x202, usage_page = 0xFF55, interface_number = -1, ble = true },
  { vid = 0x30, pid = 3, usage = 6, usage_page = 0x01, interface_number = 0 },
  { vid = 0x50, pid = 5, usage = 1, usage_page = 0xFFFF, interface_number = 1 },
]
boot = [
  { vid = 0x30, pid = 3, usage = 6, usage_page = 0x01, interface_number = 7 },
  { vid = 0x40, pid = 4, usage = 1, usage_page = 0xFF01, interface_number = -1 },
  { vid = 0x50, pid = 5, usage = 1, usage_page = 0xFFFF, interface_number = -1 },
]
vender = [
  { usage = 1, usage_page = 0xfffe, interface_number = 3 },
  { usage = 1, usage_page = 0xffff, interface_number = 1 },
]
)");
  return table.value();
}

TEST(Discovery, EachEntryRunsTheThreeStagesInOrder) {
  struct Case {
    HidDeviceInfo entry;
    std::vector<std::string> records;
  };
  const std::vector<Case> cases = {
      // Two support rows match: the first decides the flags.
      {{"/n", 0x10, 1, 0xFFFF, 2, 2}, {"Normal Some(true) None"}},
      // vid/pid of a support row, usage/page/interface of a vender row.
      {{"/n", 0x10, 1, 0xFFFF, 1, 1}, {"Vender None None"}},
      {{"/n", 0x10, 2, 0xFF55, 0x202, -1}, {"Normal None Some(true)"}},
      // A support row with -1 matches only an entry without interface number.
      {{"/n", 0x10, 2, 0xFF55, 0x202, 0}, {}},
      // Support and boot rows: Normal first; a boot row ignores the interface number.
      {{"/n", 0x30, 3, 0x01, 6, 0}, {"Normal None None", "TOVBoot None None"}},
      {{"/n", 0x30, 3, 0x01, 6, 5}, {"TOVBoot None None"}},
      // A product only in boot never gives Vender, even with a vender row's usage.
      {{"/n", 0x40, 4, 0xFFFF, 1, 1}, {}},
      {{"/n", 0x40, 4, 0xFF01, 1, 9}, {"TOVBoot None None"}},
      {{"/n", 0x50, 5, 0xFFFF, 1, 1},
       {"Normal None None", "Vender None None", "TOVBoot None None"}},
      {{"/n", 0x99, 9, 0xFFFF, 2, 2}, {}},
  };
  std::vector<HidDeviceInfo> all;
  std::vector<std::string> all_expected;
  for (const auto& c : cases) {
    EXPECT_EQ(kinds(match_supported_devices(std::span(&c.entry, 1), fixture_table())), c.records)
        << c.entry.vendor_id << ":" << c.entry.product_id << " " << c.entry.usage_page << "/"
        << c.entry.usage << "/" << c.entry.interface_number;
    all.push_back(c.entry);
    all_expected.insert(all_expected.end(), c.records.begin(), c.records.end());
  }
  // One pass keeps the entries' order, and within an entry the stage order.
  EXPECT_EQ(kinds(match_supported_devices(all, fixture_table())), all_expected);
}

TEST(DeviceRecord, PathIsPerCollectionAndPrintsInFull) {
  auto r = device_info_from_hid({"/dev/hidraw1", 0xF0D0, 0x5001, 0xFFFF, 1, 1}, DevType::Vender,
                                nullptr);
  EXPECT_EQ(
      debug(r),
      "ZQDeviceInfo { dev_type: Vender, vid: 61648, pid: 20481, usage: 1, usage_page: 65535, interface_number: 1, "
      "request_type: 768, value_type: 0, path: \"/dev/hidraw1#ffff:0001\", hid_raw_path: b\"/dev/hidraw1\", "
      "dangle_common: None, ble: None }");
  zq_usb_detect::SupportDev row{1, 2, 0x202, 0xFF55, -1, std::nullopt, std::nullopt, true};
  auto b =
      device_info_from_hid({"\\\\?\\hid\"x\xff", 1, 2, 0xFF55, 0x202, -1}, DevType::Normal, &row);
  EXPECT_EQ(b.hid_raw_path, "\\\\?\\hid\"x\xff");
  EXPECT_EQ(b.path,
            "\\\\?\\hid\"x\xEF\xBF\xBD#ff55:0202");  // a byte that is no UTF-8 becomes U+FFFD
  EXPECT_EQ(
      debug(b),
      "ZQDeviceInfo { dev_type: Normal, vid: 1, pid: 2, usage: 514, usage_page: 65365, interface_number: -1, "
      "request_type: 768, value_type: 0, path: \"\\\\\\\\?\\\\hid\\\"x\xEF\xBF\xBD#ff55:0202\", "
      "hid_raw_path: b\"\\\\\\\\?\\\\hid\\\"x\\xff\", dangle_common: None, ble: Some(true) }");
  EXPECT_EQ(debug(DevType::TOVBoot), "TOVBoot");
}

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override { install_hid_backend(sim); }
  void TearDown() override { install_hid_backend(nullptr); }
  std::shared_ptr<SimHidBackend> sim = std::make_shared<SimHidBackend>();
};

// Nodes with the built-in table's placeholder ids: a receiver's vendor feature node, its event
// node with three vendor collections (two with one usage pair, which on one node are one path),
// a BLE keyboard, and a boot-mode device.
void plug_devices(SimHidBackend& sim) {
  sim.plug({"/dev/hidraw0", 0xF0D0, 0x5001, 2, {{0xFFFF, 2}}});
  sim.plug({"/dev/hidraw1", 0xF0D0, 0x5001, 1, {{0xFFFF, 1}, {0xFFFE, 1}, {0x01, 6}, {0xFFFF, 1}}});
  sim.plug({"/dev/hidraw2", 0xF0B1, 0x6001, -1, {{0x01, 6}, {0xFF55, 0x202}}});
  sim.plug({"/dev/hidraw3", 0xF0F1, 0x7001, -1, {{0xFF01, 1}, {0x01, 6}}});
}

std::vector<std::string> paths_and_kinds(const std::vector<ZQDeviceInfo>& records) {
  std::vector<std::string> out;
  for (const auto& r : records)
    out.push_back(debug(r.dev_type) + " " + r.path + " " + r.hid_raw_path);
  return out;
}

TEST_F(ScanTest, BuiltInTableFindsEveryRecordKindWithOnePathPerCollection) {
  plug_devices(*sim);
  sim->set_order({"/dev/hidraw3", "/dev/hidraw2"});
  auto found = scan_supported_devices();
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(paths_and_kinds(*found), (std::vector<std::string>{
                                         "TOVBoot /dev/hidraw3#ff01:0001 /dev/hidraw3",
                                         "TOVBoot /dev/hidraw3#0001:0006 /dev/hidraw3",
                                         "Normal /dev/hidraw2#ff55:0202 /dev/hidraw2",
                                         "Normal /dev/hidraw0#ffff:0002 /dev/hidraw0",
                                         "Vender /dev/hidraw1#ffff:0001 /dev/hidraw1",
                                         "Vender /dev/hidraw1#fffe:0001 /dev/hidraw1",
                                     }));
  EXPECT_EQ((*found)[2].ble, true);
  EXPECT_EQ((*found)[3].dangle_common, true);
}

TEST_F(ScanTest, NothingPresentIsAnEmptyListAndAFailingLibraryIsAnError) {
  auto empty = scan_supported_devices();
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_TRUE(empty->empty());

  plug_devices(*sim);
  sim->inject_failure(SimOp::Enumerate, {"Couldn't create udev context", 1});
  auto failed = scan_supported_devices();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "hidapi error: Couldn't create udev context");
  sim->inject_failure(SimOp::Enumerate, {std::nullopt, 1});
  auto no_text = scan_supported_devices();
  ASSERT_FALSE(no_text.ok());
  EXPECT_EQ(no_text.error().text(), "hidapi error: (could not get error message)");

  auto next = scan_supported_devices();  // the next pass sees the devices plugged meanwhile
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->size(), 6u);

  sim->unplug("/dev/hidraw2");
  EXPECT_EQ(scan_supported_devices()->size(), 5u);
}

TEST_F(ScanTest, LibraryThatCannotStartIsAnErrorAndIsTriedAgain) {
  sim->inject_failure(SimOp::Init, {"init refused", 1});
  auto failed = scan_supported_devices();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "hidapi error: init refused");
  EXPECT_TRUE(scan_supported_devices().ok());
  EXPECT_EQ(sim->calls(SimOp::Init), 2);
  EXPECT_TRUE(scan_supported_devices().ok());
  EXPECT_EQ(sim->calls(SimOp::Init), 2);  // once it started, it stays started
}

TEST_F(ScanTest, OpeningWaitsForARunningPass) {
  plug_devices(*sim);
  ASSERT_TRUE(hid_api().ok());  // started
  sim->gate(SimOp::Enumerate).arm();
  std::thread pass([] { EXPECT_TRUE(scan_supported_devices().ok()); });
  ASSERT_TRUE(sim->gate(SimOp::Enumerate).wait_entered());
  std::atomic<bool> opened{false};
  std::thread opener([&] {
    auto api = hid_api();
    ASSERT_TRUE(api.ok());
    EXPECT_TRUE(api->open_path("/dev/hidraw0").ok());
    opened = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(opened);
  EXPECT_EQ(sim->calls(SimOp::Open), 0);
  sim->gate(SimOp::Enumerate).release();
  pass.join();
  opener.join();
  EXPECT_TRUE(opened);
  EXPECT_EQ(sim->max_concurrent_calls(), 1);
}

TEST_F(ScanTest, OpenFailureCarriesTheLibraryText) {
  auto api = hid_api();
  ASSERT_TRUE(api.ok());
  auto missing = api->open_path("/dev/hidraw9");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(
      missing.error().text(),
      "hidapi error: Failed to open a device with path '/dev/hidraw9': No such file or directory");
}

TEST(HidapiBackend, RealLibraryEnumeratesWithoutFailing) {
  HidapiBackend backend;
  ASSERT_EQ(backend.init(), 0);
  auto listed = backend.enumerate(0, 0);
  EXPECT_TRUE(listed.ok())
      << listed.error().text();  // none present here is an empty list, not a failure
  EXPECT_EQ(backend.open_path("/dev/hidraw-absent"), nullptr);
  EXPECT_EQ(backend.global_error(),
            "Failed to open a device with path '/dev/hidraw-absent': No such file or directory");
}

// A keyboard collection with input report 1, and a vendor collection with output report 6 and,
// in a nested collection, input report 7.
const std::vector<std::uint8_t> kDescriptor = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95, 0x08, 0x81,
    0x02, 0xC0, 0x06, 0x55, 0xFF, 0x0A, 0x02, 0x02, 0xA1, 0x01, 0x85, 0x06, 0x95,
    0x40, 0x91, 0x02, 0x09, 0x01, 0xA1, 0x02, 0x85, 0x07, 0x81, 0x02, 0xC0, 0xC0,
};

TEST(ReportDescriptor, InputReportIdsPerCollection) {
  EXPECT_EQ(input_report_ids(kDescriptor, 0x01, 6), (std::set<std::uint8_t>{1}));
  EXPECT_EQ(input_report_ids(kDescriptor, 0xFF55, 0x202), (std::set<std::uint8_t>{7}));
  EXPECT_EQ(input_report_ids(kDescriptor, 0xFF00, 1), std::nullopt);  // no such collection
  EXPECT_EQ(input_report_ids(std::span(kDescriptor).first(kDescriptor.size() - 1), 0x01, 6),
            std::nullopt);
  const std::vector<std::uint8_t> unnumbered = {0x05, 0x01, 0x09, 0x06, 0xA1,
                                                0x01, 0x81, 0x02, 0xC0};
  EXPECT_EQ(input_report_ids(unnumbered, 0x01, 6), (std::set<std::uint8_t>{0}));
}

// Collections as hid-core reads them and hidapi 0.13.1 lists them: the last usage page declared
// up to the Collection item completes the usages before it, a 4-byte usage carries its own page,
// and hidapi names a collection by the last usage before it (with its low half under the page
// in force, for a 4-byte one). Only top-level application collections are devices.
TEST(ReportDescriptor, CollectionsAreFoundByTheUsagesHidapiListsForThem) {
  using Usages = std::set<std::pair<std::uint16_t, std::uint16_t>>;
  // After the collection's name: one 64-byte feature report without an id.
  const std::vector<std::uint8_t> feature64 = {0x75, 0x08, 0x95, 0x40, 0xB1, 0x02};
  auto app = [&](std::vector<std::uint8_t> head, std::uint8_t kind = 0x01) {
    head.insert(head.end(), {0xA1, kind});
    head.insert(head.end(), feature64.begin(), feature64.end());
    head.push_back(0xC0);
    return head;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> descriptor;
    Usages usages;     // the top-level application collections' names
    Usages not_found;  // names that find nothing
  };
  const std::vector<Case> cases = {
      {"usage before its page", app({0x09, 0x02, 0x06, 0xFF, 0xFF}), {{0xFFFF, 2}}, {{0, 2}}},
      {"two usages: the last",
       app({0x06, 0xFF, 0xFF, 0x09, 0x01, 0x09, 0x02}),
       {{0xFFFF, 2}},
       {{0xFFFF, 1}}},
      {"a page between two usages",
       app({0x06, 0x00, 0xFF, 0x09, 0x01, 0x06, 0xFF, 0xFF, 0x09, 0x02}),
       {{0xFFFF, 2}},
       {{0xFF00, 1}, {0xFF00, 2}}},
      {"a 4-byte usage",
       app({0x05, 0x01, 0x0B, 0x02, 0x00, 0xFF, 0xFF}),
       {{0xFFFF, 2}, {0x0001, 2}},
       {}},
      {"a physical collection at the top",
       app({0x06, 0xFF, 0xFF, 0x09, 0x02}, 0x00),
       {},
       {{0xFFFF, 2}}},
      // The nested collection's reports are its top-level collection's.
      {"nested",
       {0x06, 0xFF, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x02, 0xA1, 0x02, 0x75, 0x08, 0x95, 0x40,
        0xB1, 0x02, 0xC0, 0xC0},
       {{0xFFFF, 1}},
       {{0xFFFF, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(application_collection_usages(c.descriptor), c.usages);
    for (auto [page, usage] : c.usages) {
      auto r = collection_reports(c.descriptor, page, usage);
      ASSERT_TRUE(r) << page << ":" << usage;
      EXPECT_EQ(r->feature_lengths, (std::map<std::uint8_t, std::size_t>{{0, 64}}));
    }
    for (auto [page, usage] : c.not_found)
      EXPECT_EQ(collection_reports(c.descriptor, page, usage), std::nullopt)
          << page << ":" << usage;
  }
  EXPECT_EQ(application_collection_usages(std::span(kDescriptor).first(kDescriptor.size() - 1)),
            std::nullopt);
}

// Lengths are the firmware's numbers, summed without wrapping: a sum past what a size_t holds
// stays past it.
TEST(ReportDescriptor, DeclaredFeatureLengthsInCheckedArithmetic) {
  auto item32 = [](std::uint8_t prefix, std::uint32_t v) {
    return std::vector<std::uint8_t>{
        static_cast<std::uint8_t>(prefix | 3), static_cast<std::uint8_t>(v),
        static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
        static_cast<std::uint8_t>(v >> 24)};
  };
  // Feature fields of `size` bits times `count`, in one collection, without ids.
  auto declared = [&](std::vector<std::pair<std::uint32_t, std::uint32_t>> fields) {
    std::vector<std::uint8_t> d = {0x06, 0xFF, 0xFF, 0x09, 0x02, 0xA1, 0x01};
    for (auto [size, count] : fields) {
      for (auto b : item32(0x74, size)) d.push_back(b);
      for (auto b : item32(0x94, count)) d.push_back(b);
      d.insert(d.end(), {0xB1, 0x02});
    }
    d.push_back(0xC0);
    auto r = collection_reports(d, 0xFFFF, 2);
    return r ? r->feature_lengths.at(0) : std::size_t{12345};
  };
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(declared({{8, 64}}), 64u);
  EXPECT_EQ(declared({{0, 64}}), 0u);
  EXPECT_EQ(declared({{8, 0}}), 0u);
  EXPECT_EQ(declared({{4, 1}, {1, 5}}), 2u);
  EXPECT_EQ(declared({{8, 0xFFFF}}), 0xFFFFu);
  EXPECT_EQ(declared({{8, 0x0FFFFFFF}}), 0x0FFFFFFFu);
  EXPECT_EQ(declared({{0xFFFFFFFF, 0xFFFFFFFF}}), 0x1FFFFFFFC0000001u);
  // (2^32 - 1)^2 bits and then 2^33: one bit past 2^64.
  EXPECT_EQ(declared({{0xFFFFFFFF, 0xFFFFFFFF}, {0x20000, 0x10000}}), kMax);
  EXPECT_EQ(declared({{0xFFFFFFFF, 0xFFFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFF}}), kMax);
}

// A feature report goes out at its declared length only where hidraw can carry that: at least
// one byte after the id and at most 16,383 bytes in all. Otherwise the frame goes as given, and
// nothing is allocated for the declared length.
TEST(ReportDescriptor, ADeclaredLengthHidrawCannotCarryLeavesTheFrameAsGiven) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::size_t declared;
    std::size_t sent, asked;
  };
  for (const Case& c : {Case{64, 65, 65}, Case{16382, 16383, 16383}, Case{0, 67, 65},
                        Case{16383, 67, 65}, Case{0xFFFF, 67, 65}, Case{0x0FFFFFFF, 67, 65},
                        Case{0x1FFFFFFFC0000001, 67, 65}, Case{kMax, 67, 65}}) {
    SCOPED_TRACE(c.declared);
    auto wire = std::make_shared<FakeWire>();
    CollectionReports reports;
    reports.feature_lengths[0] = c.declared;
    auto h = fit_to_collection(std::make_unique<FakeHandle>(wire), reports);
    std::vector<std::uint8_t> frame(67, 0);
    frame[1] = 0x8F;
    EXPECT_EQ(h->send_feature_report(frame), static_cast<int>(c.sent));
    std::vector<std::uint8_t> answer(65, 0);
    EXPECT_EQ(h->get_feature_report(answer), 65);
    ASSERT_EQ(wire->features_sent.size(), 1u);
    EXPECT_EQ(wire->features_sent[0].size(), c.sent);
    EXPECT_EQ(wire->feature_gets, std::vector<std::size_t>{c.asked});
  }
}

TEST_F(ScanTest, CollectionHandleReadsOnlyItsOwnInputReports) {
  auto node =
      sim->plug({"/dev/hidraw4", 0xF0B1, 0x6001, -1, {{0x01, 6}, {0xFF55, 0x202}}, kDescriptor});
  sim->plug({"/dev/hidraw5", 0xF0B1, 0x6002, -1, {{0xFF55, 0x202}}});  // no descriptor
  auto found = scan_supported_devices();
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 2u);
  auto api = hid_api();
  ASSERT_TRUE(api.ok());
  auto vendor = api->open_collection((*found)[0]);
  auto unfiltered = api->open_collection((*found)[1]);
  ASSERT_TRUE(vendor.ok() && unfiltered.ok());

  node->push_input({1, 0, 0, 0x04});  // a key report of the keyboard collection
  node->push_input({7, 0x66, 0x0F});
  std::uint8_t buf[8] = {};
  EXPECT_EQ((*vendor)->read_timeout(buf, 0), 3);
  EXPECT_EQ(buf[0], 7);
  node->push_input({1, 0, 0, 0x05});
  std::fill(std::begin(buf), std::end(buf), 0);
  EXPECT_EQ((*vendor)->read_timeout(buf, 0), 0);
  EXPECT_EQ(std::count(std::begin(buf), std::end(buf), 0), 8)
      << "a dropped report must not show in the buffer";
  EXPECT_EQ((*vendor)->read_timeout(buf, 1), 0);

  sim->node("/dev/hidraw5")->push_input({1, 2});
  EXPECT_EQ((*unfiltered)->read_timeout(buf, 0), 2);
}

// Feature reports go out and are asked at the length their collection declares for the report
// id (cut or padded with zeros), as the Windows HID stack sends them; other ids go as given.
TEST_F(ScanTest, CollectionHandleFitsFeatureReportsToTheirDeclaredLength) {
  // A collection with feature report 3 (8 bytes) and 4 (100 bytes), input report 5; and a
  // collection without ids whose feature report has 64 bytes.
  const std::vector<std::uint8_t> numbered = {
      0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,                    // vendor page, application
      0x85, 0x03, 0x09, 0x02, 0x75, 0x08, 0x95, 0x08, 0xB1, 0x02,  // feature 3: 8 x 8 bits
      0x85, 0x04, 0x09, 0x03, 0x96, 0x64, 0x00, 0xB1, 0x02,        // feature 4: 100 x 8 bits
      0x85, 0x05, 0x09, 0x04, 0x95, 0x04, 0x81, 0x02, 0xC0};       // input 5
  const std::vector<std::uint8_t> unnumbered = {0x06, 0xFF, 0xFF, 0x09, 0x02, 0xA1, 0x01, 0x09,
                                                0x02, 0x75, 0x08, 0x95, 0x40, 0xB1, 0x02, 0xC0};
  // Answers a get with bytes 1, 2, 3, ... after the id.
  struct Counting : sim_hid::FirmwareModel {
    int on_get_feature_report(sim_hid::InputSink&, std::span<std::uint8_t> buf) override {
      for (std::size_t i = 1; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i);
      return static_cast<int>(buf.size());
    }
  };
  auto model = std::make_shared<Counting>();
  auto node_a = sim->plug({"/dev/hidraw6", 0xF0B1, 0x6001, -1, {{0xFF00, 1}}, numbered, model});
  auto node_b = sim->plug({"/dev/hidraw7", 0xF0C3, 0x0401, 2, {{0xFFFF, 2}}, unnumbered, model});
  auto api = hid_api();
  ASSERT_TRUE(api.ok());
  auto a = api->open_collection(device_info_from_hid(
      {"/dev/hidraw6", 0xF0B1, 0x6001, 0xFF00, 1, -1}, DevType::Normal, nullptr));
  auto b = api->open_collection(device_info_from_hid({"/dev/hidraw7", 0xF0C3, 0x0401, 0xFFFF, 2, 2},
                                                     DevType::Normal, nullptr));
  ASSERT_TRUE(a.ok() && b.ok());

  struct Case {
    const char* name;
    sim_hid::SimNode* node;
    HidHandle* handle;
    std::vector<std::uint8_t> sent;
    std::size_t wire;  // bytes that reach the device
  };
  std::vector<std::uint8_t> frame67(67, 0xAB);
  frame67[0] = 0;
  auto with_id = [&](std::uint8_t id, std::size_t n) {
    std::vector<std::uint8_t> v(n, 0xAB);
    v[0] = id;
    return v;
  };
  for (const Case& c :
       {Case{"no ids, 67 to 65", node_b.get(), b->get(), frame67, 65},
        Case{"id 3, 67 cut to 9", node_a.get(), a->get(), with_id(3, 67), 9},
        Case{"id 3, 4 padded to 9", node_a.get(), a->get(), with_id(3, 4), 9},
        Case{"id 4, 67 padded to 101", node_a.get(), a->get(), with_id(4, 67), 101},
        Case{"id 9 is not declared: as given", node_a.get(), a->get(), with_id(9, 67), 67}}) {
    SCOPED_TRACE(c.name);
    c.node->clear_wire_log();
    EXPECT_GE(c.handle->send_feature_report(c.sent), 0);
    auto log = c.node->wire_log();
    ASSERT_EQ(log.size(), 1u);
    ASSERT_EQ(log[0].bytes.size(), c.wire);
    for (std::size_t i = 0; i < c.wire; ++i)
      EXPECT_EQ(log[0].bytes[i], i < c.sent.size() ? c.sent[i] : 0) << "byte " << i;
  }

  // Gets ask at the declared length and fill the caller's buffer with what came, zeros after.
  for (auto [id, asked, count] : {std::tuple{3, 9, 9}, std::tuple{4, 101, 65}}) {
    SCOPED_TRACE(id);
    node_a->clear_wire_log();
    std::vector<std::uint8_t> buf(65, 0xEE);
    buf[0] = static_cast<std::uint8_t>(id);
    EXPECT_EQ((*a)->get_feature_report(buf), count);
    auto log = node_a->wire_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].bytes.size(), static_cast<std::size_t>(asked));
    EXPECT_EQ(buf[0], id);
    for (std::size_t i = 1; i < buf.size(); ++i)
      EXPECT_EQ(buf[i], i < static_cast<std::size_t>(count) ? i : 0) << "byte " << i;
  }
}

TEST(ReportDescriptor, ReadFromTheNodesSysfsEntry) {
  const auto root = std::filesystem::temp_directory_path() /
                    ("zq_sysfs_" + std::to_string(::getpid()) + "_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(root / "class/hidraw/hidraw5/device");
  std::ofstream(root / "class/hidraw/hidraw5/device/report_descriptor", std::ios::binary)
      .write(reinterpret_cast<const char*>(kDescriptor.data()),
             static_cast<std::streamsize>(kDescriptor.size()));
  HidapiBackend backend(root);
  EXPECT_EQ(backend.report_descriptor("/dev/hidraw5"), kDescriptor);
  EXPECT_EQ(backend.report_descriptor("/dev/hidraw6"), std::nullopt);
  EXPECT_EQ(backend.report_descriptor("/dev/input/event3"), std::nullopt);
  auto info =
      device_info_from_hid({"/dev/hidraw5", 1, 2, 0xFF55, 0x202, -1}, DevType::Normal, nullptr);
  EXPECT_EQ(collection_input_report_ids(backend, info), (std::set<std::uint8_t>{7}));
  std::filesystem::remove_all(root);
}

// The kernel device behind a node, read as hidapi's hidraw backend finds it: the node's device
// number and the HID device it belongs to, whose name the kernel numbers anew for every device.
TEST(HidapiBackend, KernelDeviceFromTheNodesSysfsEntry) {
  namespace fs = std::filesystem;
  const auto root =
      fs::temp_directory_path() / ("zq_sysfs_" + std::to_string(::getpid()) + "_" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  const auto node = root / "class/hidraw/hidraw5";
  fs::create_directories(node);
  fs::create_directories(root / "devices/usb1/0003:F0A1:0001.000A");
  fs::create_directories(root / "devices/usb1/0003:F0A1:0001.000B");
  std::ofstream(node / "dev") << "243:5\n";
  fs::create_directory_symlink("../../../devices/usb1/0003:F0A1:0001.000A", node / "device");
  HidapiBackend backend(root);
  const auto first = backend.kernel_device("/dev/hidraw5");
  EXPECT_EQ(first, "243:5 " + (fs::canonical(root) / "devices/usb1/0003:F0A1:0001.000A").string());

  // Unplugged and plugged again: the same node, another device.
  fs::remove(node / "device");
  fs::create_directory_symlink("../../../devices/usb1/0003:F0A1:0001.000B", node / "device");
  EXPECT_NE(backend.kernel_device("/dev/hidraw5"), first);
  EXPECT_EQ(backend.kernel_device("/dev/hidraw6"), "");
  EXPECT_EQ(backend.kernel_device("/dev/input/event3"), "");
  fs::remove_all(root);
}

TEST_F(ScanTest, EachPlugIsAnotherKernelDevice) {
  sim->plug({"/dev/hidraw4", 0xF0B1, 0x6001, -1, {{0xFF55, 0x202}}});
  auto first = scan_supported_devices();
  sim->plug({"/dev/hidraw4", 0xF0B1, 0x6001, -1, {{0xFF55, 0x202}}});
  auto second = scan_supported_devices();
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_EQ(first->size(), 1u);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*first)[0].path, (*second)[0].path);
  EXPECT_FALSE((*first)[0].kernel_device.empty());
  EXPECT_NE((*first)[0].kernel_device, (*second)[0].kernel_device);
  EXPECT_EQ(debug((*first)[0]), debug((*second)[0]));  // not part of the printed record
}

}  // namespace
