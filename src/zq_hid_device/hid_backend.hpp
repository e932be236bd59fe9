#pragma once
// The seam under every HID access: a thin mirror of the HID library's calls and return
// conventions (-1 on failure, byte counts, the library's error texts), so the transports above it
// carry every framing rule themselves and behave the same against hidapi and the simulator.
//
// Conventions, as hidapi's:
// - report buffers carry the report id in byte 0 (0 for devices without numbered reports);
// - write/send_feature_report return the bytes written, get_feature_report and the reads the
//   bytes read (reads: 0 when nothing arrived before the time-out), -1 on failure;
// - after a failure, error() / global_error() hold the library's text.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rt/result.hpp"

namespace zq_hid_device {

// One entry of an enumeration: one collection (usage page and usage) of one node. On Linux one
// hidraw node is listed once per collection, every time with the same `path`.
struct HidDeviceInfo {
  std::string path;  // the node path as the library gives it (bytes, no NUL)
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  std::int32_t interface_number = -1;  // -1: none reported (BLE)
  // The kernel's device behind the node, in a form that differs for every device plugged: the
  // kernel reuses a node's number (and so its path) for the next device, never a device. Empty
  // where it cannot be told. hidapi does not give it; HidapiBackend reads it from sysfs (the
  // node's device number and the HID device the node belongs to), SimHidBackend gives each plug
  // a new one.
  std::string kernel_device = {};
  bool operator==(const HidDeviceInfo&) const = default;
};

// One opened node (hid_device*); destroying it closes the node (hid_close).
// Calls on one handle are not synchronised with each other: the transports hold their own lock.
class HidHandle {
 public:
  virtual ~HidHandle() = default;
  virtual int write(std::span<const std::uint8_t> data) = 0;  // hid_write
  virtual int read(std::span<std::uint8_t> buf) = 0;          // hid_read (blocks)
  virtual int read_timeout(std::span<std::uint8_t> buf,
                           int milliseconds) = 0;                           // 0 = poll, -1 = block
  virtual int send_feature_report(std::span<const std::uint8_t> data) = 0;  // data[0] = report id
  virtual int get_feature_report(std::span<std::uint8_t> buf) = 0;          // buf[0] = report id in
  // hid_error(dev) as UTF-8; nullopt where the library gives no text.
  virtual std::optional<std::string> error() = 0;
};

// The library itself. Callers serialise every call through the process-wide HID library lock
// (`hid_api()` in zq_hid.hpp); implementations need not be thread-safe beyond that, except that
// handles they opened may be used from other threads meanwhile.
class HidBackend {
 public:
  virtual ~HidBackend() = default;
  virtual int init() = 0;  // hid_init: 0 on success, -1 on failure (text in global_error)
  // hid_enumerate(vid, pid); 0/0 lists every collection. Finding nothing is an empty list; only a
  // failure of the library itself (its init, its enumeration context) is an Err, with the
  // library's text.
  virtual rt::Result<std::vector<HidDeviceInfo>> enumerate(std::uint16_t vendor_id,
                                                           std::uint16_t product_id) = 0;
  // hid_open_path; nullptr on failure (text in global_error).
  virtual std::unique_ptr<HidHandle> open_path(const char* path) = 0;
  // hid_error(NULL) as UTF-8; nullopt where the library gives no text.
  virtual std::optional<std::string> global_error() = 0;
  // Why the last open_path failed, as an errno value (EACCES: the user may not open the node);
  // 0 where unknown.
  virtual int last_open_error() { return 0; }
  // The report descriptor of the node at `node_path` (hid_raw_path), for telling the collections
  // of one node apart; nullopt where it cannot be read.
  virtual std::optional<std::vector<std::uint8_t>> report_descriptor(
      const std::string& node_path) = 0;
};

// "hidapi error: " and the library's text, or "(could not get error message)" without one.
std::string hidapi_error_text(const std::optional<std::string>& message);

}  // namespace zq_hid_device
