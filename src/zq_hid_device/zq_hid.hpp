#pragma once
// The process-wide HID library handle and discovery.
//
// The handle is the HID library's state and its list of present collections behind one lock.
// Every discovery pass holds it for the whole pass and every opening of a device holds it while
// it opens, so no device is opened while a pass enumerates.
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "rt/result.hpp"
#include "zq_hid_device/device_info.hpp"
#include "zq_hid_device/hid_backend.hpp"
#include "zq_usb_detect/support_config.hpp"

namespace zq_hid_device {

struct HidLibraryState;

// Holds the HID library lock for its lifetime and gives access to the library.
class HidApiGuard {
 public:
  HidApiGuard(std::unique_lock<std::mutex> lock, HidLibraryState* state)
      : lock_(std::move(lock)), state_(state) {}
  HidBackend& backend();
  // The collections of the last enumeration.
  const std::vector<HidDeviceInfo>& devices() const;
  // Enumerates every collection (0/0) and replaces the list; an Err leaves the list as it was.
  rt::Result<void> refresh();
  // Opens a node by its path (hid_raw_path); the Err text is "hidapi error: ...". A node this
  // user may not open is noted for its one explanation (node_access.hpp).
  rt::Result<std::unique_ptr<HidHandle>> open_path(const std::string& hid_raw_path);
  // Opens the node of a record for that collection alone: its reads give only the input reports
  // of the record's collection, by the report ids of the node's report descriptor (every report
  // where the descriptor cannot be read or has no ids), and its feature reports go out and are
  // asked at the length the collection declares for their id. What the transports open with.
  rt::Result<std::unique_ptr<HidHandle>> open_collection(const ZQDeviceInfo& info);

 private:
  std::unique_lock<std::mutex> lock_;
  HidLibraryState* state_;
};

// Takes the HID library lock (not re-entrant: never call it while holding a guard) (waiting for a running pass or opening) and gives the handle. The
// first use initialises the library (hid_init) and enumerates once. A library that cannot be
// initialised is an Err ("hidapi error: ..."); the next use tries again.
rt::Result<HidApiGuard> hid_api();

// Replaces the library under the handle (tests and the simulated build install their simulator
// before the first scan; production uses HidapiBackend, created on first use when none was
// installed). Takes the lock; the next use initialises the new backend.
void install_hid_backend(std::shared_ptr<HidBackend> backend);

// One discovery pass: refresh the list under the lock and match every entry, in the library's
// order, against the supported-device table. Finding nothing is an empty list; Err only when the
// library itself failed (init or enumeration), so the caller can skip the pass.
rt::Result<std::vector<ZQDeviceInfo>> scan_supported_devices();

// The matching of one pass, for every entry: the first support row (all five values) gives
// Normal with its flags; a vender row (usage, usage page, interface) gives Vender when the
// entry's vid/pid stand in some support row; the first boot row (vid, pid, usage, usage page)
// gives TOVBoot. At most one record per stage, in that order. An entry equal to an earlier one
// (a node's second collection with the same usage pair) adds nothing.
std::vector<ZQDeviceInfo> match_supported_devices(std::span<const HidDeviceInfo> entries,
                                                  const zq_usb_detect::SupportDevList& table);

}  // namespace zq_hid_device
