#pragma once
// On Linux one hidraw node serves every collection of an interface, and each open handle gets
// the input reports of all of them. A handle opened for one collection keeps only the reports
// whose id belongs to that collection, as its report descriptor declares.
#include <cstdint>
#include <optional>
#include <set>
#include <span>

#include "zq_hid_device/device_info.hpp"
#include "zq_hid_device/hid_backend.hpp"

namespace zq_hid_device {

class InputReportFilter {
 public:
  InputReportFilter() = default;  // lets everything through
  explicit InputReportFilter(std::set<std::uint8_t> ids) : ids_(std::move(ids)) {}

  // From the input report ids of a collection (report_descriptor.hpp). No filter when they are
  // unknown, when the collection declares no input reports, or when its reports carry no id
  // (byte 0 is then data, not an id).
  static InputReportFilter from_ids(std::optional<std::set<std::uint8_t>> ids);
  // The filter of a record's collection, reading the node's descriptor through the backend
  // (under the HID library lock).
  static InputReportFilter for_collection(HidBackend& backend, const ZQDeviceInfo& info);

  bool filters() const { return ids_.has_value(); }
  const std::optional<std::set<std::uint8_t>>& ids() const { return ids_; }
  // All-zero buffers always pass: they are the callers' "nothing read".
  bool accepts(std::span<const std::uint8_t> report) const;

 private:
  std::optional<std::set<std::uint8_t>> ids_;
};

}  // namespace zq_hid_device
