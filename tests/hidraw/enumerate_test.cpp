// What hidapi's hidraw backend and the service's discovery make of the simulated devices: one
// entry per top-level collection (and per physical collection nested in one, as hidapi parses
// them), the node's interface number and bus, and the records of the supported ones.
#include <gtest/gtest.h>
#include <hidapi.h>

#include <cstdio>
#include <map>
#include <set>

#include "rt/debug.hpp"
#include "tests/support/hidraw_kernel/kernel.hpp"
#include "tests/support/hidraw_kernel/protocol.hpp"
#include "zq_hid_device/hidapi_backend.hpp"
#include "zq_hid_device/zq_hid.hpp"

using namespace hidraw_sim;

namespace {

struct HidrawDiscoveryTest : ::testing::Test {
  HidrawKernel kernel;
  void SetUp() override {
    zq_hid_device::install_hid_backend(std::make_shared<zq_hid_device::HidapiBackend>());
  }
  void plug_every_kind() {
    kernel.plug(usb_keyboard(nullptr));          // hidraw0, 1, 2
    kernel.plug(usb_receiver(nullptr));          // hidraw3, 4, 5
    kernel.plug(ble_keyboard(nullptr, 0xFF55));  // hidraw6
    kernel.plug(ble_keyboard(nullptr, 0xFF66));  // hidraw7
    kernel.plug(boot_device(nullptr));           // hidraw8
  }
};

std::string entry_text(const hid_device_info& d) {
  char buf[160];
  const char* bus = d.bus_type == HID_API_BUS_USB         ? "usb"
                    : d.bus_type == HID_API_BUS_BLUETOOTH ? "bluetooth"
                                                          : "other";
  std::snprintf(buf, sizeof buf, "%s %04x:%04x %04x:%04x if %d %s", d.path, d.vendor_id,
                d.product_id, d.usage_page, d.usage, d.interface_number, bus);
  return buf;
}

}  // namespace

TEST_F(HidrawDiscoveryTest, HidapiListsEveryCollectionWithItsNodeInterfaceAndBus) {
  plug_every_kind();
  std::vector<std::string> got;
  hid_device_info* list = hid_enumerate(0, 0);
  for (const hid_device_info* d = list; d != nullptr; d = d->next) got.push_back(entry_text(*d));
  hid_free_enumeration(list);
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "/dev/hidraw0 f0c3:0401 0001:0006 if 0 usb",
                "/dev/hidraw1 f0c3:0401 0001:0006 if 1 usb",
                "/dev/hidraw1 f0c3:0401 000c:0001 if 1 usb",
                "/dev/hidraw1 f0c3:0401 0001:0080 if 1 usb",
                "/dev/hidraw1 f0c3:0401 ffff:0001 if 1 usb",  // two collections, one usage pair
                "/dev/hidraw1 f0c3:0401 ffff:0001 if 1 usb",
                "/dev/hidraw2 f0c3:0401 ffff:0002 if 2 usb",
                "/dev/hidraw3 f0d0:5001 0001:0006 if 0 usb",
                "/dev/hidraw4 f0d0:5001 0001:0002 if 1 usb",
                "/dev/hidraw4 f0d0:5001 0001:0001 if 1 usb",  // the pointer inside the mouse
                "/dev/hidraw4 f0d0:5001 000c:0001 if 1 usb",
                "/dev/hidraw4 f0d0:5001 fffe:0001 if 1 usb",
                "/dev/hidraw5 f0d0:5001 ffff:0002 if 2 usb",
                "/dev/hidraw8 f0f1:7001 ff01:0001 if 0 usb",
                "/dev/hidraw6 f0b1:6001 0001:0006 if -1 bluetooth",
                "/dev/hidraw6 f0b1:6001 000c:0001 if -1 bluetooth",
                "/dev/hidraw6 f0b1:6001 ff55:0202 if -1 bluetooth",
                "/dev/hidraw7 f0b1:6101 0001:0006 if -1 bluetooth",
                "/dev/hidraw7 f0b1:6101 000c:0001 if -1 bluetooth",
                "/dev/hidraw7 f0b1:6101 ff66:0202 if -1 bluetooth",
            }));
}

TEST_F(HidrawDiscoveryTest, ScanGivesOneRecordPerSupportedCollectionPath) {
  plug_every_kind();
  auto found = zq_hid_device::scan_supported_devices();
  ASSERT_TRUE(found.ok()) << found.error().text();
  std::vector<std::string> got;
  for (const auto& r : *found) got.push_back(zq_hid_device::debug(r));
  EXPECT_EQ(
      got,
      (std::vector<std::string>{
          "ZQDeviceInfo { dev_type: Vender, vid: 61635, pid: 1025, usage: 1, usage_page: 65535, "
          "interface_number: 1, request_type: 768, value_type: 0, path: \"/dev/hidraw1#ffff:0001\", "
          "hid_raw_path: b\"/dev/hidraw1\", dangle_common: None, ble: None }",
          "ZQDeviceInfo { dev_type: Normal, vid: 61635, pid: 1025, usage: 2, usage_page: 65535, "
          "interface_number: 2, request_type: 768, value_type: 0, path: \"/dev/hidraw2#ffff:0002\", "
          "hid_raw_path: b\"/dev/hidraw2\", dangle_common: None, ble: None }",
          "ZQDeviceInfo { dev_type: Vender, vid: 61648, pid: 20481, usage: 1, usage_page: 65534, "
          "interface_number: 1, request_type: 768, value_type: 0, path: \"/dev/hidraw4#fffe:0001\", "
          "hid_raw_path: b\"/dev/hidraw4\", dangle_common: None, ble: None }",
          "ZQDeviceInfo { dev_type: Normal, vid: 61648, pid: 20481, usage: 2, usage_page: 65535, "
          "interface_number: 2, request_type: 768, value_type: 0, path: \"/dev/hidraw5#ffff:0002\", "
          "hid_raw_path: b\"/dev/hidraw5\", dangle_common: Some(true), ble: None }",
          "ZQDeviceInfo { dev_type: TOVBoot, vid: 61681, pid: 28673, usage: 1, usage_page: 65281, "
          "interface_number: 0, request_type: 768, value_type: 0, path: \"/dev/hidraw8#ff01:0001\", "
          "hid_raw_path: b\"/dev/hidraw8\", dangle_common: None, ble: None }",
          "ZQDeviceInfo { dev_type: Normal, vid: 61617, pid: 24577, usage: 514, usage_page: 65365, "
          "interface_number: -1, request_type: 768, value_type: 0, path: \"/dev/hidraw6#ff55:0202\", "
          "hid_raw_path: b\"/dev/hidraw6\", dangle_common: None, ble: Some(true) }",
          "ZQDeviceInfo { dev_type: Normal, vid: 61617, pid: 24833, usage: 514, usage_page: 65382, "
          "interface_number: -1, request_type: 768, value_type: 0, path: \"/dev/hidraw7#ff66:0202\", "
          "hid_raw_path: b\"/dev/hidraw7\", dangle_common: None, ble: Some(true) }",
      }));
}

namespace {

// The kernel device the production backend reads behind each node, by node path.
std::map<std::string, std::set<std::string>> kernel_devices(zq_hid_device::HidapiBackend& backend) {
  std::map<std::string, std::set<std::string>> out;
  auto list = backend.enumerate(0, 0);
  EXPECT_TRUE(list.ok()) << list.error().text();
  if (list.ok())
    for (const auto& e : *list) out[e.path].insert(e.kernel_device);
  return out;
}

// "<major>:<minor> <the HID device's sysfs path>", the HID device named as the kernel names it:
// bus, vendor and product, and a number it gives each new HID device (4 hex digits).
::testing::AssertionResult names_the_node_and_a_hid_device(const std::string& value,
                                                           const Node& n) {
  std::string parent;
  if (n.device().bus == Bus::Usb)
    parent = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1." +
             std::to_string(n.interface().number) + "/";
  else
    parent = "/sys/devices/virtual/misc/uhid/";
  char name[32];
  std::snprintf(name, sizeof name, "%04X:%04X:%04X.", static_cast<unsigned>(n.device().bus),
                n.device().vid, n.device().pid);
  const std::string prefix =
      std::to_string(kHidrawMajor) + ":" + std::to_string(n.minor()) + " " + parent + name;
  const bool numbered =
      value.size() == prefix.size() + 4 &&
      value.find_first_not_of("0123456789ABCDEF", prefix.size()) == std::string::npos;
  if (value.rfind(prefix, 0) == 0 && numbered) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << value << " is not " << prefix << "NNNN";
}

}  // namespace

// The production backend reads the kernel device behind every node from sysfs: one for all the
// collections of a node, another for each node, and another on every plug, also where a plug
// gets the node numbers of one that went before it. Discovery's records carry it.
TEST_F(HidrawDiscoveryTest, EachPlugIsAnotherKernelDeviceOnTheSameNodes) {
  zq_hid_device::HidapiBackend backend;
  std::vector<std::map<std::string, std::set<std::string>>> plugs;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("plug " + std::to_string(round + 1));
    Plugged kb = kernel.plug(usb_keyboard(nullptr));           // hidraw0, 1, 2
    Plugged ble = kernel.plug(ble_keyboard(nullptr, 0xFF55));  // hidraw3
    auto now = kernel_devices(backend);
    ASSERT_EQ(now.size(), 4u);
    std::set<std::string> all;
    for (const auto& n : {kb.node(0), kb.node(1), kb.node(2), ble.node()}) {
      const auto& values = now[n->path()];
      ASSERT_EQ(values.size(), 1u) << n->path() << ": " << ::testing::PrintToString(values);
      EXPECT_TRUE(names_the_node_and_a_hid_device(*values.begin(), *n));
      all.insert(*values.begin());
      if (!plugs.empty()) {
        EXPECT_NE(*values.begin(), *plugs.front()[n->path()].begin()) << n->path();
      }
    }
    EXPECT_EQ(all.size(), 4u);

    auto found = zq_hid_device::scan_supported_devices();
    ASSERT_TRUE(found.ok()) << found.error().text();
    ASSERT_FALSE(found->empty());
    for (const auto& r : *found) {
      EXPECT_EQ(r.kernel_device, *now[r.path.substr(0, r.path.find('#'))].begin()) << r.path;
    }
    plugs.push_back(std::move(now));

    // Nothing holds the nodes open: the next plug gets the same numbers.
    kernel.unplug(kb);
    kernel.unplug(ble);
  }
}
