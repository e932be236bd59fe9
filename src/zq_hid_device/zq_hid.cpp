/*
 * Keeps one HID backend and its device list for the process and hands them out through a guard
 * that owns the lock. hid_api() creates and initialises the backend on demand. A scan then
 * refreshes the list and matches it against the support table; an opening goes by path and narrows
 * the handle to one collection. References taken from a guard must not outlive it, since the next
 * holder may replace what they point to.
 */
#include "zq_hid_device/zq_hid.hpp"

#include <algorithm>

#include "zq_hid_device/hidapi_backend.hpp"
#include "zq_hid_device/node_access.hpp"
#include "zq_hid_device/report_descriptor.hpp"

namespace zq_hid_device {

// Every field after the mutex is used only with it held. `initialised` speaks for the current
// backend, so it must be cleared whenever the backend is replaced.
struct HidLibraryState {
  std::mutex mutex;  // the HID library lock
  std::shared_ptr<HidBackend> backend;
  bool initialised = false;
  std::vector<HidDeviceInfo> devices;
};

namespace {

HidLibraryState& library() {
  // Never deleted, so a thread still running at exit finds the mutex intact.
  static HidLibraryState* state = new HidLibraryState;  // lives until the process ends
  return *state;
}

}  // namespace

HidBackend& HidApiGuard::backend() { return *state_->backend; }

const std::vector<HidDeviceInfo>& HidApiGuard::devices() const { return state_->devices; }

rt::Result<void> HidApiGuard::refresh() {
  auto listed = state_->backend->enumerate(0, 0);
  if (!listed) return rt::Err(hidapi_error_text(listed.error().text()));
  state_->devices = std::move(listed).value();
  // Needs the new list, so it comes after the assignment.
  forget_absent_nodes(state_->devices);
  return {};
}

rt::Result<std::unique_ptr<HidHandle>> HidApiGuard::open_path(const std::string& hid_raw_path) {
  auto handle = state_->backend->open_path(hid_raw_path.c_str());
  if (!handle) {
    // Only a denied opening is noted; any other failure just returns its text.
    if (is_access_denied(state_->backend->last_open_error()))
      note_open_denied(hid_raw_path, state_->devices);
    return rt::Err(hidapi_error_text(state_->backend->global_error()));
  }
  note_opened(hid_raw_path);
  return handle;
}

rt::Result<std::unique_ptr<HidHandle>> HidApiGuard::open_collection(const ZQDeviceInfo& info) {
  auto handle = open_path(info.hid_raw_path);
  if (!handle) return handle;
  // Reads the descriptor under the lock this guard already holds. When nothing is known, the
  // handle goes back unwrapped and is still usable.
  auto reports = collection_reports(*state_->backend, info);
  if (!reports) return handle;
  return fit_to_collection(std::move(handle).value(), std::move(*reports));
}

rt::Result<HidApiGuard> hid_api() {
  HidLibraryState& s = library();
  // On success the lock moves into the guard and stays held after the return; on an error it is
  // released here.
  std::unique_lock lock(s.mutex);
  if (!s.backend) s.backend = std::make_shared<HidapiBackend>();
  if (!s.initialised) {
    if (s.backend->init() != 0) return rt::Err(hidapi_error_text(s.backend->global_error()));
    // Set before enumerating, so a failed first listing leaves an empty list instead of an error
    // and init is not repeated; refresh() can fill the list later.
    s.initialised = true;
    auto listed = s.backend->enumerate(0, 0);
    s.devices = listed ? std::move(listed).value() : std::vector<HidDeviceInfo>{};
  }
  return HidApiGuard(std::move(lock), &s);
}

void install_hid_backend(std::shared_ptr<HidBackend> backend) {
  HidLibraryState& s = library();
  std::lock_guard lock(s.mutex);
  // With a null backend the next hid_api() creates a HidapiBackend. Clearing the flag and the list
  // keeps entries of the old backend from being served as the new one's.
  s.backend = std::move(backend);
  s.initialised = false;
  s.devices.clear();
}

std::vector<ZQDeviceInfo> match_supported_devices(std::span<const HidDeviceInfo> entries,
                                                  const zq_usb_detect::SupportDevList& table) {
  std::vector<ZQDeviceInfo> out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const HidDeviceInfo& e = entries[i];
    // Two collections of one node with one usage pair are one path, served by one handle (its
    // reads take the reports of both): the second entry would connect the path twice.
    if (std::find(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(i), e) !=
        entries.begin() + static_cast<std::ptrdiff_t>(i))
      continue;
    for (const auto& row : table.support) {
      if (row.vid == e.vendor_id && row.pid == e.product_id && row.usage == e.usage &&
          row.usage_page == e.usage_page && row.interface_number == e.interface_number) {
        out.push_back(device_info_from_hid(e, DevType::Normal, &row));
        break;
      }
    }
    // Vender rows are compared without vendor and product id, so this gate keeps out unrelated
    // devices that share a usage pair and interface number.
    bool supported_product = false;
    for (const auto& row : table.support) {
      if (row.vid == e.vendor_id && row.pid == e.product_id) {
        supported_product = true;
        break;
      }
    }
    if (supported_product) {
      for (const auto& row : table.vender) {
        if (row.usage == e.usage && row.usage_page == e.usage_page &&
            row.interface_number == e.interface_number) {
          out.push_back(device_info_from_hid(e, DevType::Vender, nullptr));
          break;
        }
      }
    }
    // Boot rows ignore the interface number and are tried whatever matched before, so one entry
    // can give both a Normal and a TOVBoot record.
    for (const auto& row : table.boot) {
      if (row.vid == e.vendor_id && row.pid == e.product_id && row.usage == e.usage &&
          row.usage_page == e.usage_page) {
        out.push_back(device_info_from_hid(e, DevType::TOVBoot, nullptr));
        break;
      }
    }
  }
  return out;
}

rt::Result<std::vector<ZQDeviceInfo>> scan_supported_devices() {
  auto api = hid_api();
  DRIVER_TRY(api);
  DRIVER_TRY(api->refresh());
  // A reference into the shared state: `api` must live until matching is done, or another thread
  // could replace the list during the loop.
  const auto& entries = api->devices();
  // The table is built on first use, by the first pass that has something to match.
  if (entries.empty()) return std::vector<ZQDeviceInfo>{};
  return match_supported_devices(entries, zq_usb_detect::SUPPORT_DEV_LIST());
}

}  // namespace zq_hid_device
