// What hidapi's hidraw backend and the service's discovery make of the simulated devices: one
// entry per top-level collection (and per physical collection nested in one, as hidapi parses
// them), the node's interface number and bus, and the records of the supported ones.
#include <gtest/gtest.h>
#include <hidapi.h>

#include <cstdio>

#include "rt/debug.hpp"
#include "tests/support/hidraw_kernel/kernel.hpp"
#include "zq_hid_device/hidapi_backend.hpp"
#include "zq_hid_device/zq_hid.hpp"

using namespace hidraw_sim;

namespace {

struct HidrawDiscoveryTest : ::testing::Test {
  HidrawKernel kernel;
  void SetUp() override { zq_hid_device::install_hid_backend(std::make_shared<zq_hid_device::HidapiBackend>()); }
  void plug_every_kind() {
    kernel.plug(usb_keyboard(nullptr));           // hidraw0, 1, 2
    kernel.plug(usb_receiver(nullptr));           // hidraw3, 4, 5
    kernel.plug(ble_keyboard(nullptr, 0xFF55));   // hidraw6
    kernel.plug(ble_keyboard(nullptr, 0xFF66));   // hidraw7
    kernel.plug(boot_device(nullptr));            // hidraw8
  }
};

std::string entry_text(const hid_device_info& d) {
  char buf[160];
  const char* bus = d.bus_type == HID_API_BUS_USB ? "usb" : d.bus_type == HID_API_BUS_BLUETOOTH ? "bluetooth" : "other";
  std::snprintf(buf, sizeof buf, "%s %04x:%04x %04x:%04x if %d %s", d.path, d.vendor_id, d.product_id, d.usage_page,
                d.usage, d.interface_number, bus);
  return buf;
}

}  // namespace

TEST_F(HidrawDiscoveryTest, HidapiListsEveryCollectionWithItsNodeInterfaceAndBus) {
  plug_every_kind();
  std::vector<std::string> got;
  hid_device_info* list = hid_enumerate(0, 0);
  for (const hid_device_info* d = list; d != nullptr; d = d->next) got.push_back(entry_text(*d));
  hid_free_enumeration(list);
  EXPECT_EQ(got, (std::vector<std::string>{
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
  ASSERT_TRUE(found.ok()) << found.error();
  std::vector<std::string> got;
  for (const auto& r : *found) got.push_back(zq_hid_device::debug(r));
  EXPECT_EQ(got, (std::vector<std::string>{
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
