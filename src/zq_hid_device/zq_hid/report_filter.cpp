/*
 * Keeps the input reports of one collection by looking byte 0 up in that collection's id set.
 */
#include "zq_hid_device/zq_hid/report_filter.hpp"

#include <algorithm>

#include "zq_hid_device/report_descriptor.hpp"

namespace zq_hid_device {

InputReportFilter InputReportFilter::from_ids(std::optional<std::set<std::uint8_t>> ids) {
  // Id 0 in the set means byte 0 holds data, so matching on it would drop valid reports at random.
  if (!ids || ids->empty() || ids->count(0)) return {};
  return InputReportFilter(std::move(*ids));
}

InputReportFilter InputReportFilter::for_collection(HidBackend& backend, const ZQDeviceInfo& info) {
  return from_ids(collection_input_report_ids(backend, info));
}

bool InputReportFilter::accepts(std::span<const std::uint8_t> report) const {
  if (!ids_) return true;
  if (std::all_of(report.begin(), report.end(), [](std::uint8_t b) { return b == 0; })) return true;
  return !report.empty() && ids_->count(report[0]) != 0;
}

}  // namespace zq_hid_device
